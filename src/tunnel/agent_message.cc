/*
 * Holds a body whole in memory and builds the plain-text error responses that carry one.
 */
#include "tunnel/agent_message.h"

namespace ostrelan {

boost::asio::awaitable<ProxyResult<std::span<const std::byte>>> MemoryBody::next_frame() {
  // After its one frame, or at once for empty data, an empty span marks the end; for empty data
  // sent_ stays unset.
  if (is_end_stream()) co_return std::span<const std::byte>();
  sent_ = true;
  co_return std::as_bytes(std::span(data_));
}

AgentResponse static_error_response(boost::beast::http::status status, std::string_view message) {
  AgentResponse r;
  r.head.version(11);
  r.head.result(status);
  r.head.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message).push_back('\n');
  r.body = std::make_unique<MemoryBody>(std::move(body));
  return r;
}

}  // namespace ostrelan
