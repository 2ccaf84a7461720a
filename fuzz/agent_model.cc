/*
 * Walks the agent's bytes one request at a time: a strict head parse, then framing from
 * Transfer-Encoding or Content-Length, then the Host checks, then the body, appending one
 * ModelRequest per request. A framing or Host refusal, or a clearly broken chunked body, ends the
 * model with that request last and `complete` still true. Anything the strict reader cannot settle
 * goes through `stop`, which clears `complete` and records why. The helpers answer with a
 * three-way Certainty so that only sure shapes are predicted, and `handled` and `handled_count`
 * read the finished list in order.
 */
#include "agent_model.h"

#include <algorithm>
#include <optional>

#include "platform/ascii.h"
#include "strict_http.h"

namespace ostrelan::fuzz {

namespace {

// A chunk line longer than 4096 bytes, or trailers over 65536 + 16, make a clear BadBody; trailers
// within 64 bytes of the bound are too close to call and stop the model.
constexpr std::size_t kChunkLineBound = 4096;
constexpr std::size_t kTrailerBound = 65536;
// Heads near the server's 64 KiB head limit may be refused with 431 or served.
constexpr std::size_t kHeadCertain = 60 * 1024;

// Yes and No are predicted outcomes; Unknown makes the caller stop the model rather than guess.
enum class Certainty { Yes, No, Unknown };

// The elements of a comma-separated list, trimmed, empty ones skipped.
std::vector<std::string_view> list_elements(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (auto value : values) {
    // Splits each field value on commas; for example {" a, ,b", "c"} gives {"a", "b", "c"}.
    for (;;) {
      const auto comma = value.find(',');
      const auto element = trim_ows(value.substr(0, comma));
      if (!element.empty()) out.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool has_element(const std::vector<std::string_view>& elements, std::string_view token) {
  return std::any_of(elements.begin(), elements.end(), [token](auto e) { return ascii_iequals(e, token); });
}

// Unreserved and sub-delims bytes only; '%' escapes are turned away as Unknown before this is
// used.
bool is_reg_name_byte(char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return alnum || std::string_view("-._~!$&'()*+;=").find(c) != std::string_view::npos;
}

bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a Host value is one host[:port], and its host when it is.
Certainty host_value(std::string_view value, std::string_view& host) {
  // For example "[::1]:8080" gives host "::1" and port ":8080", so Yes. An unclosed '[' is No, and
  // a bracketed host that is not hex digits, dots and at least one colon is Unknown. A port must
  // be ':' then digits, and a bare ':' passes because all_of holds over no digits.
  std::string_view port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return Certainty::No;
    host = value.substr(1, close - 1);
    const bool literal =
        !host.empty() && host.find(':') != std::string_view::npos && std::all_of(host.begin(), host.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        });
    if (!literal) return Certainty::Unknown;
    port = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    host = value.substr(0, colon);
    if (host.find('%') != std::string_view::npos) return Certainty::Unknown;  // escapes: left to the proxy
    if (!std::all_of(host.begin(), host.end(), is_reg_name_byte)) return Certainty::No;
    if (colon != std::string_view::npos) port = value.substr(colon);
  }
  if (!port.empty() && (port.front() != ':' || !is_digits(port.substr(1)))) return Certainty::No;
  return Certainty::Yes;
}

// Whether the parameters of a transfer coding, after its name, are
// *( OWS ";" OWS token BWS "=" BWS ( token / quoted-string ) ).
Certainty coding_parameters(std::string_view coding) {
  // For example "gzip; q=1" is Yes, "x;a" (no '=') is No, and "x;a=\"b\"" is Unknown.
  auto semi = coding.find(';');
  while (semi != std::string_view::npos) {
    coding.remove_prefix(semi + 1);
    const auto eq = coding.find('=');
    if (eq == std::string_view::npos || !is_http_token(trim_ows(coding.substr(0, eq)))) return Certainty::No;
    coding = trim_ows(coding.substr(eq + 1));
    if (coding.starts_with('"')) return Certainty::Unknown;  // quoted strings: left to the proxy
    semi = coding.find(';');
    if (!is_http_token(trim_ows(coding.substr(0, semi)))) return Certainty::No;
  }
  return Certainty::Yes;
}

// The titles that "ostrelan://" references in `text` name.
std::vector<std::string> reference_titles(std::string_view text) {
  std::vector<std::string> titles;
  constexpr std::string_view kScheme = "ostrelan://";
  for (std::size_t at = 0; at + kScheme.size() <= text.size(); ++at) {
    if (!ascii_iequals(text.substr(at, kScheme.size()), kScheme)) continue;
    const auto start = at + kScheme.size();
    const auto end = text.find_first_of("/\r\n", start);
    titles.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  }
  return titles;
}

}  // namespace

// A refused request is always the last one pushed, so meeting one means no k-th handled request
// follows. k counts down, so k = 0 returns the first request.
const ModelRequest* AgentModel::handled(std::size_t k) const {
  for (const auto& r : requests) {
    if (!reaches_handler(r.outcome)) return nullptr;
    if (k-- == 0) return &r;
  }
  return nullptr;
}

std::size_t AgentModel::handled_count() const {
  return static_cast<std::size_t>(
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return reaches_handler(r.outcome); }));
}

