/*
 * Parses the head of an agent's CONNECT request. PreambleBuffer gathers reads until the blank line
 * that ends the head, or until the size limit is passed. parse_connect_head then checks the
 * framing and UTF-8, splits the request line's target into host and port, and keeps only the
 * Proxy-Authorization field. proxy_auth_matches compares credentials, and parse_ip_literal turns a
 * host into an address when it is a strict numeric literal. Port parsing reports failures as
 * PortError values; taking a value from a failed result aborts the process.
 */
#include "http/connect_preamble.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/ascii.h"
#include "platform/text.h"

namespace ostrelan {
namespace {

constexpr std::string_view kTerminator = "\r\n\r\n";

ProxyError refused(std::string_view detail) { return ProxyError{"OL-5071", std::string(detail)}; }

// Every CR must be followed by LF, and a bare LF fails: "a\r\nb" passes, while "a\nb" and "a\rb"
// are refused.
bool strictly_crlf_framed(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\n') return false;
    if (head[i] == '\r') {
      if (i + 1 >= head.size() || head[i + 1] != '\n') return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

// Reached when a value is taken from a failed port result; it prints the reason and aborts instead
// of throwing.
void throw_exception_from_error(PortError e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked port parse failure: %.*s\n", static_cast<int>(port_error_text(e).size()),
               port_error_text(e).data());
  std::abort();
}

std::string_view port_error_text(PortError e) {
  switch (e) {
    case PortError::empty:
      return "cannot parse integer from empty string";
    case PortError::invalid_digit:
      return "invalid digit found in string";
    case PortError::overflow:
      break;
  }
  return "number too large to fit in target type";
}

// A single leading '+' is allowed, so "+" alone is invalid_digit. Overflow is checked after each
// digit, so the value stays well within 32 bits: for "65536", 6553 becomes 65536, which exceeds
// 0xffff and returns overflow.
boost::system::result<std::uint16_t, PortError> parse_port_u16(std::string_view text) {
  if (text.empty()) return PortError::empty;
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return PortError::invalid_digit;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return PortError::invalid_digit;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xffff) return PortError::overflow;
  }
  return static_cast<std::uint16_t>(value);
}

bool str_contains_byte(std::string_view text, char byte) { return text.find(byte) != std::string_view::npos; }

// "[::1]:8443" gives host "::1" and port 8443. A bad or missing port falls back to
// kDefaultConnectPort. Without closing brackets, only a single colon splits the target; "::1" or
// "host" keeps the whole text as the host.
HostPort split_host_port(std::string_view target) {
  auto port_or_default = [](std::string_view text) {
    auto port = parse_port_u16(text);
    return port ? *port : kDefaultConnectPort;
  };
  if (!target.empty() && target.front() == '[') {
    const std::size_t close = target.find(']', 1);
    if (close != std::string_view::npos) {
      const std::string_view after = target.substr(close + 1);
      const std::uint16_t port =
          !after.empty() && after.front() == ':' ? port_or_default(after.substr(1)) : kDefaultConnectPort;
      return {std::string(target.substr(1, close - 1)), port};
    }
  }
  const auto colons = std::count(target.begin(), target.end(), ':');
  if (colons >= 2 || colons == 0) return {std::string(target), kDefaultConnectPort};
  const std::size_t colon = target.find(':');
  return {std::string(target.substr(0, colon)), port_or_default(target.substr(colon + 1))};
}

// The whole buffer is searched on each call, so a terminator split across two reads is still
// found. The size limit applies only while no terminator has been seen.
PreambleBuffer::State PreambleBuffer::append(std::string_view bytes) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  const std::string_view all(buf_.data(), buf_.size());
  const std::size_t at = all.find(kTerminator);
  if (at != std::string_view::npos) {
    head_len_ = at + kTerminator.size();
    return State::complete;
  }
  return buf_.size() > kPreambleLimit ? State::too_large : State::incomplete;
}

ProxyResult<ConnectPreamble> parse_connect_head(std::string_view head) {
  if (!strictly_crlf_framed(head)) return refused("CONNECT preamble not strictly CRLF-framed");
  if (!is_valid_utf8(head)) return refused("CONNECT preamble not valid UTF-8");

  // If the head has no CRLF at all, the request line is the whole head and no field lines are
  // scanned.
  std::size_t line_end = head.find("\r\n");
  const auto words = split_unicode_white_space(head.substr(0, line_end));
  if (words.empty() || words[0] != "CONNECT") return refused("only CONNECT is supported");
  if (words.size() < 2) return refused("CONNECT missing target");

  ConnectPreamble preamble;
  HostPort target = split_host_port(words[1]);
  preamble.host = std::move(target.host);
  preamble.port = target.port;

  // Lines without a colon are skipped. A repeated Proxy-Authorization field replaces the earlier
  // one, and words after the target are ignored.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ascii_iequals(trim_unicode_white_space(line.substr(0, colon)), "proxy-authorization")) {
      preamble.proxy_authorization.emplace(trim_unicode_white_space(line.substr(colon + 1)));
    }
  }
  return preamble;
}

bool proxy_auth_matches(std::string_view received, std::string_view expected) {
  // Every byte up to the longer length is visited; nothing returns early.
  unsigned char differ = received.size() != expected.size() ? 1 : 0;
  const std::size_t n = std::max(received.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char b = i < received.size() ? static_cast<unsigned char>(received[i]) : 0;
    if (i < expected.size()) b ^= static_cast<unsigned char>(expected[i]);
    differ |= b;
  }
  return differ == 0;
}

std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host) {
  // inet_pton takes exactly the strict forms: no leading zeros in an IPv4
  // part, no shortened IPv4, no zone index.
  if (str_contains_byte(host, '\0')) return std::nullopt;
  const std::string text(host);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return boost::asio::ip::address_v4(boost::asio::ip::address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace ostrelan
