// The gate task: one wire token per call, the primary attempt, and the one
// fail-over attempt at the replica, against real test gates on loopback.
#include "vault/gate_task.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>

#include "core/random.h"
#include "gate_helpers.h"
#include "support/test_gate.h"

namespace ostrelan {
namespace {

using json = boost::json::value;

// The address and 32-byte public key of one gate, in the form a job carries them for the primary
// and for the replica.
struct Endpoint {
  std::string url;
  std::array<std::uint8_t, 32> key{};
};

// Points at a running test gate by its own URL and key, so a call there reaches a live listener.
Endpoint at(const test::TestGate& g) { return {g.gate_url(), g.public_key()}; }
Endpoint closed(const test::TestGate& g) {
  // A port nothing listens on, with a real key so only the connection fails.
  return {"https://127.0.0.1:" + std::to_string(test::TestGate::closed_port()) + "/gate", g.public_key()};
}

// Builds a system.ping job with null params for the identity, filling in the replica's URL and key
// only when a replica is given; the l2 prefix is the first 8 bytes of id.l2(), so that value must
// hold at least 8 bytes.
GateJob job_for(const test::GateIdentity& id, const Endpoint& primary, std::optional<Endpoint> replica) {
  GateJob job;
  job.method = "system.ping";
  job.params = nullptr;
  job.gate_url = primary.url;
  job.vault_gate_pub = primary.key;
  if (replica) {
    job.replica_gate_url = replica->url;
    job.replica_gate_pub = replica->key;
  }
  const auto l2 = id.l2();
  const auto agent = id.agent_id();
  job.l2_prefix = SecretArray<8>(std::span<const std::uint8_t, 8>(l2.data(), 8));
  job.agent_id = SecretArray<16>(std::span<const std::uint8_t, 16>(agent));
  job.vault_id = id.vault_id();
  return job;
}

// Runs the task with the roomy exchange options; the job is moved in, so each call needs a freshly
// built job.
ProxyResult<json> run(GateJob job) { return gate_task(std::move(job), test::roomy_exchange()); }

// Counts occurrences of needle, overlapping ones included, because each search resumes one past
// the last hit: count("aaa", "aa") is 2.
std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Each test gets two fresh gates, so request logs start empty and a route set in one test does not
// reach another.
class GateTask : public ::testing::Test {
 protected:
  test::TestGate primary;
  test::TestGate replica;
};

// The primary's port refuses the connection, so the task must reach the replica exactly once and
// print the notice once; the job is minted for the primary's identity, and the replica still
// answers pong.
TEST_F(GateTask, ARefusedPrimaryFailsOverOnceWithTheNotice) {
  test::StderrCapture err;
  auto r = run(job_for(primary.identity(), closed(primary), at(replica)));
  err.restore();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "pong");
  EXPECT_EQ(err.text(), "gate: primary unreachable, trying replica\n");
  EXPECT_EQ(replica.requests().size(), 1u);
}

// A 503 from the primary leads to fail-over; the cred and request_text logged by the two gates are
// equal, which shows that the token is minted once per call and reused for the replica instead of
// being minted again.
TEST_F(GateTask, TheReplicaGetsThePrimarysToken) {
  primary.set_route("/gate", {{"status", 503}});
  test::StderrCapture err;
  auto r = run(job_for(primary.identity(), at(primary), at(replica)));
  err.restore();
  ASSERT_TRUE(r) << r.error().display();
  auto p = primary.requests();
  auto q = replica.requests();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(p[0]["cred"], q[0]["cred"]);
  EXPECT_EQ(p[0]["request_text"], q[0]["request_text"]);
}

// Two separate calls built from the same job contents must carry different creds, so no token is
// kept from one call to the next.
TEST_F(GateTask, EachCallMintsItsOwnToken) {
  ASSERT_TRUE(run(job_for(primary.identity(), at(primary), std::nullopt)));
  ASSERT_TRUE(run(job_for(primary.identity(), at(primary), std::nullopt)));
  auto p = primary.requests();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(p[0]["cred"], p[1]["cred"]);
}

// Both hops fail, and the error returned comes from the second attempt; the notice still appears
// only once, so nothing is retried after the replica.
TEST_F(GateTask, WhenTheReplicaFailsTooItsFailureIsReturned) {
  const auto port = test::TestGate::closed_port();
  const Endpoint replica_down{"https://127.0.0.1:" + std::to_string(port) + "/gate", replica.public_key()};
  test::StderrCapture err;
  auto r = run(job_for(primary.identity(), closed(primary), replica_down));
  err.restore();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5050");
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  // The replica's failure names the replica's port.
  EXPECT_NE(r.error().detail.find(std::to_string(port)), std::string::npos) << r.error().detail;
  EXPECT_EQ(count(err.text(), "trying replica"), 1u);
}

// One fail-over case: the route the primary answers /gate with, and whether that failure should
// send the call on to the replica.
struct Qualifying {
  const char* name;
  json action;  // the primary's route for /gate
  bool fails_over;
};
void PrintTo(const Qualifying& c, std::ostream* os) { *os << c.name; }

// Builds a well-formed gate error reply with code E and the given message, so only the message
// text decides fail-over.
json gate_error(const std::string& message) { return {{"ok", false}, {"error", {{"code", "E"}, {"message", message}}}}; }

// Adds a parameter to the two-gate fixture, so each case still gets fresh gates.
class GateTaskFailover : public GateTask, public ::testing::WithParamInterface<Qualifying> {};

// A qualifying failure must end in the replica's success with one notice; any other failure is
// returned as OL-5050, with no notice and no request at the replica.
TEST_P(GateTaskFailover, FollowsTheFailureText) {
  const auto& c = GetParam();
  primary.set_route("/gate", c.action);
  test::StderrCapture err;
  auto r = run(job_for(primary.identity(), at(primary), at(replica)));
  err.restore();
  if (c.fails_over) {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(err.text(), "gate: primary unreachable, trying replica\n");
    EXPECT_EQ(replica.requests().size(), 1u);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "OL-5050");
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(replica.requests().empty());
  }
}

