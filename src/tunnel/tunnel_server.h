// The tunnel behind a granted CONNECT: the leaf for the CONNECT host, TLS
// towards the agent, then HTTP/1.1 served one request after another, each
// handed to a request handler whose response goes back to the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ca/ca_state.h"
#include "errors/result.h"
#include "runtime/runtime.h"
#include "tunnel/agent_message.h"
#include "tunnel/server_limits.h"

namespace ostrelan {

inline constexpr std::string_view kTunnelCode = "OL-5071";

// Called once per request with the tunnel authority; always yields a response.
using RequestHandler =
    std::function<boost::asio::awaitable<AgentResponse>(AgentRequest, std::shared_ptr<const std::string> authority)>;

struct TunnelSetup {
  BlockingPool* pool = nullptr;  // mints the leaf
  std::shared_ptr<CaState> ca;
  ServerLimits limits;
  RequestHandler handler;
};

// Runs the tunnel on the calling task's executor (a strand of its own) to its
// end. Success is a clean close; every failure is an OL-5071 error ("MITM
// handshake...", "serve tunnel: ...", "leaf mint join: ...") or the minting's own.
boost::asio::awaitable<ProxyResult<void>> run_tunnel(boost::asio::ip::tcp::socket socket, std::string rest,
                                                     std::string host, std::uint16_t port, TunnelSetup setup);

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date_now();

}  // namespace ostrelan
