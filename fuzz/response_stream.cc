/*
 * Reads HTTP/1.1 response streams as raw bytes, keeping views into them rather than copies.
 * line_at splits CRLF lines, parse_response_head builds a ResponseHead from them, and
 * chunked_body_end finds where a chunked body ends. reply_end and check_agent_stream both walk a
 * stream head by head, skip interim 1xx heads, then frame the final response by Transfer-Encoding,
 * Content-Length or the close. The head and body readers return Short while the bytes may still
 * become valid, Bad with a reason once they cannot, and Done with an offset otherwise. reply_end
 * gives up quietly on anything unusual, while check_agent_stream fails on it.
 */
#include "response_stream.h"

#include <algorithm>
#include <charconv>

#include "platform/ascii.h"

namespace ostrelan::fuzz {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A line ending in CRLF at `at`: the line without it, or nothing when no LF
// has arrived yet. A bare LF is `bad`.
std::optional<std::string_view> line_at(std::string_view bytes, std::size_t at, bool& bad) {
  const auto lf = bytes.find('\n', at);
  if (lf == std::string_view::npos) return std::nullopt;
  // The lf == at test keeps an empty bare-LF line from reading bytes[at - 1], a byte before the
  // line that may be the previous line's CR.
  if (lf == at || bytes[lf - 1] != '\r') {
    bad = true;
    return std::nullopt;
  }
  // The view stops before the CR, so "OK\r\n" at 0 yields "OK", and a CRLF at `at` yields an empty
  // line.
  return bytes.substr(at, lf - 1 - at);
}

// Responses of the proxy and honest upstreams are far below this.
constexpr std::size_t kHeadBound = 1024 * 1024;

}  // namespace

// Marks pair from left to right, so "a#t1#b#t2#" yields t1 and t2 but not b. A lone mark at the
// end is dropped, "##" yields an empty tag, and each tag is a view into `value`.
std::vector<std::string_view> marked_tags(std::string_view value) {
  std::vector<std::string_view> tags;
  for (;;) {
    const auto open = value.find(kTagMark);
    if (open == std::string_view::npos) return tags;
    const auto close = value.find(kTagMark, open + 1);
    if (close == std::string_view::npos) return tags;  // a marked tag is never cut, unless by a bound
    tags.push_back(value.substr(open + 1, close - open - 1));
    value.remove_prefix(close + 1);
  }
}

// A linear scan that keeps field order. The values were already trimmed by trim_ows when the head
// was parsed.
std::vector<std::string_view> ResponseHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields) {
    if (ascii_iequals(n, name)) out.push_back(v);
  }
  return out;
}

bool ResponseHead::connection_has(std::string_view token) const {
  // The walk of a list stops, false, at the first element that is the token.
  const auto other = [token](std::string_view element) { return !ascii_iequals(element, token); };
  for (auto value : values("connection")) {
    // One Connection field naming the token is enough, so "keep-alive, close" matches "close".
    if (!each_list_element(value, other)) return true;
  }
  return false;
}

HeadParse parse_response_head(std::string_view bytes) {
  HeadParse out;
  const auto bad = [&out](std::string why) {
    out.parse = Parse::Bad;
    out.why = std::move(why);
    return out;
  };
  bool bad_ending = false;
  auto status_line = line_at(bytes, 0, bad_ending);
  if (bad_ending) return bad("status line without CRLF");
  // With no LF yet, the head stays Short unless more than kHeadBound bytes are buffered or they
  // already differ from "HTTP/1.". So "HTT" and empty input stay Short, while "HTX" is Bad.
  if (!status_line) {
    if (bytes.size() > kHeadBound) return bad("status line without end");
    // A prefix that can still become a status line.
    constexpr std::string_view kStart = "HTTP/1.";
    if (!kStart.starts_with(bytes.substr(0, kStart.size()))) return bad("no status line");
    return out;
  }
  const std::string_view line = *status_line;
  // The line must be exactly "HTTP/1.d SSS", optionally followed by a space and a reason.
  // "HTTP/1.1 200 OK" gives minor 1 and status 200, while "HTTP/1.1 2000" is Bad at index 12.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || !is_digit(line[7]) || line[8] != ' ' ||
      !is_digit(line[9]) || !is_digit(line[10]) || !is_digit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
    return bad("malformed status line");
  }
  // A CR inside the line would pass without this check, since line_at splits only at LF.
  if (std::any_of(line.begin(), line.end(), [](char c) { return c == '\0' || c == '\r'; }))
    return bad("control byte in the status line");
  out.head.minor = line[7] - '0';
  out.head.status = static_cast<unsigned>((line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0'));
  std::size_t at = line.size() + 2;
  for (;;) {
    auto field = line_at(bytes, at, bad_ending);
    if (bad_ending) return bad("header line without CRLF");
    // The head is Short until its blank line arrives; `fields` may be partly filled and `size`
    // stays 0.
    if (!field) {
      if (bytes.size() > kHeadBound) return bad("head without end");
      return out;
    }
    at += field->size() + 2;
    // The blank line ends the head, and `at` already counts its CRLF. "HTTP/1.1 204 X\r\n\r\n"
    // therefore gets size 18.
    if (field->empty()) break;
    const auto colon = field->find(':');
    // A colon at 0 is an empty name.
    if (colon == 0 || colon == std::string_view::npos) return bad("header line without a name");
    const auto name = field->substr(0, colon);
    if (!is_http_token(name)) return bad("bad header name");
    const auto value = trim_ows(field->substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) { return c == '\0' || c == '\r'; }))
      return bad("control byte in a header value");
    out.head.fields.emplace_back(name, value);
  }
  out.head.size = at;
  out.parse = Parse::Done;
  return out;
}

