// A request as the agent sent it through the tunnel and the response that
// goes back: a head, and a body streamed frame by frame.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "http/body_stream.h"

namespace ostrelan {

struct AgentRequest {
  boost::beast::http::request_header<> head;
  BodyStreamPtr body;  // never null; an empty body reports its end at once
};

struct AgentResponse {
  boost::beast::http::response_header<> head;
  BodyStreamPtr body;  // never null
};

// A body held whole in memory, handed out as one frame.
class MemoryBody final : public BodyStream {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<ProxyResult<std::span<const std::byte>>> next_frame() override;
  bool is_end_stream() const override { return sent_ || data_.empty(); }
  std::optional<std::uint64_t> exact_length() const override { return sent_ ? 0 : data_.size(); }

 private:
  std::string data_;
  bool sent_ = false;
};

// A plain-text answer of our own: the status, the one header
// "content-type: text/plain; charset=utf-8" and the message with a newline.
AgentResponse static_error_response(boost::beast::http::status status, std::string_view message);

}  // namespace ostrelan
