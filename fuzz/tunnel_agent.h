// The tunnel target's agent: a TLS 1.3 client (OpenSSL on a non-blocking
// descriptor) on one end of a socket pair that shakes hands, writes its bytes,
// sends its closing alert and reads all the proxy answers until the proxy
// closes. It writes and reads as the socket allows, so neither side's full
// buffer can hold the other up, unless told to stall its reading.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ostrelan::fuzz {

struct AgentRun {
  bool handshake_done = false;
  std::string received;
};

struct AgentOptions {
  std::size_t record = 16384;  // the most bytes one write hands to TLS: one record each
  bool stall = false;          // read nothing until the proxy's side of the tunnel has ended
  std::chrono::milliseconds pause{0};  // once the first answer bytes are in, read nothing for this long
};

// Told, from any thread, that the proxy's side of a tunnel has ended.
class TunnelSignal : public std::enable_shared_from_this<TunnelSignal> {
 public:
  explicit TunnelSignal(boost::asio::any_io_executor agent_executor) : timer_(agent_executor) {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  void fire();
  bool fired() const { return fired_.load(); }
  // On the agent's executor: completes once fired.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> fired_{false};
  boost::asio::steady_timer timer_;
};

// Runs on `socket`'s executor; the socket is closed at the end. It starts after `wait`.
boost::asio::awaitable<AgentRun> run_agent(boost::asio::posix::stream_descriptor socket, SSL_CTX* ctx,
                                           std::string bytes, AgentOptions options,
                                           std::shared_ptr<TunnelSignal> ended, std::chrono::milliseconds wait);

}  // namespace ostrelan::fuzz
