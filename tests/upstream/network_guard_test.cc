/*
 * Checks the outbound address guard at three levels. is_blocked_ip is tested against a table of
 * addresses with their expected verdicts, and the ordered CIDR deny list is checked directly.
 * guard_resolved's filtering of resolver output is tested next. The last tests run GuardedResolver
 * end to end: each resolve coroutine is spawned on a strand of a live Runtime and awaited through
 * a future.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "upstream/network_guard.h"

namespace ostrelan {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

// One parameter row: an address literal and whether the guard must refuse it.
struct GuardCase {
  const char* address;
  bool blocked;
  // gtest calls this when printing a parameter, so a failing row shows its address text instead of
  // raw struct bytes.
  friend void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.address; }
};

// The guard's own examples, then one address inside and one beside every
// denied range, and the forms that carry an IPv4 address inside IPv6.
constexpr GuardCase kGuardCases[] = {
    {"169.254.169.254", true}, {"169.254.1.1", true},      {"10.1.2.3", true},        {"100.64.0.1", true},
    {"0.0.0.0", true},         {"8.8.8.8", false},         {"100.128.0.1", false},    {"::ffff:127.0.0.1", true},
    {"::ffff:8.8.8.8", false}, {"::1", true},              {"::", true},              {"::8.8.8.8", true},
    {"64:ff9b::a9fe:a9fe", true}, {"fe80::1", true},       {"fd00::1", true},         {"fd00:ec2::254", true},
    {"fec0::1", false},        {"2001:db8::1", true},      {"2001:0:1::1", true},     {"2001:db9::1", false},
    // IPv4 ranges, with their neighbours.
    {"127.255.255.255", true}, {"128.0.0.1", false},       {"9.255.255.255", false},  {"11.0.0.0", false},
    {"172.16.0.1", true},      {"172.31.255.255", true},   {"172.32.0.0", false},     {"172.15.255.255", false},
    {"192.168.3.4", true},     {"192.169.0.1", false},     {"169.253.255.255", false}, {"100.127.255.255", true},
    {"100.63.255.255", false}, {"0.255.255.255", true},    {"1.0.0.0", false},        {"255.255.255.255", true},
    {"255.255.255.254", true}, {"224.0.0.1", true},        {"239.255.255.255", true}, {"223.255.255.255", false},
    {"240.0.0.1", true},       {"192.0.2.7", true},        {"192.0.3.1", false},      {"198.51.100.9", true},
    {"203.0.113.200", true},   {"203.0.114.1", false},     {"192.0.0.9", true},       {"198.18.0.1", true},
    {"198.19.255.255", true},  {"198.20.0.0", false},      {"198.17.255.255", false}, {"1.1.1.1", false},
    // IPv6 ranges.
    {"febf::1", true},         {"fec0::", false},          {"fc00::1", true},         {"fdff:ffff::1", true},
    {"fe00::1", false},        {"ff02::1", true},          {"ff00::", true},          {"fd00:ec2::253", true},
    {"2001:db8:ffff::1", true}, {"2001:1::1", false},      {"2606:4700::1111", false}, {"::2", true},
    // IPv4-mapped: tested as the IPv4 address it carries.
    {"::ffff:10.0.0.1", true}, {"::ffff:169.254.169.254", true}, {"::ffff:100.128.0.1", false},
    {"::ffff:0.0.0.0", true},  {"::fffe:8.8.8.8", false},
    // IPv4-compatible (::/96), 6to4 (2002::/16), NAT64 (64:ff9b::/96 and the
    // local-use 64:ff9b:1::/48), Teredo (2001::/32): the whole prefixes are
    // denied, whatever address they carry.
    {"::7f00:1", true},        {"::a00:1", true},          {"::1:0:0:1", false},
    {"2002:7f00:1::", true},   {"2002:a9fe:a9fe::1", true}, {"2002:808:808::", true},
    {"64:ff9b::127.0.0.1", true}, {"64:ff9b::8.8.8.8", true}, {"64:ff9b:1::10.0.0.1", true},
    {"64:ff9b:1:0:0:0:808:808", true}, {"64:ff9b:1:ffff::1", true}, {"64:ff9b:2::1", false},
    {"2001:0:4136:e378:8000:63bf:3fff:fdd2", true},
};

class NetworkGuard : public ::testing::TestWithParam<GuardCase> {};

TEST_P(NetworkGuard, BlocksExactlyTheDeniedRanges) {
  const auto& c = GetParam();
  // make_address throws on text it cannot parse, so every literal in the table must be a valid
  // IPv4 or IPv6 address. The streamed address labels the row that failed.
  EXPECT_EQ(is_blocked_ip(ip::make_address(c.address)), c.blocked) << c.address;
}

// Each element of kGuardCases becomes its own test instance under the Addresses prefix.
INSTANTIATE_TEST_SUITE_P(Addresses, NetworkGuard, ::testing::ValuesIn(kGuardCases));

TEST(NetworkGuardList, HoldsTheTwentyEightRangesInOrder) {
  const auto& list = cidr_deny_list();
  // The count and the sampled positions pin the list's order, so inserting or reordering a range
  // fails here.
  ASSERT_EQ(list.size(), 28u);
  std::vector<std::string> texts;
  for (const auto& n : list) texts.push_back(n.network.to_string() + "/" + std::to_string(n.prefix));
  EXPECT_EQ(texts.front(), "169.254.169.254/32");
  EXPECT_EQ(texts[1], "fd00:ec2::254/128");
  EXPECT_EQ(texts[12], "::/128");
  EXPECT_EQ(texts[23], "2002::/16");
  EXPECT_EQ(texts[25], "64:ff9b:1::/48");
  EXPECT_EQ(texts.back(), "::/96");
  // Two calls return the same object, so the list is built once and then shared.
  EXPECT_EQ(&list, &cidr_deny_list());  // built once
}

TEST(NetworkGuardList, MappedAddressesAreNotListedButConverted) {
  const auto mapped = ip::make_address("::ffff:127.0.0.1");
  EXPECT_FALSE(cidr_list_contains(mapped));
  EXPECT_TRUE(is_blocked_ip(mapped));
}

// Parses each literal into a vector in input order. Bad text throws, as in the parameterized test.
std::vector<ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<ip::address> out;
  for (auto t : texts) out.push_back(ip::make_address(t));
  return out;
}

TEST(GuardResolved, KeepsOnlyAllowedAddressesInOrder) {
  auto kept = guard_resolved("api.example", addresses({"10.0.0.5", "93.184.216.34", "::1", "2606:4700::1111"}), false);
  ASSERT_TRUE(kept);
  // Blocked entries are dropped, and the allowed ones keep their relative order across IPv4 and
  // IPv6.
  EXPECT_EQ(*kept, addresses({"93.184.216.34", "2606:4700::1111"}));
}

TEST(GuardResolved, RefusesANameWithOnlyBlockedAddresses) {
  // A single loopback address, a mix of link-local and mapped private addresses, and an empty
  // result all produce the same refusal. An empty answer is not treated as success.
  for (auto found : {addresses({"127.0.0.1"}), addresses({"169.254.169.254", "::ffff:10.0.0.1"}), addresses({})}) {
    auto kept = guard_resolved("intra.example", found, false);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().display(),
              "OL-5070: intra.example resolves only to blocked (private/link-local/IMDS) addresses");
  }
}

TEST(GuardResolved, AllowPrivateKeepsEverything) {
  auto found = addresses({"127.0.0.1", "10.0.0.5", "fe80::1", "8.8.8.8"});
  // With allow_private true, the guard returns the input unchanged, including loopback and
  // link-local addresses.
  auto kept = guard_resolved("intra.example", found, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, found);
}

template <class T>
T run_on_strand(Runtime& rt, boost::asio::awaitable<T> task) {
  // The strand serialises the coroutine's handlers. use_future hands its result, or any exception
  // it throws, back to this blocking test thread.
  auto f = boost::asio::co_spawn(boost::asio::make_strand(rt.executor()), std::move(task), boost::asio::use_future);
  // A timeout only records a non-fatal failure. get() then still waits for the result.
  if (f.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "resolution did not finish";
  return f.get();
}

TEST(GuardedResolver, RefusesANameThatResolvesOnlyToLoopback) {
  Runtime rt(2);
  GuardedResolver resolver(rt.blocking_pool(), false);
  // The name is looked up through the runtime's blocking pool, and the answers are then filtered
  // by the guard.
  auto r = run_on_strand(rt, resolver.resolve("localhost", 443));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5070: localhost resolves only to blocked (private/link-local/IMDS) addresses");
}

TEST(GuardedResolver, AllowPrivateResolvesLoopbackWithThePort) {
  Runtime rt(2);
  GuardedResolver resolver(rt.blocking_pool(), true);
  auto r = run_on_strand(rt, resolver.resolve("localhost", 8443));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_FALSE(r->empty());
  for (const auto& ep : *r) {
    EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
    // Each returned endpoint carries the port passed to resolve, not a default.
    EXPECT_EQ(ep.port(), 8443);
  }
}

TEST(GuardedResolver, LiteralAddressesGoThroughTheGuardToo) {
  Runtime rt(2);
  GuardedResolver resolver(rt.blocking_pool(), false);
  auto r = run_on_strand(rt, resolver.resolve("127.0.0.1", 443));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5070");
}

}  // namespace
}  // namespace ostrelan
