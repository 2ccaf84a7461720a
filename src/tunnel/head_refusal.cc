#include "tunnel/head_refusal.h"

#include "platform/ascii.h"
#include "tunnel/request_target.h"

namespace ostrelan {

namespace {

namespace http = boost::beast::http;

constexpr HeadRefusal kBadFraming{"400 Bad Request", "bad Transfer-Encoding"};
constexpr HeadRefusal kUnknownCoding{"501 Not Implemented", "unsupported Transfer-Encoding"};

// A transfer coding other than chunked, with its parameters (RFC 9112 7):
// token *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ).
bool is_other_coding(std::string_view coding) {
  auto semi = coding.find(';');
  const auto name = trim_ows(coding.substr(0, semi));
  if (!is_http_token(name) || ascii_iequals(name, "chunked")) return false;
  while (semi != std::string_view::npos) {
    coding.remove_prefix(semi + 1);
    const auto eq = coding.find('=');
    if (eq == std::string_view::npos || !is_http_token(trim_ows(coding.substr(0, eq)))) return false;
    coding = trim_ows(coding.substr(eq + 1));
    if (!coding.starts_with('"')) {
      semi = coding.find(';');
      if (!is_http_token(trim_ows(coding.substr(0, semi)))) return false;
      continue;
    }
    std::size_t i = 1;  // the quoted string's end, past its escapes
    while (i < coding.size() && coding[i] != '"') i += coding[i] == '\\' ? 2 : 1;
    if (i >= coding.size()) return false;
    const auto after = trim_ows(coding.substr(i + 1));
    if (!after.empty() && !after.starts_with(';')) return false;
    semi = after.empty() ? std::string_view::npos : coding.size() - after.size();
  }
  return true;
}

// RFC 9112 6.1, 6.3 and 7. The server implements chunked alone, applied once
// and last. Well-formed codings that end in chunked and hold others are
// codings it does not implement; anything else leaves the body's end
// unknowable.
std::optional<HeadRefusal> coding_refusal(const http::request_header<>& head, bool chunked) {
  auto [begin, end] = head.equal_range(http::field::transfer_encoding);
  if (begin == end) return std::nullopt;
  if (head.version() < 11) return kBadFraming;  // HTTP/1.0 knows no codings at all
  int chunked_seen = 0;
  bool chunked_last = false;
  bool other = false;
  for (auto it = begin; it != end; ++it) {
    const bool well_formed = each_list_element(it->value(), [&](std::string_view coding) {
      if (coding.empty()) return true;  // empty list elements are allowed
      chunked_last = ascii_iequals(coding, "chunked");
      if (chunked_last) {
        ++chunked_seen;
        return true;
      }
      other = true;
      return is_other_coding(coding);
    });
    if (!well_formed) return kBadFraming;
  }
  if (chunked_seen != 1 || !chunked_last) return kBadFraming;
  if (other) return kUnknownCoding;
  // Chunked alone: the parser must frame the body by it.
  if (!chunked) return kBadFraming;
  return std::nullopt;
}

}  // namespace

std::optional<HeadRefusal> head_refusal(const http::request_header<>& head, bool chunked) {
  if (auto refusal = coding_refusal(head, chunked)) return refusal;
  if (auto bad = host_field_error(head)) return HeadRefusal{"400 Bad Request", *bad};
  return std::nullopt;
}

}  // namespace ostrelan
