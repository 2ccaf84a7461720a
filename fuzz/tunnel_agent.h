// The tunnel target's agent: a TLS 1.3 client (OpenSSL on a non-blocking
// descriptor) on one end of a socket pair that shakes hands, writes its bytes,
// sends its closing alert and reads all the proxy answers until the proxy
// closes. It writes and reads as the socket allows, so neither side's full
// buffer can hold the other up.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace ostrelan::fuzz {

struct AgentRun {
  bool handshake_done = false;
  std::string received;
};

// Runs on `socket`'s executor; the socket is closed at the end.
boost::asio::awaitable<AgentRun> run_agent(boost::asio::posix::stream_descriptor socket, SSL_CTX* ctx,
                                           std::string bytes);

}  // namespace ostrelan::fuzz
