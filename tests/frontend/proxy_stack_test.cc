// The whole server in-process: the accept loop and CONNECT front end, the
// tunnel, request handling with injection from a vault double, and the real
// upstream client towards a loopback TLS server. Agents are real TLS clients.
// Limits are shortened through ServerLimits; nothing sleeps through a real one.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "in_process_proxy.h"
#include "inject/fake_vault.h"
#include "support/stderr_capture.h"

// GCC 12 pairs Asio's coroutine-frame allocation with its sized operator
// delete and warns; Asio frees the frame with the matching function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Stream = test::TlsTestServer::Stream;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "stack-secret-d41e";

// Answers every search for "Echo" with one entry bound to 127.0.0.1; safe for
// any number of callers at once.
class SharedVault final : public VaultClient {
 public:
  asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view title) const override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (title != "Echo") co_return SearchResponse(SearchList{});
    co_return test::found({test::entry({"https://127.0.0.1/"}, {test::field("token", std::string(kSecret))})});
  }
  asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view) const override {
    co_return std::vector<Entry>{};
  }
  asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view, std::string_view) const override {
    co_return ProxyError{"OL-5036", "nothing is sealed here"};
  }
};

asio::awaitable<void> after(Stream& stream, std::chrono::milliseconds d) {
  asio::steady_timer timer(stream.get_executor(), d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// /steady: a chunked body of eight frames 100 ms apart; /stall: one frame,
// then nothing; /silent: no answer at all; /interim: informational heads
// without end; anything else: the method, target, Authorization and body it
// received.
asio::awaitable<void> upstream(Stream& stream, int) {
  boost::beast::flat_buffer buffer;
  while (auto req = co_await test::read_request(stream, buffer)) {
    const std::string target(req->target());
    if (target == "/silent") {
      co_await test::read_request(stream, buffer);  // until the proxy gives up on it
      co_return;
    }
    if (target == "/interim") {
      std::string heads;
      for (int i = 0; i < 1000; ++i) heads += "HTTP/1.1 100 Continue\r\n\r\n";
      while (co_await test::write_raw(stream, heads)) {
      }
      co_return;
    }
    if (target == "/steady" || target == "/stall") {
      if (!co_await test::write_raw(stream, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) co_return;
      for (int i = 0; i < (target == "/steady" ? 8 : 1); ++i) {
        if (!co_await test::write_raw(stream, "5\r\nchunk\r\n")) co_return;
        co_await after(stream, 100ms);
      }
      if (target == "/stall") {
        co_await test::read_request(stream, buffer);
        co_return;
      }
      if (!co_await test::write_raw(stream, "0\r\n\r\n")) co_return;
      continue;
    }
    const std::string text = std::string(req->method_string()) + " " + target +
                             "\nauthorization: " + std::string((*req)[http::field::authorization]) + "\n" +
                             req->body();
    if (!co_await test::write_raw(stream, test::plain_response(text))) co_return;
  }
}

// The server on four workers, towards `upstream` above, with the shared vault.
class Stack : public test::InProcessProxy {
 public:
  explicit Stack(const ServerLimits& limits)
      : InProcessProxy(limits, upstream, std::make_shared<SharedVault>(), 4) {}
};

test::AgentRequestMsg get(const std::string& target) { return {http::verb::get, target, 11}; }

class ProxyStack : public testing::Test {
 protected:
  test::StderrCapture err_;  // connection lines and failures
};

TEST_F(ProxyStack, TwoHundredAgentsWithReferencesAreEachAnsweredOnTheirOwnTunnel) {
  const Stack stack(ServerLimits{});
  test::AgentPlan plan;
  plan.agents = 200;
  plan.requests = 3;
  plan.limit = 120s;
  plan.make = [](int a, int r) {
    test::AgentRequestMsg req(http::verb::post, "/a" + std::to_string(a) + "/r" + std::to_string(r), 11);
    req.set(http::field::authorization, "Bearer ostrelan://Echo/token");
    req.body() = "agent " + std::to_string(a) + " request " + std::to_string(r);
    return req;
  };
  plan.check = [](int a, int r, const test::AgentResponseMsg& res) {
    const std::string n = std::to_string(a) + "/r" + std::to_string(r);
    return res.result_int() == 200 &&
           res.body() == "POST /a" + n + "\nauthorization: Bearer " + std::string(kSecret) + "\nagent " +
                             std::to_string(a) + " request " + std::to_string(r);
  };
  const auto out = stack.run(plan);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.correct, 600) << testing::PrintToString(out.failures);
}

TEST_F(ProxyStack, ABodyThatKeepsComingOutlivesTheIdleLimitAndAStalledOneEndsTheTunnel) {
  ServerLimits limits;
  limits.body_idle = 300ms;
  const Stack stack(limits);
  test::AgentPlan plan;
  plan.requests = 2;
  plan.make = [](int, int r) { return get(r == 0 ? "/steady" : "/stall"); };
  plan.check = [](int, int r, const test::AgentResponseMsg& res) {
    return r == 0 && res.body() == "chunkchunkchunkchunkchunkchunkchunkchunk";
  };
  const auto out = stack.run(plan);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.correct, 1) << testing::PrintToString(out.failures);
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_TRUE(out.failures[0].starts_with("agent 0: response 1: ")) << out.failures[0];
  EXPECT_TRUE(err_.wait_for(
      "\nOL-5071: serve tunnel: OL-5072: body made no progress within the idle timeout; tearing down the tunnel\n"))
      << err_.text();
}

// An upstream that sends nothing, or only informational heads without end,
// gets its 504 at the head limit, and the tunnel goes on.
TEST_F(ProxyStack, AnUpstreamThatNeverAnswersIsAGatewayTimeoutAndTheTunnelGoesOn) {
  ServerLimits limits;
  limits.upstream_response_head = 300ms;
  const Stack stack(limits);
  test::AgentPlan plan;
  plan.requests = 3;
  plan.make = [](int, int r) { return get(r == 0 ? "/silent" : r == 1 ? "/interim" : "/after"); };
  plan.check = [](int, int r, const test::AgentResponseMsg& res) {
    if (r < 2) return res.result_int() == 504 && res.body() == "OL-5070: upstream timed out\n";
    return res.result_int() == 200 && res.body().starts_with("GET /after\n");
  };
  const auto out = stack.run(plan);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.correct, 3) << testing::PrintToString(out.failures);
  EXPECT_TRUE(err_.wait_for("\nOL-5070: upstream https://127.0.0.1:" + std::to_string(stack.upstream_port()) +
                            "/silent: response header timeout\n"))
      << err_.text();
}

}  // namespace
}  // namespace ostrelan
