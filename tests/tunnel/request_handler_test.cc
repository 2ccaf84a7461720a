// The per-request handler against test doubles of injection and the
// upstream client: what is forwarded, what comes back, every failure answer.
#include "tunnel/request_handler.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace ostrelan {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A fixed credential lets the tests see the Authorization value reach the upstream head.
ProxyResult<void> write_credential(http::request_header<>& request) {
  request.set(http::field::authorization, "Bearer injected");
  return {};
}

// Records each call in mutable fields, because the RequestServices methods are const. Tests choose
// a path by setting inject_error, upstream_error or never_answer.
class FakeServices final : public RequestServices {
 public:
  asio::awaitable<ProxyResult<void>> inject(http::request_header<>& request, std::string_view connect_host,
                                            std::string_view match_url) const override {
    inject_calls.push_back(std::string(connect_host) + " " + std::string(match_url));
    if (inject_error) co_return *inject_error;
    co_return write_credential(request);
  }
  asio::awaitable<UpstreamResult> forward(UpstreamRequest request) const override {
    // The body's timers belong to the test's io_context: keep only what it says.
    if (request.body) body_length = request.body->exact_length();
    had_body = request.body != nullptr;
    request.body.reset();
    // Copied before request is moved into forwarded.
    const auto head_deadline = request.head_deadline;
    forwarded = std::move(request);
    if (never_answer) {
      // What the client does with an upstream that never answers: it gives
      // the exchange up when its head deadline passes.
      asio::steady_timer t(co_await asio::this_coro::executor, head_deadline);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // True only when the timer reached its deadline rather than being cancelled, so the test can
      // see that the handler let the client give up on its own.
      abandoned = !ec;
      co_return UpstreamError{std::string(kTimeoutKind), "response header timeout"};
    }
    if (upstream_error) co_return *upstream_error;
    // The answer carries fields the handler must not pass on: three Set-Cookie lines, Connection
    // naming X-Up-Private, and Transfer-Encoding next to a Content-Length of 2 for the body "{}".
    UpstreamResponse r;
    r.head.result(http::status::created);
    r.head.set(http::field::content_type, "application/json");
    r.head.insert(http::field::set_cookie, "a=1");
    r.head.insert(http::field::set_cookie, "b=2");
    r.head.insert(http::field::set_cookie, "c=3");
    r.head.set(http::field::connection, "X-Up-Private");
    r.head.set("X-Up-Private", "1");
    r.head.set(http::field::transfer_encoding, "chunked");
    r.head.set(http::field::content_length, "2");
    r.body = std::make_unique<MemoryBody>("{}");
    co_return r;
  }
  const ServerLimits& limits() const override { return limits_; }
  // The handler's log lines are appended here, so a test can compare them all at once.
  void log(std::string_view line) const override { lines += line; }

  ServerLimits limits_;
  std::optional<ProxyError> inject_error;
  std::optional<UpstreamError> upstream_error;
  bool never_answer = false;
  mutable bool abandoned = false;
  mutable std::vector<std::string> inject_calls;
  mutable std::optional<UpstreamRequest> forwarded;
  mutable bool had_body = false;
  mutable std::optional<std::uint64_t> body_length;
  mutable std::string lines;
};

struct Answer {
  unsigned status = 0;
  http::response_header<> head;
  std::string body;
};