BodyEnd chunked_body_end(std::string_view bytes) {
  BodyEnd out;
  const auto bad = [&out](std::string why) {
    out.parse = Parse::Bad;
    out.why = std::move(why);
    return out;
  };
  std::size_t at = 0;
  for (;;) {
    bool bad_ending = false;
    auto line = line_at(bytes, at, bad_ending);
    if (bad_ending) return bad("chunk size line without CRLF");
    if (!line) return out;
    // The size ends at an extension or whitespace. At most 15 hex digits keeps it below 2^60, so
    // size + 2 cannot overflow.
    const auto size_end = line->find_first_of("; \t");
    const auto digits = line->substr(0, size_end);
    std::uint64_t size = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
    if (digits.empty() || digits.size() > 15 || err != std::errc() || end != digits.data() + digits.size())
      return bad("bad chunk size");
    at += line->size() + 2;
    if (size == 0) break;
    // `at` never passes bytes.size(), so the subtraction cannot wrap. For
    // "5\r\nhello\r\n0\r\n\r\n", the chunk passes at 3 with 12 bytes left, the last chunk is read
    // at 10, and the blank trailer line makes end 15.
    if (bytes.size() - at < size + 2) return out;
    if (bytes.substr(at + size, 2) != "\r\n") return bad("chunk data without CRLF");
    at += size + 2;
  }
  for (;;) {  // trailers, then the blank line
    bool bad_ending = false;
    auto line = line_at(bytes, at, bad_ending);
    if (bad_ending) return bad("trailer line without CRLF");
    if (!line) return out;
    at += line->size() + 2;
    if (line->empty()) break;
    // A trailer needs a colon; its name is not checked further.
    if (line->find(':') == std::string_view::npos) return bad("trailer line without a name");
  }
  out.parse = Parse::Done;
  out.end = at;
  return out;
}

BodyEnd reply_end(std::string_view bytes, bool head_request) {
  BodyEnd out;
  std::size_t at = 0;
  for (;;) {
    const auto parsed = parse_response_head(bytes.substr(at));
    if (parsed.parse != Parse::Done) {
      out.parse = parsed.parse;
      out.why = parsed.why;
      return out;
    }
    const auto& head = parsed.head;
    at += head.size;
    // A 101 or an out-of-range status is Bad, with no `why`.
    if (head.status < 100 || head.status > 599 || head.status == 101) {
      out.parse = Parse::Bad;
      return out;
    }
    // An interim head only moves `at`; the loop parses the next head there.
    if (head.status < 200) continue;
    const auto te = head.values("transfer-encoding");
    const auto cl = head.values("content-length");
    if (head_request || head.status == 204 || head.status == 304) {
      if (!te.empty()) return out;  // unusual: let the close decide
      out.parse = Parse::Done;
      out.end = at;
      return out;
    }
    if (!te.empty()) {
      // Chunked must be the only Transfer-Encoding value, with no Content-Length. Anything else
      // stays Short, so the upstream closes after its reply.
      if (te.size() != 1 || !ascii_iequals(te[0], "chunked") || !cl.empty()) return out;
      auto body = chunked_body_end(bytes.substr(at));
      // chunked_body_end counts from the body's start, so `at` is added back.
      if (body.parse == Parse::Done) body.end += at;
      return body;
    }
    // A single decimal value of 1 to 12 digits always fits uint64, so the unchecked from_chars
    // below succeeds.
    if (cl.size() != 1 || cl[0].empty() || cl[0].size() > 12 || !std::all_of(cl[0].begin(), cl[0].end(), is_digit))
      return out;  // runs to the close, or unusual
    std::uint64_t length = 0;
    std::from_chars(cl[0].data(), cl[0].data() + cl[0].size(), length);
    // Part of the body has not arrived yet, so the reply stays Short.
    if (bytes.size() - at < length) return out;
    out.parse = Parse::Done;
    out.end = at + static_cast<std::size_t>(length);
    return out;
  }
}

