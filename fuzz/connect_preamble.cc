// The agent's CONNECT head: the buffer that collects it read by read, the
// strict head parser, the target split, the port parser and the token
// comparison. Each is checked against a plain model of its rules.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/text.h"
#include "http/connect_preamble.h"

namespace {

using namespace ostrelan;

// Accepts one optional leading '+' and then decimal digits only. Empty text, a lone "+", any other
// byte, or a value past 65535 gives nullopt. For example "+080" gives 80 and "65536" fails at its
// last digit.
std::optional<std::uint16_t> model_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checking after each digit keeps the value at most 65535, so a long run of digits cannot
    // overflow the accumulator.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

HostPort model_split(std::string_view target) {
  const auto port_of = [](std::string_view text) -> std::uint16_t { return model_port(text).value_or(443); };
  // Requires at least two bytes, so a lone "[" falls through to the colon rule. "[::1]:8443" gives
  // host "::1" and port 8443, "[x]y" gives host "x" and port 443, and "[]" gives an empty host.
  if (target.size() >= 2 && target[0] == '[') {
    const auto close = target.find(']');
    if (close != std::string_view::npos) {
      const auto after = target.substr(close + 1);
      return {std::string(target.substr(1, close - 1)), after.starts_with(':') ? port_of(after.substr(1)) : std::uint16_t{443}};
    }
  }
  const auto colons = std::count(target.begin(), target.end(), ':');
  // Zero colons, or two and more, keep the whole target as the host with port 443, so "a:b:c"
  // stays whole. A port that fails to parse also becomes 443.
  if (colons != 1) return {std::string(target), 443};
  const auto colon = target.find(':');
  return {std::string(target.substr(0, colon)), port_of(target.substr(colon + 1))};
}

// True only when every CR is directly followed by LF and every LF follows a CR. The ++i skips the
// LF of each pair, so "a\r\nb" passes, while "a\nb" and a trailing "\r" fail.
bool crlf_only(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && i + 1 < head.size() && head[i + 1] == '\n') {
      ++i;
    } else if (head[i] == '\r' || head[i] == '\n') {
      return false;
    }
  }
  return true;
}

void check_parse(std::string_view head) {
  const auto parsed = parse_connect_head(head);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().code == "OL-5071");
    return;
  }
  FUZZ_CHECK(crlf_only(head));
  FUZZ_CHECK(is_valid_utf8(head));
  // With no CRLF in the head, find returns npos and substr keeps the whole text as the first line.
  const auto words = split_unicode_white_space(head.substr(0, head.find("\r\n")));
  FUZZ_CHECK(words.size() >= 2 && words[0] == "CONNECT");
  const HostPort model = model_split(words[1]);
  FUZZ_CHECK(parsed->host == model.host);
  FUZZ_CHECK(parsed->port == model.port);
  if (parsed->proxy_authorization) {
    const std::string_view value = parsed->proxy_authorization->view();
    FUZZ_CHECK(trim_unicode_white_space(value) == value);
    FUZZ_CHECK(head.find(value) != std::string_view::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // The read size is taken from one input byte, so the CRLFCRLF terminator can fall across two
  // appends.
  const std::size_t read_size = 1 + in.byte() * 2 % kPreambleReadSize;  // 1..512, as the socket delivers
  const std::string_view all = in.rest();

  PreambleBuffer buffer;
  std::size_t fed = 0;
  auto state = PreambleBuffer::State::incomplete;
  // Feeding stops at the first state other than incomplete, so bytes after a finished or oversized
  // head are never appended, and fed counts exactly the appended bytes.
  while (fed < all.size() && state == PreambleBuffer::State::incomplete) {
    const std::string_view read = all.substr(fed, read_size);
    fed += read.size();
    state = buffer.append(read);
    FUZZ_CHECK(buffer.size() == fed);
    // The buffer stops as soon as it passes the limit, so it holds at most one read beyond it.
    FUZZ_CHECK(buffer.size() <= kPreambleLimit + kPreambleReadSize);
  }
  const std::string_view seen = all.substr(0, fed);
  const std::size_t terminator = seen.find("\r\n\r\n");
  switch (state) {
    case PreambleBuffer::State::complete:
      FUZZ_CHECK(terminator != std::string_view::npos);
      // The head keeps its four terminator bytes, and rest holds whatever arrived in the same read
      // after them.
      FUZZ_CHECK(buffer.head() == seen.substr(0, terminator + 4));
      FUZZ_CHECK(buffer.rest() == seen.substr(terminator + 4));
      check_parse(buffer.head());
      break;
    case PreambleBuffer::State::too_large:
      // too_large requires that no terminator was seen and more than the limit was fed. incomplete
      // means the input ran out at or under the limit.
      FUZZ_CHECK(terminator == std::string_view::npos && fed > kPreambleLimit);
      break;
    case PreambleBuffer::State::incomplete:
      FUZZ_CHECK(terminator == std::string_view::npos && fed <= kPreambleLimit);
      break;
  }

  // The parser must also stand any text, terminated or not.
  check_parse(all);

  // The whole input is also taken as a CONNECT target and as port text, and each result must equal
  // the model's exactly.
  const HostPort split = split_host_port(all);
  const HostPort model = model_split(all);
  FUZZ_CHECK(split.host == model.host && split.port == model.port);

  const auto port = parse_port_u16(all);
  const auto expected = model_port(all);
  FUZZ_CHECK(port.has_value() == expected.has_value());
  if (port) FUZZ_CHECK(*port == *expected);
  if (!port) FUZZ_CHECK(!port_error_text(port.error()).empty());

  const std::size_t half = all.size() / 2;
  // With an odd size, the second half is one byte longer, so the halves must not match. Any text
  // must match itself.
  FUZZ_CHECK(proxy_auth_matches(all.substr(0, half), all.substr(half)) == (all.substr(0, half) == all.substr(half)));
  FUZZ_CHECK(proxy_auth_matches(all, all));
  return 0;
}