// Each call uses a new io_context. The request body is a MemoryBody of body, which is empty when
// none is given. The answer's body is drained until an error or an empty frame, within 10 s.
Answer run(FakeServices& services, http::request_header<> head, std::string_view authority,
           std::string body = {}) {
  asio::io_context io;
  Answer answer;
  auto task = [](FakeServices& s, http::request_header<> h, std::string a, std::string b,
                 Answer& out) -> asio::awaitable<void> {
    AgentRequest req{std::move(h), std::make_unique<MemoryBody>(std::move(b))};
    auto res = co_await handle_request(std::move(req), s, a);
    out.status = res.head.result_int();
    for (;;) {
      auto f = co_await res.body->next_frame();
      if (!f || f->empty()) break;
      out.body.append(reinterpret_cast<const char*>(f->data()), f->size());
    }
    out.head = std::move(res.head);
  };
  asio::co_spawn(io, task(services, std::move(head), std::string(authority), std::move(body), answer),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  io.run_for(10s);
  return answer;
}

// Builds a GET HTTP/1.1 head with a Host field, which is left out when host is null.
http::request_header<> get(std::string_view target, const char* host = "api.example") {
  http::request_header<> h;
  h.method(http::verb::get);
  h.target(target);
  h.version(11);
  if (host) h.set(http::field::host, host);
  return h;
}

TEST(HandleRequest, ForwardsToTheTunnelAuthorityWithTheCredentialAndCleanHeaders) {
  FakeServices s;
  // Host differs from the tunnel authority "api.example" in case and port, yet the request still
  // goes through.
  auto head = get("/chat/items?x=1", "API.Example:9999");
  head.set(http::field::connection, "X-Private, keep-alive");
  head.set("X-Private", "secret-ish");
  head.set(http::field::keep_alive, "timeout=5");
  head.set(http::field::proxy_authorization, "Basic abc");
  head.set(http::field::te, "trailers");
  auto a = run(s, head, "api.example");

  // The match URL is https, then the authority, then the path without its query.
  ASSERT_EQ(s.inject_calls, (std::vector<std::string>{"api.example https://api.example/chat/items"}));
  ASSERT_TRUE(s.forwarded);
  const auto& up = *s.forwarded;
  EXPECT_EQ(up.host, "api.example");
  EXPECT_EQ(up.port, 443);
  EXPECT_EQ(up.head.target(), "/chat/items?x=1");
  EXPECT_EQ(up.head[http::field::host], "API.Example:9999");  // forwarded as sent
  EXPECT_EQ(up.head[http::field::authorization], "Bearer injected");
  for (auto gone : {"Connection", "X-Private", "Keep-Alive", "Proxy-Authorization", "TE"})
    EXPECT_EQ(up.head.count(gone), 0u) << gone;
  EXPECT_FALSE(s.had_body);  // an empty request body is sent as none

  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "{}");
  // All three Set-Cookie lines from upstream are gone.
  EXPECT_EQ(a.head.count(http::field::set_cookie), 0u);
  EXPECT_EQ(a.head.count("X-Up-Private"), 0u);
  EXPECT_EQ(a.head.count(http::field::connection), 0u);
  EXPECT_EQ(a.head.count(http::field::transfer_encoding), 0u);
  // Upstream's Content-Length is kept while its Transfer-Encoding is removed.
  EXPECT_EQ(a.head[http::field::content_length], "2");
  EXPECT_EQ(a.head[http::field::content_type], "application/json");
  EXPECT_EQ(s.lines, "");
}

TEST(HandleRequest, UsesThePortAndBracketsOfTheAuthority) {
  FakeServices s;
  // There is no Host field. The connect host loses its brackets, while the match URL keeps the
  // brackets and the port.
  run(s, get("/v1", nullptr), "[2001:db8::5]:8443");
  ASSERT_TRUE(s.forwarded);
  EXPECT_EQ(s.forwarded->host, "2001:db8::5");
  EXPECT_EQ(s.forwarded->port, 8443);
  EXPECT_EQ(s.inject_calls.at(0), "2001:db8::5 https://[2001:db8::5]:8443/v1");
}

TEST(HandleRequest, AStreamingRequestBodyGoesUpstreamBehindItsDeadlines) {
  FakeServices s;
  auto head = get("/upload");
  head.method(http::verb::post);
  // "payload" is 7 bytes, so the upstream body must report an exact length of 7.
  run(s, head, "api.example", "payload");
  ASSERT_TRUE(s.had_body);
  EXPECT_EQ(s.body_length, 7u);
}

