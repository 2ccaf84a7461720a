// GateClient through the VaultClient interface, on a real runtime, against
// the test gate: the params it sends, the shapes it reads, tier-2 values.
#include "vault/vault_client.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gate_helpers.h"
#include "runtime/runtime.h"
#include "support/gate_client_settings.h"
#include "support/test_gate.h"

namespace ostrelan {
namespace {

using json = boost::json::value;

// The gate's fixture holds three entry forms. e1 nests its fields under "data". e2 uses
// "vault_data". e3 is a bare array. In e1, "token" is sealed under its own label. "wrong" is
// sealed under "other", and "bytes" is sealed from hex bytes. The decrypt test expects each of
// these to resolve differently.
const json kEntries = boost::json::parse(R"([
  {"entry_id": "e1", "title": "GitHub", "type": "login",
   "data": {"title": "GitHub", "urls": ["https://api.github.com/"],
            "fields": [{"label": "token", "seal": "ghp_s3cret", "tier": 2},
                       {"label": "user", "value": "octocat"},
                       {"label": "wrong", "seal": "x", "seal_label": "other", "tier": 2},
                       {"label": "bytes", "seal_hex": "fffe", "tier": 2}]}},
  {"entry_id": "e2", "title": "Stripe",
   "vault_data": {"urls": ["https://api.stripe.com/v1/"], "fields": []}},
  ["e3", "login", "Stripe"]
])");

// Each test gets a fresh two-thread runtime, gate and client, and the gate is loaded with kEntries
// before any call. Members initialise in declaration order, so rt and gate must stay above client,
// whose constructor reads both.
class VaultClientTest : public ::testing::Test {
 protected:
  VaultClientTest() : client(rt.blocking_pool(), test::gate_client_settings(gate), test::roomy_exchange()) { gate.set_entries(kEntries); }

  // Runs one client coroutine to completion on the fixture's runtime, so each test body stays
  // synchronous.
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }
  ProxyResult<SearchResponse> search(std::string_view q) { return run(client.search(q)); }
  ProxyResult<std::vector<Entry>> match(std::string_view url) { return run(client.match_url(url)); }
  ProxyResult<ZeroizingString> decrypt(std::string_view label, std::string_view value) {
    return run(client.decrypt(label, value));
  }
  // Returns the first field with that label, searching linearly. It reads e.data without a check,
  // so it only suits entries whose fields arrived under "data", as e1's do. A missing label throws
  // rather than returning a dangling reference.
  const Field& field(const Entry& e, std::string_view label) {
    for (const auto& f : e.data->fields) {
      if (f.label == label) return f;
    }
    throw std::runtime_error("no such field");
  }

  Runtime rt{2};
  test::TestGate gate;
  GateClient client;
};

// Only e1 is titled "GitHub", so exactly one entry and one gate request are expected. The check
// pins the tail of the raw request text, so the key order (exact before q) is part of what is
// tested.
TEST_F(VaultClientTest, SearchSendsAnExactQueryAndReadsAList) {
  auto r = search("GitHub");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(std::holds_alternative<SearchList>(*r));
  const auto& list = std::get<SearchList>(*r);
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].entry_id, "e1");

  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["action"], "search.query");
  const std::string text(reqs[0]["request_text"].as_string());
  EXPECT_TRUE(text.ends_with(",\"content\":{\"exact\":true,\"q\":\"GitHub\"}}")) << text;
}

// The shapes themselves are ReadSearchResponse's table; through the client a
// result of no known shape is OL-5031.
TEST_F(VaultClientTest, AResultOfNoKnownShapeIsOL5031) {
  // A result holding only a negative count fits none of the search shapes, so the client must
  // report OL-5031 rather than guess.
  gate.set_route("/gate", {{"result", {{"count", -1}}}});
  auto r = search("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "OL-5031: search shape: data did not match any variant of untagged enum SearchResponse");
}

TEST_F(VaultClientTest, AGateFailureKeepsItsCode) {
  // The HTTP status from the handshake is carried through unchanged inside the OL-5050 detail.
  gate.set_route("/gate", {{"status", 503}});
  auto r = search("GitHub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5050: gate refused handshake (HTTP 503)");
}

// The first call relies on the gate's own URL matching, which yields only e2. The route is then
// replaced so the gate returns all of kEntries regardless of URL. The client must keep all three
// in reply order, including the array-form e3 at index 2.
TEST_F(VaultClientTest, MatchUrlSendsTheUrlAndKeepsTheReplyOrder) {
  auto r = match("https://api.stripe.com/v1/charges");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].entry_id, "e2");
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["action"], "ext.match");
  EXPECT_EQ(reqs[0]["content"], (json{{"url", "https://api.stripe.com/v1/charges"}}));

  gate.set_route("/gate", {{"result", kEntries}});
  r = match("https://anything/");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].entry_id, "e1");
  EXPECT_EQ((*r)[2].entry_id, "e3");
}

