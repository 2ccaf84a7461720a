// A small pure reader of HTTP/1.1 response streams, for the tunnel target's
// oracle: what the agent receives must be one well-framed response per request
// it sent, in order, each carrying only its own request's answer tag; and, for
// the scripted upstream, where its own reply ends, so that it keeps a
// connection open only when the proxy can tell where the reply ends too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrelan::fuzz {

// The field the scripted upstream stamps its replies with: the tag of the
// request it answers, between two kTagMark bytes, which the upstream writes
// nowhere else (a literal one in its script goes out as '_'). The field may
// hold other bytes around its tags too.
inline constexpr std::string_view kAnswerField = "x-answer";
inline constexpr char kTagMark = '#';
// The tag the upstream uses when the request it reads carries none.
inline constexpr std::string_view kUntagged = "?";

// The tags marked in one field value.
std::vector<std::string_view> marked_tags(std::string_view value);

enum class Parse { Done, Short, Bad };

struct ResponseHead {
  unsigned status = 0;
  int minor = 1;  // HTTP/1.<minor>
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // views into the parsed bytes
  std::size_t size = 0;  // the head with its blank line

  // Every value of `name` (any letter case), trimmed.
  std::vector<std::string_view> values(std::string_view name) const;
  // Whether a Connection field names `token`.
  bool connection_has(std::string_view token) const;
};

struct HeadParse {
  Parse parse = Parse::Short;
  ResponseHead head;
  std::string why;  // for Bad
};

// One response head at the start of `bytes`: "HTTP/1.d SSS reason" CRLF,
// "name: value" CRLF lines, CRLF.
HeadParse parse_response_head(std::string_view bytes);

// A chunked body starting at `bytes[0]`: Done with `end` one past its last
// CRLF (trailers included).
struct BodyEnd {
  Parse parse = Parse::Short;
  std::size_t end = 0;
  std::string why;
};
BodyEnd chunked_body_end(std::string_view bytes);

// Where the scripted upstream's reply to one request ends: interim heads,
// then a final response whose end is certain. Short when its end is only the
// close of the connection or is not in `bytes` yet; Bad when it is no clean
// response. Deliberately strict: anything unusual is not Done, and the
// upstream then closes the connection after its reply.
BodyEnd reply_end(std::string_view bytes, bool head_request);

// One request the tunnel handed to its request handler.
struct SentRequest {
  bool head_request = false;
  bool http10 = false;  // an HTTP/1.0 agent: its response may run to the close
  std::string tag;      // the only answer tag its response may carry
};

struct Verdict {
  bool ok = true;
  std::string why;
  unsigned refusal = 0;  // the status of the proxy's own refusal after the responses, if one came
};

// The agent's received bytes against the requests the tunnel handled, in
// order: per request, interim heads and one final response; then at most one
// refusal of the proxy's own, which closes; nothing after a response that
// closes. `complete`: the tunnel ended cleanly, so no response may be cut off
// or missing.
Verdict check_agent_stream(std::string_view bytes, std::span<const SentRequest> requests, bool complete);

}  // namespace ostrelan::fuzz
