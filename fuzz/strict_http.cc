/*
 * Reads request heads and chunked bodies from a buffer that may still be growing: each parser
 * returns Short while its end has not arrived, Bad with a reason once a byte breaks the grammar or
 * a limit, and Done with the bytes it used. crlf_line finds each line and rejects stray CR or LF,
 * field_line checks one header line, and the results hold views into the caller's bytes, so they
 * stay valid only while those bytes do. forwarded_framing then judges a parsed head's Host and
 * length fields.
 */
#include "strict_http.h"

#include <algorithm>
#include <charconv>

#include "platform/ascii.h"

namespace ostrelan::fuzz {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A line ending in CRLF at `at`: the line without it, or nothing while no LF
// has arrived. A bare LF, or a CR not followed by LF, is `bad`.
std::optional<std::string_view> crlf_line(std::string_view bytes, std::size_t at, bool& bad) {
  const auto lf = bytes.find('\n', at);
  const auto line = bytes.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
  const auto cr = line.find('\r');
  // A CR anywhere but last in the line is bad at once, even before any LF arrives; a CR as the
  // last byte may still be followed by the LF, so it waits.
  if (cr != std::string_view::npos && cr + 1 < line.size()) {
    bad = true;  // a CR inside the line
    return std::nullopt;
  }
  if (lf == std::string_view::npos) return std::nullopt;
  // An empty line here means the LF sits at `at` with no CR before it.
  if (line.empty() || line.back() != '\r') {
    bad = true;  // a bare LF
    return std::nullopt;
  }
  return line.substr(0, line.size() - 1);
}

// field-value: VCHAR, obs-text, SP and HTAB; no other control byte.
bool is_field_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool is_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

// name ":" OWS value OWS, into `fields`; false when it is no field line.
bool field_line(std::string_view line, std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const auto name = line.substr(0, colon);
  if (!is_http_token(name)) return false;  // also whitespace before the colon, and obs-fold
  const auto value = trim_ows(line.substr(colon + 1));
  if (!is_field_value(value)) return false;
  fields.emplace_back(name, value);
  return true;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// chunk-ext after the size: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ).
bool chunk_extensions(std::string_view s) {
  std::size_t i = 0;
  const auto skip_ws = [&] {
    while (i < s.size() && is_ows(s[i])) ++i;
  };
  const auto token = [&] {
    const auto start = i;
    while (i < s.size() && is_http_token(s.substr(i, 1))) ++i;
    return i > start;
  };
  for (;;) {
    skip_ws();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_ws();
    if (!token()) return false;
    skip_ws();
    // A name without "=" is a whole extension; the loop goes on to the next ";" or the end.
    if (i == s.size() || s[i] != '=') continue;
    ++i;
    skip_ws();
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i == s.size()) return false;
        const auto u = static_cast<unsigned char>(s[i]);
        if (s[i] == '"') {
          ++i;
          break;
        }
        // A quoted-pair: the escaped byte may be anything but a control other than HTAB.
        if (s[i] == '\\') {
          if (++i == s.size()) return false;
          const auto q = static_cast<unsigned char>(s[i]);
          if (q != '\t' && (q < 0x20 || q == 0x7f)) return false;
        } else if (u != '\t' && (u < 0x20 || u == 0x7f)) {
          return false;
        }
        ++i;
      }
    } else if (!token()) {
      return false;
    }
  }
}

}  // namespace

std::vector<std::string_view> StrictHead::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields) {
    if (ascii_iequals(n, name)) out.push_back(v);
  }
  return out;
}

StrictHeadParse parse_strict_head(std::string_view bytes, std::size_t limit) {
  StrictHeadParse out;
  const auto bad = [&out](std::string why) {
    out.parse = Parse::Bad;
    out.why = std::move(why);
    return out;
  };
  bool bad_ending = false;
  const auto request_line = crlf_line(bytes, 0, bad_ending);
  if (bad_ending) return bad("request line not ended by CRLF");
  // With no line end yet the result stays Short, until more than `limit` bytes have arrived.
  if (!request_line) return bytes.size() > limit ? bad("request line without end") : out;
  const auto sp1 = request_line->find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : request_line->find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return bad("request line without two spaces");
  auto& head = out.head;
  head.method = request_line->substr(0, sp1);
  head.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = request_line->substr(sp2 + 1);
  if (!is_http_token(head.method)) return bad("bad method");
  if (!is_target(head.target)) return bad("bad request target");
  if (version == "HTTP/1.1") {
    head.minor = 1;
  } else if (version == "HTTP/1.0") {
    head.minor = 0;
  } else {
    return bad("bad version");
  }
  // Skips the request line and its CRLF; `at` is always the start of the next line.
  std::size_t at = request_line->size() + 2;
  for (;;) {
    const auto line = crlf_line(bytes, at, bad_ending);
    if (bad_ending) return bad("field line not ended by CRLF");
    if (!line) return bytes.size() > limit ? bad("head without end") : out;
    at += line->size() + 2;
    if (line->empty()) break;
    // A line starting with SP or HTAB would continue the previous field (obs-fold), which is
    // refused.
    if (!is_ows(line->front()) && field_line(*line, head.fields)) continue;
    return bad(is_ows(line->front()) ? "obs-fold" : "bad field line");
  }
  // A head may end inside the buffer yet past the limit; that too is Bad.
  if (at > limit) return bad("head over the limit");
  head.size = at;
  out.parse = Parse::Done;
  return out;
}