TEST(HandleRequest, AHostOfAnotherServerIsRefused) {
  FakeServices s;
  // The tab in Host is written as \x09 in the log. The agent gets only the generic text.
  auto a = run(s, get("/x", "evil\texample"), "api.example:8443");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "OL-5070: request Host does not match CONNECT target\n");
  EXPECT_EQ(a.head[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(s.lines, "OL-5070: request Host evil\\x09example does not match CONNECT target api.example:8443\n");
  EXPECT_TRUE(s.inject_calls.empty());
  EXPECT_FALSE(s.forwarded);
}

TEST(HandleRequest, AnInjectionFailureIsEscapedInTheLogAndTheAnswer) {
  FakeServices s;
  // The tab in the error is escaped both in the answer and in the log. The log's URL leaves out
  // the query "q=secret".
  s.inject_error = ProxyError{"OL-5037", "entry\tbound elsewhere"};
  auto a = run(s, get("/p?q=secret"), "api.example");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "OL-5037: entry\\x09bound elsewhere\n");
  EXPECT_EQ(s.lines, "OL-5037: entry\\x09bound elsewhere: injection failed for https://api.example/p\n");
  EXPECT_FALSE(s.forwarded);
}

TEST(HandleRequest, AnUpstreamUrlThatDoesNotParseIsRefusedSilently) {
  FakeServices s;
  // '<' does not parse as a URI character. The agent gets the parse error and nothing is logged.
  auto a = run(s, get("/a<b"), "api.example");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "bad upstream uri: invalid uri character\n");
  EXPECT_EQ(s.lines, "");
  EXPECT_FALSE(s.forwarded);
}

TEST(HandleRequest, AClientFailureIsLoggedButNotShownToTheAgent) {
  FakeServices s;
  // The CR LF at the end of the client error is escaped in the log. The agent sees only a generic
  // message.
  s.upstream_error = UpstreamError{"Connect", "tcp connect error: Connection refused\r\n"};
  auto a = run(s, get("/p?q=1"), "api.example");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "OL-5070: upstream connection failed\n");
  EXPECT_EQ(s.lines,
            "OL-5070: upstream https://api.example/p: client error (Connect): tcp connect error: Connection "
            "refused\\x0d\\x0a\n");
}

TEST(HandleRequest, NoResponseHeadWithinTheLimitIsAGatewayTimeout) {
  FakeServices s;
  s.never_answer = true;
  // The fake waits until the head deadline it was handed, 100 ms from now, and then reports a
  // timeout.
  s.limits_.upstream_response_head = 100ms;
  auto a = run(s, get("/slow"), "api.example");
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.body, "OL-5070: upstream timed out\n");
  EXPECT_EQ(s.lines, "OL-5070: upstream https://api.example/slow: response header timeout\n");
  EXPECT_TRUE(s.abandoned);
}

// The client is handed the same deadline and ends the exchange itself when it
// passes; its timeout is the same 504, whichever of the two is seen first.
TEST(HandleRequest, TheClientsOwnHeadTimeoutIsAGatewayTimeout) {
  FakeServices s;
  s.limits_.upstream_response_head = 10s;
  // The fake reports the timeout at once, so the 504 must come from the client's error, not from a
  // timer of the handler.
  s.upstream_error = UpstreamError{std::string(kTimeoutKind), "response header timeout"};
  const auto before = std::chrono::steady_clock::now();
  auto a = run(s, get("/slow"), "api.example");
  EXPECT_EQ(a.status, 504);
  EXPECT_EQ(a.body, "OL-5070: upstream timed out\n");
  EXPECT_EQ(s.lines, "OL-5070: upstream https://api.example/slow: response header timeout\n");
  ASSERT_TRUE(s.forwarded);
  // The deadline must be the 10 s limit added to a clock reading taken during the run, so it lies
  // between before+10s and now+10s.
  EXPECT_GE(s.forwarded->head_deadline, before + 10s);
  EXPECT_LE(s.forwarded->head_deadline, std::chrono::steady_clock::now() + 10s);
}

}  // namespace
}  // namespace ostrelan
