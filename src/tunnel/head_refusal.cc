#include "tunnel/head_refusal.h"

#include "platform/ascii.h"
#include "tunnel/request_target.h"

namespace ostrelan {

namespace {

namespace http = boost::beast::http;

constexpr HeadRefusal kBadFraming{"400 Bad Request", "bad Transfer-Encoding"};
constexpr HeadRefusal kUnknownCoding{"501 Not Implemented", "unsupported Transfer-Encoding"};

// RFC 9112 6.1 and 6.3. The parser takes chunked as the framing only when it
// ends the codings; the server implements chunked alone, applied once.
std::optional<HeadRefusal> coding_refusal(const http::request_header<>& head, bool chunked) {
  auto [begin, end] = head.equal_range(http::field::transfer_encoding);
  if (begin == end) return std::nullopt;
  // Chunked must end the codings, and HTTP/1.0 knows no codings at all: either
  // way the body has no knowable end.
  if (!chunked || head.version() < 11) return kBadFraming;
  int chunked_seen = 0;
  bool other = false;
  for (auto it = begin; it != end; ++it) {
    const bool well_formed = each_list_element(it->value(), [&](std::string_view coding) {
      if (ascii_iequals(coding, "chunked")) {
        ++chunked_seen;
      } else if (!coding.empty()) {  // empty list elements are allowed
        // A coding's name, before any parameters.
        if (!is_http_token(trim_ows(coding.substr(0, coding.find(';'))))) return false;
        other = true;
      }
      return true;
    });
    if (!well_formed) return kBadFraming;
  }
  if (chunked_seen != 1) return kBadFraming;
  if (other) return kUnknownCoding;
  return std::nullopt;
}

}  // namespace

std::optional<HeadRefusal> head_refusal(const http::request_header<>& head, bool chunked) {
  if (auto refusal = coding_refusal(head, chunked)) return refusal;
  if (auto bad = host_field_error(head)) return HeadRefusal{"400 Bad Request", *bad};
  return std::nullopt;
}

}  // namespace ostrelan
