/*
 * Keeps literal and resolved addresses out of a fixed list of denied networks. The text table is
 * parsed once, on the first call to cidr_deny_list, into CidrNetwork values; a malformed entry
 * aborts the process. is_blocked_ip tests an IPv4 address directly, tests an IPv4-mapped IPv6
 * address as its IPv4 form, and tests the IPv4 embedded in 6to4, NAT64 or IPv4-compatible forms
 * before testing the IPv6 address itself. GuardedResolver::resolve runs the lookup (getaddrinfo or
 * the injected one) on the blocking pool, filters the result through guard_resolved, and pairs
 * each kept address with the port.
 */
#include "upstream/network_guard.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/unique_handle.h"
#include "platform/os_error.h"
#include "runtime/runtime.h"

namespace ostrelan {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view kDeniedNetworks[] = {
    "169.254.169.254/32",  // cloud instance metadata, IPv4
    "fd00:ec2::254/128",   // cloud instance metadata, IPv6
    "127.0.0.0/8",         "::1/128",          "10.0.0.0/8",       "172.16.0.0/12",   "192.168.0.0/16",
    "169.254.0.0/16",      "fe80::/10",        "100.64.0.0/10",    "fc00::/7",        "0.0.0.0/8",
    "::/128",              "255.255.255.255/32", "224.0.0.0/4",    "ff00::/8",        "240.0.0.0/4",
    "192.0.2.0/24",        "198.51.100.0/24",  "203.0.113.0/24",   "2001:db8::/32",   "192.0.0.0/24",
    "198.18.0.0/15",
    "2002::/16",           // 6to4
    "64:ff9b::/96",        // NAT64, well-known prefix
    "64:ff9b:1::/48",      // NAT64, local use
    "2001::/32",           // Teredo
    "::/96",               // IPv4-compatible IPv6
};

// Only the built-in table reaches this, so a bad entry stops the process at first use instead of
// leaving a shorter deny list.
[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

CidrNetwork parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) broken_invariant("static CIDR is valid");
  boost::system::error_code ec;
  const ip::address net = ip::make_address(std::string(text.substr(0, slash)), ec);
  if (ec) broken_invariant("static CIDR is valid");
  unsigned prefix = 0;
  const auto digits = text.substr(slash + 1);
  if (digits.empty() || digits.size() > 3) broken_invariant("static CIDR is valid");
  for (char c : digits) {
    if (c < '0' || c > '9') broken_invariant("static CIDR is valid");
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > (net.is_v4() ? 32u : 128u)) broken_invariant("static CIDR is valid");
  return CidrNetwork{net, prefix};
}

// Whether the top `prefix` bits of both byte strings agree.
bool same_prefix(std::span<const unsigned char> a, std::span<const unsigned char> b, unsigned prefix) {
  const std::size_t whole = prefix / 8;
  if (!std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(whole), b.begin())) return false;
  const unsigned rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xffu << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Callers pass 2 or 12, so the four bytes always lie within the 16.
ip::address_v4 v4_from(const ip::address_v6::bytes_type& b, std::size_t at) {
  return ip::address_v4(ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

bool all_zero(const ip::address_v6::bytes_type& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                     [](unsigned char c) { return c == 0; });
}

// The IPv4 address that an IPv6 address carries inside it, by the first rule
// that applies: 6to4, NAT64 (both prefixes), IPv4-compatible.
std::optional<ip::address_v4> embedded_v4(const ip::address_v6::bytes_type& b) {
  // 6to4 carries the IPv4 address in bytes 2 to 5: 2002:7f00:1:: carries 127.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return v4_from(b, 2);
  // Both NAT64 prefixes put the address in the last four bytes; the local-use one is taken only
  // when bytes 6 to 11 are zero as well.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    if (all_zero(b, 4, 12)) return v4_from(b, 12);
    if (b[4] == 0x00 && b[5] == 0x01 && all_zero(b, 6, 12)) return v4_from(b, 12);
  }
  if (all_zero(b, 0, 12)) return v4_from(b, 12);
  return std::nullopt;
}

