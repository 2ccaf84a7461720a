/*
 * Chooses and binds the socket that serve listens on. listen_address_from_env reads the host and
 * port texts. bind_listener refuses a host that carries a port, then applies the loopback rule,
 * where the private opt-in lets a non-loopback host through with a warning. It then turns
 * "host:port" into endpoints, parsing a literal first and falling back to getaddrinfo, and
 * bind_first tries each endpoint until one binds. Every failure is OL-5010.
 */
#include "main/listener.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "http/connect_preamble.h"
#include "main/proxy_token.h"
#include "platform/descriptor.h"
#include "platform/os_error.h"
#include "platform/stdio.h"
#include "platform/text.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An unset or non-UTF-8 variable falls back to the default; an empty value is kept as given.
  if (value == nullptr || !is_valid_utf8(value)) return std::string(fallback);
  return value;
}

bool all_digits(std::string_view s) {
  // The port must be plain decimal digits, whatever parse_port_u16 accepts; an empty port fails.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "IPv4:port" or "[IPv6]:port", with a plain decimal port.
std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    // "[::1]:80" gives close 4, host "::1" and port "80"; a bracket without "]:" is not a literal.
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto ip = parse_ip_literal(host);
  const auto number = parse_port_u16(port);
  if (!ip || !number || !all_digits(port)) return std::nullopt;
  // Brackets must hold IPv6 and a bare host must be IPv4; anything else goes to the resolver.
  if (text.front() == '[' ? !ip->is_v6() : !ip->is_v4()) return std::nullopt;
  return tcp::endpoint(*ip, *number);
}

// The system resolver on "host:port", split at the last ':'.
boost::system::result<std::vector<tcp::endpoint>, std::string> resolve(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string("invalid socket address");
  const auto port = parse_port_u16(text.substr(colon + 1));
  if (!port) return std::string("invalid port value");
  const std::string host(text.substr(0, colon));

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the socket type is hinted, so both address families come back; no service is passed and
  // the port is set on each endpoint afterwards.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM, gai_strerror carries no cause and errno holds it.
    std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return "failed to lookup address information: " + reason;
  }
  // From here the list is freed on every return.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      tcp::endpoint e;
      // The sockaddr is copied in at its own length; other families are skipped, so the result can
      // be empty.
      e.resize(a->ai_addrlen);
      std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
      e.port(*port);
      endpoints.push_back(e);
    }
  }
  return endpoints;
}

std::string io_error_text(const boost::system::error_code& ec) {
  // System errors use os_error_text, matching the rest of the process's messages.
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

boost::system::result<tcp::acceptor, std::string> bind_first(asio::io_context& io,
                                                            const std::vector<tcp::endpoint>& endpoints) {
  // Returned as is when there are no endpoints at all.
  std::string last = "could not resolve to any address";
  for (const auto& endpoint : endpoints) {
    tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Asio opens sockets without SOCK_CLOEXEC.
    if (!ec && !set_close_on_exec(acceptor.native_handle())) ec.assign(errno, boost::system::system_category());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    // Each step runs only if the earlier ones succeeded, so ec holds the first failure for this
    // endpoint.
    if (!ec) acceptor.listen(128, ec);
    if (!ec) return acceptor;
    // Each failure replaces the last, so only the final endpoint's error is reported.
    last = io_error_text(ec);
  }
  return last;
}

// "host:port" or "[v6]:port": one ':' outside brackets (an IPv6 address has
// at least two), or a ':' after the closing bracket.
bool names_a_port(std::string_view host) {
  // "[::1]:80" names a port; "[::1]" does not.
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close != std::string_view::npos && host.substr(close + 1).starts_with(':');
  }
  // "localhost:80" has one colon and names a port; "::1" has two and "fe80::1" three, so neither
  // does.
  return std::count(host.begin(), host.end(), ':') == 1;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "127.0.0.1" || host == "::1" || host == "localhost") return true;
  const auto ip = parse_ip_literal(host);
  if (!ip) return false;
  // Any 127.x.y.z literal counts, e.g. 127.0.0.2.
  if (ip->is_v4()) return ip->to_v4().to_bytes()[0] == 127;
  // Compared as an address, so "0:0:0:0:0:0:0:1" matches too; an IPv4-mapped form is not equal to
  // ::1 and is not loopback here.
  return ip->to_v6() == asio::ip::address_v6::loopback();
}

ListenAddress listen_address_from_env() {
  return {env_or("OSTRELAN_PROXY_LISTEN", kDefaultListenHost), env_or("OSTRELAN_PROXY_PORT", kDefaultListenPort)};
}

ProxyResult<tcp::acceptor> bind_listener(asio::io_context& io, const ListenAddress& address, bool allow_private) {
  // Else "127.0.0.1:8080" would be refused as not loopback, and with the
  // opt-in bound as a name with two ports.
  if (names_a_port(address.host)) {
    return ProxyError{"OL-5010", "refusing to bind " + address.host +
                                     ": OSTRELAN_PROXY_LISTEN takes an address only, without a port; set the port "
                                     "in OSTRELAN_PROXY_PORT."};
  }
  // Judged on the text only, before any resolving.
  if (!is_loopback_host(address.host)) {
    if (!allow_private) {
      return ProxyError{"OL-5010", "refusing to bind " + address.host +
                                       ": not loopback and the proxy has no transport TLS, so its Basic-auth token "
                                       "would cross the network in cleartext. Bind 127.0.0.1 or ::1, or create an "
                                       "owner-only " +
                                       kPrivateOptInFileName + " file next to the binary only if " + address.host +
                                       " is a trusted private network (VPN/Tailscale)."};
    }
    write_stderr("WARNING: binding " + address.host + " (not loopback) with the " + kPrivateOptInFileName +
                 " opt-in present. This proxy injects live credentials and authenticates with a plaintext Basic "
                 "token (no transport TLS); only expose it on a trusted private network.\n");
  }
  const std::string text = address.text();
  std::vector<tcp::endpoint> endpoints;
  // A literal needs no lookup; any other text goes through getaddrinfo.
  if (auto literal = parse_socket_address(text)) {
    endpoints.push_back(*literal);
  } else {
    auto resolved = resolve(text);
    if (!resolved) return ProxyError{"OL-5010", "bind " + text + ": " + resolved.error()};
    endpoints = std::move(*resolved);
  }
  auto bound = bind_first(io, endpoints);
  if (!bound) return ProxyError{"OL-5010", "bind " + text + ": " + bound.error()};
  return std::move(*bound);
}

}  // namespace ostrelan
