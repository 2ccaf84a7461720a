/*
 * Checks a request head before it goes upstream and writes it out with framing chosen here.
 * invalid_head checks the method, target and each field. plan_body takes the body's exact length,
 * else a Content-Length the head declares consistently, else chunked. serialize_head drops the
 * head's own Content-Length and Transfer-Encoding lines and writes one framing line from the plan,
 * so both calls must see the same request.
 */
#include "upstream/request_head.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/ascii.h"

namespace ostrelan {

namespace http = boost::beast::http;

namespace {

// CR, LF or NUL would split or end the header line once written out.
bool is_field_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Only visible ASCII above space, and no DEL; bytes of 0x80 and up pass.
bool is_target(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
}

// The Content-Length the head declares, when every value agrees and is a number.
std::optional<std::uint64_t> declared_length(const http::request_header<>& head) {
  // Every Content-Length line and every comma-separated element must parse fully as a number and
  // be equal: "5, 5" or two lines of 5 give 5, while "5, 6", "5x" or an empty element give none.
  std::optional<std::uint64_t> length;
  bool any = false;
  for (const auto& f : head) {
    if (f.name() != http::field::content_length) continue;
    any = true;
    const bool agrees = each_list_element(f.value(), [&length](std::string_view part) {
      std::uint64_t v = 0;
      const auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), v);
      if (part.empty() || err != std::errc() || end != part.data() + part.size()) return false;
      if (length && *length != v) return false;
      length = v;
      return true;
    });
    if (!agrees) return std::nullopt;
  }
  return any ? length : std::nullopt;
}

// A host containing a colon is an IPv6 literal and gets brackets; port 443 is left out, so ("::1",
// 8443) gives "[::1]:8443".
std::string authority(const std::string& host, std::uint16_t port) {
  std::string a = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 443) a += ":" + std::to_string(port);
  return a;
}

}  // namespace

std::optional<std::string> invalid_head(const http::request_header<>& head) {
  if (!is_http_token(head.method_string())) return "invalid request method";
  if (!is_target(head.target())) return "invalid request target";
  for (const auto& f : head) {
    if (!is_http_token(f.name_string())) return "invalid header name";
    if (!is_field_value(f.value())) return "invalid value for header " + std::string(f.name_string());
  }
  return std::nullopt;
}

BodyPlan plan_body(const http::request_header<>& head, const BodyStream* body) {
  BodyPlan plan;
  // With no body, or one already at its end, the plan stays as constructed and no framing line is
  // added, except the zero length below.
  if (body == nullptr || body->is_end_stream()) return plan;  // no body, no framing added
  if (const auto exact = body->exact_length()) {
    plan.framing = Framing::Length;
    plan.length = *exact;
  } else if (const auto declared = declared_length(head)) {
    plan.framing = Framing::Length;
    plan.length = *declared;
  } else {
    plan.framing = Framing::Chunked;
  }
  return plan;
}

std::string serialize_head(const UpstreamRequest& req, const BodyPlan& plan) {
  std::string out;
  out.reserve(512);
  out += req.head.method_string();
  out += ' ';
  out += req.head.target();
  // The version as the agent sent it.
  out += req.head.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  if (req.head.find(http::field::host) == req.head.end()) {
    out += "host: " + authority(req.host, req.port) + "\r\n";
  }
  // The framing is ours: the head's own lines never go out as sent ("5, 5",
  // two lines or "005" may read otherwise upstream), one plain length does.
  bool declared = false;
  for (const auto& f : req.head) {
    if (f.name() == http::field::transfer_encoding) continue;
    if (f.name() == http::field::content_length) {
      declared = true;
      continue;
    }
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  if (plan.framing == Framing::Length) {
    out += "content-length: " + std::to_string(plan.length) + "\r\n";
  } else if (plan.framing == Framing::Chunked) {
    out += "transfer-encoding: chunked\r\n";
  } else if (declared) {
    out += "content-length: 0\r\n";  // an empty body still says so
  }
  out += "\r\n";
  return out;
}

}  // namespace ostrelan