TEST_F(VaultClientTest, AnEmptyMatchIsAnEmptyList) {
  auto r = match("https://nowhere.test/");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->empty());
}

// Unlike search, match shape errors are reported as OL-5050 with a "match shape: " prefix. An
// object where a list is expected mentions "a sequence", and an entry without an id names
// "entry_id".
TEST_F(VaultClientTest, MatchShapeFailuresAreOL5050) {
  gate.set_route("/gate", {{"result", boost::json::object()}});
  auto r = match("https://api.github.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5050");
  EXPECT_TRUE(r.error().detail.starts_with("match shape: ")) << r.error().detail;
  EXPECT_NE(r.error().detail.find("a sequence"), std::string::npos) << r.error().detail;

  gate.set_route("/gate", {{"result", boost::json::array({json{{"title", "no id"}}})}});
  r = match("https://api.github.com/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5050");
  EXPECT_TRUE(r.error().detail.starts_with("match shape: ")) << r.error().detail;
  EXPECT_NE(r.error().detail.find("entry_id"), std::string::npos) << r.error().detail;
}

// The gate hands out e1's token still sealed, so its value differs from the plaintext and only
// decrypt with the matching label recovers it. A label mismatch in either direction gives OL_0003
// wrapped in OL-5036, while the hex-sealed bytes give OL_0006.
TEST_F(VaultClientTest, TierTwoValuesFromTheGateOpenLocally) {
  auto r = search("GitHub");
  ASSERT_TRUE(r) << r.error().display();
  const Entry& e = std::get<SearchList>(*r).entries.at(0);
  const Field& token = field(e, "token");
  EXPECT_EQ(token.tier, 2);
  EXPECT_NE(token.value, "ghp_s3cret");

  auto plain = decrypt(token.label, token.value);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(plain->view(), "ghp_s3cret");

  // Sealed for another label: another key.
  auto wrong = decrypt("wrong", field(e, "wrong").value);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "OL-5036: decrypt wrong: " + errors::OL_0003.debug());
  // The same value offered under another label fails the same way.
  wrong = decrypt("user", token.value);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "OL-5036: decrypt user: " + errors::OL_0003.debug());

  auto bytes = decrypt("bytes", field(e, "bytes").value);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "OL-5036: decrypt bytes: " + errors::OL_0006.debug());
}

// The pool is shut down before the client uses it, so the submitted job is dropped unrun. That
// must surface as an OL-5050 "gate task: " failure, with no request reaching the gate.
TEST_F(VaultClientTest, AJobDroppedUnrunIsAGateTaskFailure) {
  BlockingPool closed(1);
  closed.shutdown();
  GateClient stopped(closed, test::gate_client_settings(gate), test::roomy_exchange());
  auto r = run(stopped.search("GitHub"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5050");
  EXPECT_TRUE(r.error().detail.starts_with("gate task: ")) << r.error().detail;
  EXPECT_TRUE(gate.requests().empty());
}

// The primary stays silent for 1.5 s while the caller gives up after 200 ms through the ||
// operator, and index 1 is the timer's branch. The abandoned task must still fail over after the
// caller has left. Stderr is restored only after the replica sees its request, so the failover
// notice is captured.
TEST(VaultClientAbandoned, ACallerThatGivesUpLeavesTheTaskRunningToItsEnd) {
  Runtime rt(2);
  test::TestGate primary;
  test::TestGate replica;
  // The primary keeps the caller waiting, then hangs up: the task fails over.
  primary.set_route("/gate", {{"silence", 1.5}});
  GateClient client(rt.blocking_pool(), test::gate_client_settings(primary, &replica), test::roomy_exchange());

  test::StderrCapture err;
  auto outcome = rt.block_on([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer give_up(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    auto v = co_await (client.search("GitHub") || give_up.async_wait(asio::use_awaitable));
    co_return static_cast<int>(v.index());
  }());
  EXPECT_EQ(outcome, 1);  // the caller stopped waiting first
  EXPECT_TRUE(replica.requests().empty());

  // The task goes on: the primary fails, the notice is written, the replica is called with the same token.
  ASSERT_TRUE(replica.wait_for_requests(1));
  err.restore();
  EXPECT_EQ(err.text(), "gate: primary unreachable, trying replica\n");
  auto p = primary.requests();
  auto q = replica.requests();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["cred"], q[0]["cred"]);
}

}  // namespace
}  // namespace ostrelan
