// The agent's CONNECT request head: collected read by read, checked for strict
// CRLF framing and UTF-8, and parsed into the target and the proxy
// authorisation. No I/O here; the connection handler feeds the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>

#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

inline constexpr std::uint16_t kDefaultConnectPort = 443;
inline constexpr std::size_t kPreambleReadSize = 512;
inline constexpr std::size_t kPreambleLimit = 8192;

struct ConnectPreamble {
  std::string host;  // IPv6 brackets removed, otherwise as sent
  std::uint16_t port = kDefaultConnectPort;
  std::optional<ZeroizingString> proxy_authorization;  // the last such header line, trimmed
  std::string rest;  // bytes behind the head (the start of the TLS handshake)
};

struct HostPort {
  std::string host;
  std::uint16_t port = kDefaultConnectPort;
};

// Splits a CONNECT target. Never fails: a missing or bad port is 443.
HostPort split_host_port(std::string_view target);

enum class PortError { empty, invalid_digit, overflow };
[[noreturn]] void throw_exception_from_error(PortError e, const boost::source_location& loc);
std::string_view port_error_text(PortError e);

// Decimal with an optional leading '+'; leading zeros and 0 allowed.
boost::system::result<std::uint16_t, PortError> parse_port_u16(std::string_view text);

bool str_contains_byte(std::string_view text, char byte);

// Collects the head until the first CR LF CR LF. The buffer is wiped when
// released: the head carries the proxy token.
class PreambleBuffer {
 public:
  enum class State { incomplete, complete, too_large };

  PreambleBuffer() { buf_.reserve(256); }

  // Appends one read and searches the whole buffer again from its start.
  State append(std::string_view bytes);

  // Valid once complete: the head with its terminator, and what followed it.
  std::string_view head() const { return {buf_.data(), head_len_}; }
  std::string_view rest() const { return std::string_view(buf_.data(), buf_.size()).substr(head_len_); }
  std::size_t size() const { return buf_.size(); }

 private:
  std::vector<char, WipingAllocator<char>> buf_;
  std::size_t head_len_ = 0;
};

// Framing, encoding, request line and headers of a complete head (terminator
// included). Failures are OL-5071 with the agent getting no reply.
ProxyResult<ConnectPreamble> parse_connect_head(std::string_view head);

// Exact comparison whose time does not depend on where the texts differ.
bool proxy_auth_matches(std::string_view received, std::string_view expected);

// An IP literal in its strict forms: dotted-quad IPv4 without leading zeros,
// or IPv6 groups with at most one "::" and an optional IPv4 tail; no zone.
std::optional<boost::asio::ip::address> parse_ip_literal(std::string_view host);

}  // namespace ostrelan
