// The network guard: keeps an agent from reaching, through the proxy, this
// machine, the private networks around it, link-local and cloud metadata
// services, or reserved ranges. The CONNECT front end tests IP-literal targets
// with is_blocked_ip; the upstream client resolves names through
// GuardedResolver, which drops blocked addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/result.h"

namespace ostrelan {

class BlockingPool;

// One denied network: its address (host bits as written) and prefix length.
struct CidrNetwork {
  boost::asio::ip::address network;
  unsigned prefix = 0;
};

// The 28 denied networks, in order. Built once, on first use, then only read.
const std::vector<CidrNetwork>& cidr_deny_list();

// Whether a denied network of the address's own family holds it.
bool cidr_list_contains(const boost::asio::ip::address& ip);

// The guard's test: IPv4-mapped addresses are tested as IPv4, and an IPv6
// address that embeds an IPv4 one (6to4, NAT64, IPv4-compatible) is blocked
// when the embedded address is. Safe from any thread.
bool is_blocked_ip(const boost::asio::ip::address& ip);

// The addresses a lookup of `host` may use, in the resolver's order: all of
// them with `allow_private`, else the ones not blocked. None left (or none
// found) is the OL-5070 refusal.
ProxyResult<std::vector<boost::asio::ip::address>> guard_resolved(const std::string& host,
                                                                   std::vector<boost::asio::ip::address> found,
                                                                   bool allow_private);

// Name resolution for the upstream client: getaddrinfo on the blocking-task
// pool, then guard_resolved. Cheap to copy; the pool must outlive it.
class GuardedResolver {
 public:
  // The addresses of a name, or the failure's text; run on the pool.
  using Lookup = std::function<boost::system::result<std::vector<boost::asio::ip::address>, std::string>(
      const std::string& host)>;

  // `lookup` replaces getaddrinfo (tests name hosts with addresses of both families).
  GuardedResolver(BlockingPool& pool, bool allow_private, Lookup lookup = {})
      : pool_(&pool), allow_private_(allow_private), lookup_(std::move(lookup)) {}

  // The endpoints to try, in order, each with `port`. Abandoning the wait
  // leaves a running lookup to finish on its thread; its result is dropped.
  boost::asio::awaitable<ProxyResult<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(std::string host,
                                                                                           std::uint16_t port) const;

  bool allow_private() const { return allow_private_; }

 private:
  BlockingPool* pool_;
  bool allow_private_;
  Lookup lookup_;
};

}  // namespace ostrelan