// Fail-over follows the failure's text: statuses 502, 503 and 504, any refusal through its
// "refused handshake", a closed connection, and gate errors quoting "POST /gate", "HTTP 502",
// "HTTP 503", "HTTP 504" or "refused handshake" all qualify, while bad frames, tags or encodings
// and oversized or short bodies end the call at the primary.
INSTANTIATE_TEST_SUITE_P(
    Markers, GateTaskFailover,
    ::testing::Values(
        Qualifying{"status_502", {{"status", 502}}, true},
        Qualifying{"status_503", {{"status", 503}}, true},
        Qualifying{"status_504", {{"status", 504}}, true},
        // Not a status marker, but every refusal says "refused handshake".
        Qualifying{"status_500", {{"status", 500}}, true},
        Qualifying{"status_404", {{"status", 404}}, true},
        Qualifying{"silent_primary", {{"close", true}}, true},
        // The markers are searched in the whole text, the vault's own words included.
        Qualifying{"gate_error_quoting_a_marker",
                   {{"reply", {{"ok", false}, {"error", {{"code", "UP"}, {"message", "upstream said HTTP 503"}}}}}},
                   true},
        // Each marker on its own, where no status or transport failure could stand in for it.
        Qualifying{"gate_error_quoting_post_gate", {{"reply", gate_error("POST /gate timed out upstream")}}, true},
        Qualifying{"gate_error_quoting_http_502", {{"reply", gate_error("HTTP 502")}}, true},
        Qualifying{"gate_error_quoting_http_504", {{"reply", gate_error("HTTP 504")}}, true},
        Qualifying{"gate_error_quoting_refused_handshake", {{"reply", gate_error("peer refused handshake")}}, true},
        // Near misses: the search is case-sensitive and only these three statuses count.
        Qualifying{"gate_error_with_http_500", {{"reply", gate_error("HTTP 500")}}, false},
        Qualifying{"gate_error_in_lower_case", {{"reply", gate_error("http 503, post /gate")}}, false},
        Qualifying{"gate_error_with_refused_alone", {{"reply", gate_error("refused")}}, false},
        Qualifying{"gate_error", {{"reply", {{"ok", false}, {"error", {{"code", "E"}, {"message", "no"}}}}}}, false},
        Qualifying{"undecodable_reply", {{"frame", 0x11}}, false},
        Qualifying{"bad_tag", {{"flip_bit", 300}}, false},
        Qualifying{"not_base64", {{"body", "!!"}}, false},
        Qualifying{"over_the_cap", {{"pad_to", 1048577}}, false},
        Qualifying{"body_cut_short", {{"declared_length", 4000}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no replica configured, the primary's failure is returned as it is and nothing is written to
// stderr.
TEST_F(GateTask, WithoutAReplicaThereIsNoNotice) {
  test::StderrCapture err;
  auto r = run(job_for(primary.identity(), closed(primary), std::nullopt));
  err.restore();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  EXPECT_EQ(err.text(), "");
}

// Dropping either half of the replica leaves the task with no replica at all: in both passes the
// call fails with no notice, and the replica gate never sees a request.
TEST_F(GateTask, AReplicaNeedsBothItsUrlAndItsKey) {
  for (bool keep_url : {true, false}) {
    auto job = job_for(primary.identity(), closed(primary), at(replica));
    if (keep_url) {
      job.replica_gate_pub.reset();
    } else {
      job.replica_gate_url.reset();
    }
    test::StderrCapture err;
    auto r = run(std::move(job));
    err.restore();
    ASSERT_FALSE(r);
    EXPECT_EQ(err.text(), "") << keep_url;
  }
  EXPECT_TRUE(replica.requests().empty());
}

// The random source fails for the whole scope, so minting the wire token fails before any hop; the
// error wraps OL_0018's debug text, and neither gate is contacted.
TEST_F(GateTask, AFailedMintCallsNoGate) {
  auto job = job_for(primary.identity(), at(primary), at(replica));
  ScopedRandomSource broken([](std::span<std::uint8_t>) { return RandomResult(RandomError{"no entropy"}); });
  auto r = run(std::move(job));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5050: mint wire token: " + errors::OL_0018.debug());
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_TRUE(replica.requests().empty());
}

// A primary reached by name whose lookup thread cannot be started (the
// process is out of threads) fails as an unreachable gate does: the task
// goes on to the replica instead of ending the process.
TEST_F(GateTask, APrimaryWhoseLookupCannotStartFailsOver) {
  // Loads the primary's CA as the root, so a TLS hop by name could succeed, then makes every
  // lookup start throw EAGAIN as a std::system_error.
  GateExchangeOptions exchange = test::roomy_exchange();
  exchange.roots = GateRoots::load(primary.ca_file().string(), "");  // nothing resolved yet
  exchange.start_lookup = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  const Endpoint by_name{"https://localhost:" + std::to_string(primary.port()) + "/gate", primary.public_key()};
  test::StderrCapture err;
  // gate_task is called directly, because run() would replace these exchange options with the
  // roomy defaults.
  auto r = gate_task(job_for(primary.identity(), by_name, at(replica)), exchange);
  err.restore();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "pong");
  EXPECT_EQ(err.text(), "gate: primary unreachable, trying replica\n");
  // The primary logs nothing because its hop failed before connecting, while the replica, reached
  // through its own gate URL, answers.
  EXPECT_TRUE(primary.requests().empty());
  EXPECT_EQ(replica.requests().size(), 1u);
}

// Two tasks fail over at the same time against the same gates; both results start as successes
// holding null, and each thread overwrites its own.
TEST_F(GateTask, ConcurrentCallsEachFailOverOnTheirOwn) {
  test::StderrCapture err;
  ProxyResult<json> r1 = json(), r2 = json();
  std::thread a([&] { r1 = run(job_for(primary.identity(), closed(primary), at(replica))); });
  std::thread b([&] { r2 = run(job_for(primary.identity(), closed(primary), at(replica))); });
  a.join();
  b.join();
  err.restore();
  EXPECT_TRUE(r1);
  EXPECT_TRUE(r2);
  // Each notice is written whole.
  EXPECT_EQ(err.text(), "gate: primary unreachable, trying replica\ngate: primary unreachable, trying replica\n");
  // Two replica requests with different creds show that each task minted its own token, even when
  // the two ran concurrently.
  auto q = replica.requests();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_NE(q[0]["cred"], q[1]["cred"]);
}

}  // namespace
}  // namespace ostrelan