// getaddrinfo for both families, port 0, in the platform's order.
boost::system::result<std::vector<ip::address>, std::string> lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // No service is asked for, so ports come out as 0. The unique_ptr calls freeaddrinfo only when
  // the list is non-null, on every return path.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::unique_ptr<addrinfo, FreeWith<::freeaddrinfo>> owner(found);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno rather than in the return code.
    const std::string reason = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
    return "failed to lookup address information: " + reason;
  }
  std::vector<ip::address> out;
  // Entries of other families are skipped; duplicates are kept, and an IPv6 entry keeps its scope
  // id.
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin_addr, bytes.size());
      out.emplace_back(ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sa->sin6_addr, bytes.size());
      out.emplace_back(ip::address_v6(bytes, sa->sin6_scope_id));
    }
  }
  return out;
}

}  // namespace

const std::vector<CidrNetwork>& cidr_deny_list() {
  // A function-local static: the language guarantees a single initialization, even when first
  // calls race.
  static const std::vector<CidrNetwork> list = [] {
    std::vector<CidrNetwork> v;
    v.reserve(std::size(kDeniedNetworks));
    for (auto text : kDeniedNetworks) v.push_back(parse_cidr(text));
    return v;
  }();
  return list;
}

bool cidr_list_contains(const ip::address& addr) {
  for (const auto& net : cidr_deny_list()) {
    // Families never cross here; turning a mapped or embedded address into IPv4 is is_blocked_ip's
    // job.
    if (net.network.is_v4() != addr.is_v4()) continue;
    const bool held = addr.is_v4()
                          ? same_prefix(net.network.to_v4().to_bytes(), addr.to_v4().to_bytes(), net.prefix)
                          : same_prefix(net.network.to_v6().to_bytes(), addr.to_v6().to_bytes(), net.prefix);
    if (held) return true;
  }
  return false;
}

bool is_blocked_ip(const ip::address& addr) {
  if (addr.is_v4()) return cidr_list_contains(addr);
  const auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) return cidr_list_contains(ip::make_address_v4(ip::v4_mapped, v6));
  // Since 2002::/16, both NAT64 prefixes and ::/96 are on the list themselves, the final test
  // blocks those ranges even when the embedded address is public.
  if (const auto v4 = embedded_v4(v6.to_bytes()); v4 && cidr_list_contains(*v4)) return true;
  return cidr_list_contains(addr);
}

ProxyResult<std::vector<ip::address>> guard_resolved(const std::string& host, std::vector<ip::address> found,
                                                    bool allow_private) {
  // With allow_private nothing is removed, yet an empty lookup still fails below.
  if (!allow_private) std::erase_if(found, [](const ip::address& a) { return is_blocked_ip(a); });
  if (found.empty()) {
    return ProxyError::make("OL-5070", host + " resolves only to blocked (private/link-local/IMDS) addresses");
  }
  return found;
}

boost::asio::awaitable<ProxyResult<std::vector<ip::tcp::endpoint>>> GuardedResolver::resolve(std::string host,
                                                                                             std::uint16_t port) const {
  // The job and the awaitable are built in statements of their own: GCC 12
  // destroys a temporary argument of a co_awaited coroutine call twice.
  auto job = [host, custom = lookup_] { return custom ? custom(host) : lookup(host); };
  auto lookup_done = run_blocking(*pool_, std::move(job));
  // Two layers of failure: the outer one is the pool job's, the inner one the lookup's text; both
  // become OL-5070.
  auto looked_up = co_await std::move(lookup_done);
  if (!looked_up) co_return ProxyError::make("OL-5070", looked_up.error().text);
  if (!*looked_up) co_return ProxyError::make("OL-5070", looked_up->error());
  auto kept = guard_resolved(host, std::move(**looked_up), allow_private_);
  if (!kept) co_return kept.error();
  std::vector<ip::tcp::endpoint> endpoints;
  endpoints.reserve(kept->size());
  // The endpoints keep the lookup's order, as filtered by guard_resolved.
  for (const auto& a : *kept) endpoints.emplace_back(a, port);
  co_return endpoints;
}

}  // namespace ostrelan
