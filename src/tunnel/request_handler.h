// Each request inside a tunnel: the Host binding check, credential injection,
// forwarding to the tunnel's host under a deadline for the response head, and
// the clean-up of what comes back. Every failure becomes a plain-text answer.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "tunnel/agent_message.h"
#include "tunnel/server_limits.h"
#include "tunnel/server_state.h"
#include "upstream/upstream_client.h"

namespace ostrelan {

// What a request needs from the rest of the server.
class RequestServices {
 public:
  virtual ~RequestServices() = default;
  virtual boost::asio::awaitable<ProxyResult<void>> inject(boost::beast::http::request_header<>& request,
                                                           std::string_view connect_host,
                                                           std::string_view match_url) const = 0;
  virtual boost::asio::awaitable<UpstreamResult> forward(UpstreamRequest request) const = 0;
  virtual const ServerLimits& limits() const = 0;
  // One whole line, written at once.
  virtual void log(std::string_view line) const = 0;
};

// Always yields a response; it never ends the tunnel itself.
boost::asio::awaitable<AgentResponse> handle_request(AgentRequest request, const RequestServices& services,
                                                     std::string_view authority);

// The services of a running server: its vault, upstream client and limits,
// logging to standard error.
boost::asio::awaitable<AgentResponse> handle_request(AgentRequest request, const ServerState& state,
                                                     std::string_view authority);

}  // namespace ostrelan
