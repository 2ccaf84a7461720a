// Request heads that the parser took but the tunnel will not serve: framing it
// cannot trust, a transfer coding it does not implement, a Host that does not
// name one host. Each is answered and the tunnel closes, before the request
// reaches the handler (and so before the vault or the upstream). No I/O.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/message.hpp>

namespace ostrelan {

struct HeadRefusal {
  std::string_view status;  // the status line's code and reason
  std::string_view reason;  // why, for the tunnel's failure line
};

// `chunked`: the parser frames the body as chunked.
std::optional<HeadRefusal> head_refusal(const boost::beast::http::request_header<>& head, bool chunked);

}  // namespace ostrelan