AgentModel model_agent(std::string_view bytes, std::string_view connect_host) {
  AgentModel model;
  // Only an uncertain request calls this; a refusal returns with `complete` left true.
  const auto stop = [&model](std::string why) {
    model.complete = false;
    model.stopped_at = std::move(why);
  };
  while (!bytes.empty()) {
    const auto parsed = parse_strict_head(bytes, kHeadCertain);
    // Leaves `complete` true: an unfinished head is the end of what the proxy may serve.
    if (parsed.parse == Parse::Short) break;  // a head cut off by the agent's end is never handled
    if (parsed.parse == Parse::Bad) {
      stop("head: " + parsed.why);
      break;
    }
    const StrictHead& head = parsed.head;
    ModelRequest req;
    req.method = std::string(head.method);
    // A fragment never goes upstream.
    req.target = std::string(head.target.substr(0, head.target.find('#')));
    req.text = std::string(bytes.substr(0, head.size));
    if (!head.target.starts_with('/') || ascii_iequals(head.method, "CONNECT")) {
      stop("a target not in origin form");
      break;
    }
    const auto connection = list_elements(head.values("connection"));
    // The tag field named in Connection would be dropped as hop-by-hop, so what follows is not
    // predicted.
    if (has_element(connection, "x-fuzz-req")) {
      stop("the tag field named hop-by-hop");
      break;
    }
    const bool closes = has_element(connection, "close");
    const bool keeps = has_element(connection, "keep-alive");
    if (closes && keeps) {
      stop("Connection both close and keep-alive");
      break;
    }
    // HTTP/1.0 keeps the connection only with keep-alive, and 1.1 closes only with close; a 1.0
    // head with no Connection is therefore last.
    req.last = head.minor == 0 ? !keeps : closes;
    // Read now but acted on only after the request is pushed, where it stops the model.
    const bool expects = !head.values("expect").empty();
    bytes.remove_prefix(head.size);

    const auto lengths = head.values("content-length");
    const auto codings_fields = head.values("transfer-encoding");
    // The framing refusals come first, then the Host checks.
    std::optional<Outcome> refusal;
    bool chunked = false;
    // Transfer-Encoding decides the framing; carrying both it and Content-Length is not predicted.
    if (!codings_fields.empty()) {
      if (!lengths.empty()) {
        stop("Content-Length with Transfer-Encoding");
        break;
      }
      const auto codings = list_elements(codings_fields);
      int chunked_seen = 0;
      bool other = false;
      bool unsure = false;
      bool malformed = false;
      for (auto coding : codings) {
        const auto name = trim_ows(coding.substr(0, coding.find(';')));
        if (!is_http_token(name)) unsure = true;
        const auto params = coding_parameters(coding);
        if (params == Certainty::Unknown) unsure = true;
        if (params == Certainty::No) malformed = true;
        if (ascii_iequals(name, "chunked")) {
          // "chunked;x=y" has a name shorter than its element, so it counts as unsure.
          if (name.size() != coding.size()) unsure = true;  // chunked with parameters
          ++chunked_seen;
        } else {
          other = true;
        }
      }
      if (unsure) {
        stop("a transfer coding list out of the ordinary");
        break;
      }
      const bool final_chunked = !codings.empty() && ascii_iequals(codings.back(), "chunked");
      // On 1.1, "gzip, chunked" gives 501, while "chunked, gzip" or "chunked, chunked" gives 400.
      if (head.minor == 0 || !final_chunked || chunked_seen != 1 || malformed) {
        refusal = Outcome::Refuse400;
      } else if (other) {
        refusal = Outcome::Refuse501;
      }
      // Set even with a refusal, but a refusal returns before any body is read.
      chunked = true;
    } else if (!lengths.empty()) {
      std::uint64_t length = 0;
      if (lengths.size() != 1 || !strict_length(lengths[0], false, length)) {
        stop("a Content-Length out of the ordinary");
        break;
      }
      // With Content-Length 10 and 4 bytes left, the body is those 4 bytes, incomplete, and the
      // loop ends with nothing left.
      req.body_complete = bytes.size() >= length;
      req.body = std::string(bytes.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length, bytes.size()))));
      bytes.remove_prefix(req.body.size());
    }
    std::string_view host;
    // Host checks run only when framing did not refuse; two Host fields give 400, and a missing
    // Host passes.
    if (!refusal) {
      const auto hosts = head.values("host");
      if (hosts.size() > 1) {
        refusal = Outcome::Refuse400;
      } else if (hosts.size() == 1) {
        const auto valid = host_value(hosts[0], host);
        if (valid == Certainty::Unknown) {
          stop("a Host out of the ordinary");
          break;
        }
        if (valid == Certainty::No) refusal = Outcome::Refuse400;
      }
    }
    // A refusal is the last request the model holds, whatever bytes follow it.
    if (refusal) {
      req.outcome = *refusal;
      req.last = true;
      model.requests.push_back(std::move(req));
      return model;
    }
    // The match ignores case; references are sought in the head only when no mismatched Host was
    // given.
    if (!host.empty() && !ascii_iequals(host, connect_host)) {
      req.outcome = Outcome::HostMismatch;
    } else {
      req.titles = reference_titles(req.text);
      if (!req.titles.empty()) req.outcome = Outcome::Reference;
    }
    if (chunked) {
      req.chunked = true;
      const auto body = parse_strict_chunked(bytes);
      req.body = body.data;
      req.body.append(body.tail);  // what the proxy may pass on before it sees the framing fail
      const bool over = body.longest_line > kChunkLineBound || body.trailer > kTrailerBound + 16;
      const bool clear_fault = body.parse == Parse::Bad && (body.why == "chunk size without digits" ||
                                                            body.why == "chunk data not followed by CRLF");
      if (over || clear_fault) {
        req.outcome = Outcome::BadBody;
        req.body_complete = false;
        req.last = true;
        model.requests.push_back(std::move(req));
        return model;
      }
      // Any other bad chunked parse is uncertain, as are trailers near the bound.
      if (body.parse == Parse::Bad || body.trailer + 64 > kTrailerBound) {
        stop("chunked body: " + (body.parse == Parse::Bad ? body.why : std::string("trailers near the bound")));
        break;
      }
      req.body_complete = body.parse == Parse::Done;
      // An incomplete chunked body takes all remaining bytes, so the loop ends.
      bytes.remove_prefix(req.body_complete ? body.size : bytes.size());
    }
    const bool last = req.last;
    model.requests.push_back(std::move(req));
    if (expects) {
      stop("Expect");
      break;
    }
    if (last) break;
  }
  return model;
}

}  // namespace ostrelan::fuzz
