// The gate's URLs: which ones the transport speaks (http and https), what a
// hop takes from one, and where a redirect leads.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace ostrelan {

// What one hop needs of its URL.
struct GateTarget {
  bool tls = false;
  std::string host;  // as written, the brackets of an IPv6 literal and any zone removed
  std::string port;  // decimal, the scheme's default when none is written
  std::string host_header;
  std::string path;  // path and query
  std::optional<boost::asio::ip::address> literal;  // set when the host is an IP address
};

// The target of an http or https URL; nothing for any other scheme or a
// malformed URL.
std::optional<GateTarget> parse_gate_target(const std::string& url);

// The absolute form of `base`, or of `location` taken relative to `base`;
// nothing when either cannot be read as a URL.
std::optional<std::string> resolve_gate_url(const std::string& base, const std::string* location);

// The statuses whose Location is followed: 301, 302, 303 (as a GET) and 307.
bool is_followed_redirect(int status);

}  // namespace ostrelan