Verdict check_agent_stream(std::string_view bytes, std::span<const SentRequest> requests, bool complete) {
  Verdict v;
  const auto fail = [&v](std::string why) {
    v.ok = false;
    v.why = std::move(why);
    return v;
  };
  // The stream ends inside a response: only a tunnel that failed may cut one off.
  const auto cut = [&](std::string what) { return complete ? fail(what + " cut off by a clean close") : v; };
  std::size_t at = 0;
  std::size_t index = 0;  // the request the next final response answers; requests.size(): a refusal
  while (at < bytes.size()) {
    const std::string which = index < requests.size() ? "response " + std::to_string(index) : "refusal";
    if (index > requests.size()) return fail("a response after the refusal");
    const auto parsed = parse_response_head(bytes.substr(at));
    if (parsed.parse == Parse::Bad) return fail(which + ": " + parsed.why);
    // The stream ended inside a head, which fails only when the tunnel closed cleanly.
    if (parsed.parse == Parse::Short) return cut(which + " head");
    const auto& head = parsed.head;
    if (head.minor != 1) return fail(which + ": not HTTP/1.1");
    if (head.status < 100 || head.status > 599 || head.status == 101)
      return fail(which + ": status " + std::to_string(head.status));
    // The answer tag the upstream stamped must be this request's own.
    for (auto value : head.values(kAnswerField)) {
      for (auto tag : marked_tags(value)) {
        if (tag == kUntagged) continue;
        // A tag fails when no request is left to own it, when it sits on an interim head, or when
        // it differs from this request's tag; kUntagged is exempt.
        if (index >= requests.size() || head.status < 200 || tag != requests[index].tag) {
          return fail(which + (head.status < 200 ? " (interim)" : "") + " carries answer tag '" + std::string(tag) +
                      "', expected '" + (index < requests.size() ? requests[index].tag : std::string("none")) + "'");
        }
      }
    }
    at += head.size;
    if (head.status < 200) continue;

    const auto te = head.values("transfer-encoding");
    const auto cl = head.values("content-length");
    if (!te.empty() && !cl.empty()) return fail(which + ": both Transfer-Encoding and Content-Length");
    if (cl.size() > 1) return fail(which + ": several Content-Length fields");
    const bool head_request = index < requests.size() && requests[index].head_request;
    // HEAD, 204 and 304 responses carry no body, so `at` stays after the head. A HEAD response may
    // still echo a Transfer-Encoding.
    const bool bodiless = head_request || head.status == 204 || head.status == 304;
    if (bodiless) {
      if (!te.empty() && !head_request) return fail(which + ": framing on a response without a body");
    } else if (!te.empty()) {
      if (te.size() != 1 || !ascii_iequals(te[0], "chunked"))
        return fail(which + ": Transfer-Encoding other than chunked");
      const auto body = chunked_body_end(bytes.substr(at));
      if (body.parse == Parse::Bad) return fail(which + ": " + body.why);
      if (body.parse == Parse::Short) return cut(which + " chunked body");
      at += body.end;
    } else if (!cl.empty()) {
      const auto value = cl[0];
      std::uint64_t length = 0;
      const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || err != std::errc() || end != value.data() + value.size())
        return fail(which + ": bad Content-Length");
      // The body is shorter than declared: 10 declared with 4 bytes left is a cut.
      if (bytes.size() - at < length) return cut(which + " body");
      at += static_cast<std::size_t>(length);
    } else {
      // Only an HTTP/1.0 agent, which knows no chunked coding, is sent a body that runs to the close.
      if (index >= requests.size() || !requests[index].http10) return fail(which + ": no framing");
      // The body takes the rest of the stream, so the loop ends after this response.
      at = bytes.size();
    }
    const bool closes = head.connection_has("close");
    // The response at index requests.size() is the proxy's refusal, and it must close.
    if (index == requests.size() && !closes) return fail("refusal without Connection: close");
    if (index == requests.size()) v.refusal = head.status;
    // Any bytes after a response that closes fail.
    if (closes && at < bytes.size()) return fail(which + " closes, yet " + std::to_string(bytes.size() - at) +
                                                 " bytes follow it");
    ++index;
  }
  // A stream that was cut off may lack responses, but a clean close may not.
  if (complete && index < requests.size())
    return fail("request " + std::to_string(index) + " got no response, yet the tunnel closed cleanly");
  return v;
}

}  // namespace ostrelan::fuzz