StrictBody parse_strict_chunked(std::string_view bytes) {
  StrictBody out;
  const auto bad = [&out](std::string why) {
    out.parse = Parse::Bad;
    out.why = std::move(why);
    return out;
  };
  std::size_t at = 0;
  for (;;) {
    bool bad_ending = false;
    const auto line = crlf_line(bytes, at, bad_ending);
    if (bad_ending) return bad("chunk-size line not ended by CRLF");
    if (!line) {
      // An unfinished size line counts too, so a size line that keeps growing is measured before
      // its CRLF arrives.
      out.longest_line = std::max(out.longest_line, bytes.size() - at);
      return out;
    }
    out.longest_line = std::max(out.longest_line, line->size());
    std::size_t digits = 0;
    while (digits < line->size() && is_hex((*line)[digits])) ++digits;
    if (digits == 0) return bad("chunk size without digits");
    // Sixteen hex digits always fit in 64 bits, so from_chars below cannot overflow; leading zeros
    // count, so "0" repeated 17 times is Bad.
    if (digits > 16) return bad("chunk size overflows");
    if (!chunk_extensions(line->substr(digits))) return bad("bad chunk extension");
    std::uint64_t size = 0;
    std::from_chars(line->data(), line->data() + digits, size, 16);
    out.size_texts.push_back(line->substr(0, digits));
    at += line->size() + 2;
    // Size 0 is the last chunk: no data follows, only trailer lines.
    if (size == 0) break;
    // Short until the data and its CRLF are both in; written as subtractions so no sum can
    // overflow. Example: 5 bytes after the size line "4": 5 >= 4 but 5 - 4 = 1 < 2, so Short with
    // pending 4 and tail the 4 data bytes.
    if (bytes.size() - at < size || bytes.size() - at - size < 2) {
      out.pending = size;
      out.tail = bytes.substr(at, static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes.size() - at)));
      return out;
    }
    if (bytes.substr(at + size, 2) != "\r\n") {
      out.tail = bytes.substr(at, size);
      return bad("chunk data not followed by CRLF");
    }
    out.data.append(bytes.substr(at, size));
    at += size + 2;
  }
  for (;;) {  // trailer field lines, then the blank line
    bool bad_ending = false;
    const auto line = crlf_line(bytes, at, bad_ending);
    if (bad_ending) return bad("trailer line not ended by CRLF");
    if (!line) {
      // Trailer bytes not yet ended by CRLF count as well.
      out.trailer += bytes.size() - at;
      return out;
    }
    at += line->size() + 2;
    if (line->empty()) break;
    // The blank line that ends the section is not counted.
    out.trailer += line->size() + 2;
    std::vector<std::pair<std::string_view, std::string_view>> ignored;
    if (is_ows(line->front()) || !field_line(*line, ignored)) return bad("bad trailer line");
  }
  out.size = at;
  out.parse = Parse::Done;
  return out;
}

bool strict_length(std::string_view value, bool canonical, std::uint64_t& length) {
  // At most 15 digits stays below 2^64, so from_chars always succeeds here.
  if (value.empty() || value.size() > 15 || !std::all_of(value.begin(), value.end(), is_digit)) return false;
  // A lone "0" is canonical; "007" is not.
  if (canonical && value.size() > 1 && value.front() == '0') return false;
  std::from_chars(value.data(), value.data() + value.size(), length);
  return true;
}

ForwardedFraming forwarded_framing(const StrictHead& head) {
  ForwardedFraming out;
  const auto hosts = head.values("host");
  const auto lengths = head.values("content-length");
  const auto codings = head.values("transfer-encoding");
  // Zero Host fields gives "0 Host fields".
  if (hosts.size() != 1) {
    out.why = std::to_string(hosts.size()) + " Host fields";
  } else if (lengths.size() + codings.size() > 1) {
    out.why = "more than one length field";
  } else if (!codings.empty()) {
    out.chunked = true;
    // chunked is set even for another coding, with `why` saying so; only the exact lower-case
    // "chunked" is accepted.
    if (codings[0] != "chunked") out.why = "Transfer-Encoding '" + std::string(codings[0]) + "'";
  } else if (!lengths.empty() && !strict_length(lengths[0], true, out.length)) {
    out.why = "Content-Length '" + std::string(lengths[0]) + "'";
  }
  return out;
}

}  // namespace ostrelan::fuzz
