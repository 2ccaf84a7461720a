// The whole server in-process: the accept loop and CONNECT front end, the
// tunnel, request handling with injection from a vault double, and the real
// upstream client towards a loopback TLS server. Agents are real TLS clients.
// Limits are shortened through ServerLimits; nothing sleeps through a real one.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/beast_parser.h"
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
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Stream = test::TlsTestServer::Stream;
using namespace std::chrono_literals;

constexpr std::string_view kSecret = "stack-secret-d41e";

// Answers every search for "Echo" with one entry bound to 127.0.0.1; safe for
// any number of callers at once. Counts the calls it gets.
class SharedVault final : public VaultClient {
 public:
  asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view title) const override {
    ++calls;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (title != "Echo") co_return SearchResponse(SearchList{});
    co_return test::found({test::entry({"https://127.0.0.1/"}, {test::field("token", std::string(kSecret))})});
  }
  asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view) const override {
    ++calls;
    co_return std::vector<Entry>{};
  }
  asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view, std::string_view) const override {
    ++calls;
    co_return ProxyError{"OL-5036", "nothing is sealed here"};
  }
  mutable std::atomic<int> calls{0};
};

asio::awaitable<void> after(Stream& stream, std::chrono::milliseconds d) {
  asio::steady_timer timer(stream.get_executor(), d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// An answer of exactly the room of the upstream client's first read.
std::string full_read_answer() { return test::response_of_size(kTlsReadRoom, 'f'); }

// /steady: a chunked body of eight frames 100 ms apart; /stall: one frame,
// then nothing; /silent: no answer at all; /interim: informational heads
// without end; /endless-extension: a chunk-size line without end;
// /status/NNN: that status; /answer-and-more: a full read's answer and, in
// its last record, a second one nobody asked for, all delivered at once;
// anything else: the method, target, Authorization and body it received.
asio::awaitable<void> upstream(Stream& stream, int) {
  boost::beast::flat_buffer buffer;
  while (auto req = co_await test::read_request(stream, buffer)) {
    const std::string target(req->target());
    if (target.starts_with("/status/")) {
      if (!co_await test::write_raw(stream, "HTTP/1.1 " + target.substr(8) + " Odd\r\nContent-Length: 2\r\n\r\nok"))
        co_return;
      continue;
    }
    if (target == "/answer-and-more") {
      test::cork(stream, true);
      if (!co_await test::write_raw(stream, full_read_answer() + test::plain_response("unasked for"))) co_return;
      test::cork(stream, false);
      continue;
    }
    if (target == "/endless-extension") {
      // A chunk-size line that never ends, up to 64 MiB or until the proxy stops reading. The
      // first write, one record, brings the head and already more of the line than its limit: the
      // proxy's first read holds both, whenever the later writes come.
      std::string more = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;e=" + std::string(5 * 1024, 'x');
      for (std::size_t sent = 0; sent < (64u << 20) && co_await test::write_raw(stream, more); sent += more.size())
        more.assign(64 * 1024, 'x');
      co_return;
    }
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

// Every byte that reaches the upstream, request by request, and how many
// connections it was asked for. Each request (its head, and for a POST the
// five bytes "hello") is answered with "ok".
struct UpstreamRecord {
  std::mutex mutex;
  std::vector<std::string> requests;
  int connections = 0;

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
  int connected() {
    std::lock_guard lock(mutex);
    return connections;
  }
};

test::TlsTestServer::Handler recording(std::shared_ptr<UpstreamRecord> record) {
  return [record](Stream& stream, int) -> asio::awaitable<void> {
    {
      std::lock_guard lock(record->mutex);
      ++record->connections;
    }
    std::string pending;
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      pending.append(buf, n);
      for (;;) {
        const auto head_end = pending.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        const std::size_t size = head_end + 4 + (pending.starts_with("POST ") ? 5 : 0);
        if (pending.size() < size) break;
        {
          std::lock_guard lock(record->mutex);
          record->requests.push_back(pending.substr(0, size));
        }
        pending.erase(0, size);
        if (!co_await test::write_raw(stream, test::plain_response("ok"))) co_return;
      }
    }
  };
}

struct RawAnswer {
  std::string bytes;    // everything the proxy sent inside the tunnel
  bool closed = false;  // the proxy closed the tunnel within the bound
};

// An agent that opens its own tunnel, sends `request` exactly as written and
// takes everything that comes back until the proxy closes the tunnel.
// `seen`, when given, is shown what has come back after each read.
RawAnswer raw_exchange(const test::InProcessProxy& proxy, std::string_view request,
                       const std::function<void(std::string_view)>& seen = {}) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy.port()));
  const std::string authority = "127.0.0.1:" + std::to_string(proxy.upstream_port());
  asio::write(socket, asio::buffer("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                   "\r\nProxy-Authorization: " + std::string(test::kProxyAuthorization) +
                                   "\r\n\r\n"));
  std::string reply;
  asio::read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n");
  RawAnswer answer;
  if (!reply.starts_with("HTTP/1.1 200 ")) {
    answer.bytes = "CONNECT refused: " + reply;
    return answer;
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(proxy.ca_file());
  ssl::stream<tcp::socket> tls(std::move(socket), ctx);
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  tls.handshake(ssl::stream_base::client);
  asio::write(tls, asio::buffer(request));

  // A watchdog cuts the socket when the proxy keeps the tunnel open.
  std::promise<void> finished;
  auto done = finished.get_future();
  std::atomic<bool> cut{false};
  std::thread watchdog([&, fd = tls.next_layer().native_handle()] {
    if (done.wait_for(5s) == std::future_status::timeout) {
      cut = true;
      ::shutdown(fd, SHUT_RDWR);
    }
  });
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) {
    answer.bytes.append(buf, tls.read_some(asio::buffer(buf), ec));
    if (seen) seen(answer.bytes);
  }
  finished.set_value();
  watchdog.join();
  answer.closed = !cut;
  return answer;
}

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

// Beast frames a body by "5, 5", by two equal lines, and by "005" alike; an
// upstream that reads them otherwise would frame it otherwise. So the upstream
// gets the one length the body was framed by, and the Host as the agent sent it.
TEST_F(ProxyStack, TheUpstreamGetsOnlyTheLengthTheBodyWasFramedBy) {
  auto record = std::make_shared<UpstreamRecord>();
  const test::InProcessProxy proxy(ServerLimits{}, recording(record), std::make_shared<SharedVault>(), 4);
  const std::string host = "127.0.0.1:" + std::to_string(proxy.upstream_port());
  const std::string head = "POST /cl HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  const std::string lengths[] = {
      "Content-Length: 5, 5\r\n",
      "Content-Length: 5\r\nContent-Length: 5\r\n",
      "Content-Length: 005\r\n",
      "Content-Length:5 \r\n",
  };
  for (const auto& length : lengths) {
    SCOPED_TRACE(length);
    const auto answer = raw_exchange(proxy, head + length + "\r\nhello");
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes;
    EXPECT_TRUE(answer.closed);
  }
  const std::string expected = "POST /cl HTTP/1.1\r\nHost: " + host + "\r\ncontent-length: 5\r\n\r\nhello";
  EXPECT_EQ(record->seen(), std::vector<std::string>(std::size(lengths), expected));
}

struct RefusalCase {
  const char* what;
  std::string head;  // after the request line, before the blank line
  const char* status;
};

// A Host the binding cannot check, or a transfer coding the proxy cannot
// honour, is answered and the tunnel closes before anything else happens:
// no vault call, nothing sent upstream, although the request names a
// credential.
TEST_F(ProxyStack, ARequestItCannotCheckIsRefusedBeforeTheVaultIsAsked) {
  auto record = std::make_shared<UpstreamRecord>();
  auto vault = std::make_shared<SharedVault>();
  const test::InProcessProxy proxy(ServerLimits{}, recording(record), vault, 4);
  const std::string ours = "127.0.0.1:" + std::to_string(proxy.upstream_port());
  const RefusalCase cases[] = {
      {"two Host lines, ours first", "Host: " + ours + "\r\nHost: evil.example\r\n", "400"},
      {"two identical Host lines", "Host: " + ours + "\r\nHost: " + ours + "\r\n", "400"},
      {"a Host list", "Host: " + ours + ", evil.example\r\n", "400"},
      {"a byte above 0x7f", "Host: 127.0.0.1\xc3\xa9:" + std::to_string(proxy.upstream_port()) + "\r\n", "400"},
      {"white space inside", "Host: 127.0.0.1 evil.example\r\n", "400"},
      {"a tab inside", "Host: 127.0.0.1\tevil.example\r\n", "400"},
      {"user information", "Host: evil.example@" + ours + "\r\n", "400"},
      {"a path", "Host: " + ours + "/evil\r\n", "400"},
      {"a query", "Host: 127.0.0.1?evil\r\n", "400"},
      {"a fragment", "Host: 127.0.0.1#evil\r\n", "400"},
      {"a port that is no number", "Host: 127.0.0.1:evil\r\n", "400"},
      {"an unclosed bracket", "Host: [::1\r\n", "400"},
      {"gzip then chunked", "Host: " + ours + "\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "501"},
      {"gzip, chunked", "Host: " + ours + "\r\nTransfer-Encoding: gzip, chunked\r\n", "501"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool coded = c.head.find("Transfer-Encoding") != std::string::npos;
    const auto answer = raw_exchange(proxy, "POST /r HTTP/1.1\r\n" + c.head +
                                                "Authorization: Bearer ostrelan://Echo/token\r\n" +
                                                (coded ? "\r\n5\r\nhello\r\n0\r\n\r\n"
                                                       : "Content-Length: 5\r\n\r\nhello"));
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 " + std::string(c.status) + " ")) << answer.bytes;
    EXPECT_NE(answer.bytes.find("\r\nconnection: close\r\n"), std::string::npos) << answer.bytes;
    EXPECT_EQ(answer.bytes.find("HTTP/1.1 ", 1), std::string::npos) << answer.bytes;
    EXPECT_TRUE(answer.closed);
    EXPECT_EQ(vault->calls.load(), 0);
    EXPECT_EQ(record->connected(), 0);
  }
  EXPECT_TRUE(record->seen().empty());
  // The same request with our Host goes through: the vault is asked, and the
  // upstream gets the credential.
  const auto passed = raw_exchange(proxy, "POST /r HTTP/1.1\r\nHost: " + ours +
                                              "\r\nAuthorization: Bearer ostrelan://Echo/token\r\n"
                                              "Connection: close\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_TRUE(passed.bytes.starts_with("HTTP/1.1 200 ")) << passed.bytes;
  EXPECT_EQ(vault->calls.load(), 1);
  const auto seen = record->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("\r\nAuthorization: Bearer " + std::string(kSecret) + "\r\n"), std::string::npos) << seen[0];
}

// Agents one after another on tunnels of their own, sharing the pool: the
// answer an upstream sent beyond the first agent's must never be taken for
// the second agent's.
TEST_F(ProxyStack, AnAnswerNobodyAskedForNeverReachesTheNextAgent) {
  const Stack stack(ServerLimits{});
  const std::string full = full_read_answer();
  const std::string full_body = full.substr(full.find("\r\n\r\n") + 4);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test::AgentPlan first;
    first.make = [](int, int) { return get("/answer-and-more"); };
    first.check = [&](int, int, const test::AgentResponseMsg& res) {
      return res.result_int() == 200 && res.body() == full_body;
    };
    const auto a = stack.run(first);
    EXPECT_EQ(a.correct, 1) << testing::PrintToString(a.failures);

    test::AgentPlan second;
    second.make = [](int, int) {
      auto req = get("/b");
      req.set(http::field::authorization, "Bearer ostrelan://Echo/token");
      return req;
    };
    second.check = [](int, int, const test::AgentResponseMsg& res) {
      return res.result_int() == 200 && res.body() == "GET /b\nauthorization: Bearer " + std::string(kSecret) + "\n";
    };
    const auto b = stack.run(second);
    EXPECT_EQ(b.correct, 1) << testing::PrintToString(b.failures);
  }
}

// A status outside 100-599 is no answer to relay: the agent gets the failed
// exchange's 502, and the tunnel goes on.
TEST_F(ProxyStack, AStatusOutsideTheRangeIsABadGateway) {
  const Stack stack(ServerLimits{});
  static constexpr const char* kStatuses[] = {"000", "099", "600", "999", "599"};
  test::AgentPlan plan;
  plan.requests = 5;
  plan.make = [](int, int r) { return get(std::string("/status/") + kStatuses[r]); };
  plan.check = [](int, int r, const test::AgentResponseMsg& res) {
    if (r == 4) return res.result_int() == 599 && res.body() == "ok";
    return res.result_int() == 502 && res.body() == "OL-5070: upstream connection failed\n";
  };
  const auto out = stack.run(plan);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.correct, 5) << testing::PrintToString(out.failures);
}

// An upstream's chunk-size line without end is a failed exchange: caught
// before the response head went out, the agent gets the 502, the log names
// the reason, and the tunnel goes on.
TEST_F(ProxyStack, AnUpstreamChunkLineWithoutEndIsABadGatewayAndTheTunnelGoesOn) {
  const Stack stack(ServerLimits{});
  test::AgentPlan plan;
  plan.requests = 2;
  plan.make = [](int, int r) { return get(r == 0 ? "/endless-extension" : "/after"); };
  plan.check = [](int, int r, const test::AgentResponseMsg& res) {
    if (r == 0) return res.result_int() == 502 && res.body() == "OL-5070: upstream connection failed\n";
    return res.result_int() == 200 && res.body().starts_with("GET /after\n");
  };
  const auto out = stack.run(plan);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.correct, 2) << testing::PrintToString(out.failures);
  EXPECT_TRUE(err_.wait_for("\nOL-5070: upstream https://127.0.0.1:" + std::to_string(stack.upstream_port()) +
                            "/endless-extension: client error (SendRequest): error reading a body from connection: "
                            "chunk-size line too long\n"))
      << err_.text();
}

// The same failure once the response head has gone out: the agent has the
// head and the first chunk, the tunnel closes, and the tunnel's line names the
// upstream's URL as the line before the head does. The upstream sends the bad
// line only after the agent has the first chunk.
TEST_F(ProxyStack, AnUpstreamFailureAfterTheHeadIsLoggedWithTheUpstreamsUrl) {
  auto agent_has_chunk = std::make_shared<std::atomic<bool>>(false);
  auto late_break = [agent_has_chunk](Stream& stream, int) -> asio::awaitable<void> {
    boost::beast::flat_buffer buffer;
    if (!co_await test::read_request(stream, buffer)) co_return;
    if (!co_await test::write_raw(stream, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nchunk\r\n"))
      co_return;
    for (int i = 0; i < 1000 && !agent_has_chunk->load(); ++i) co_await after(stream, 10ms);
    if (!co_await test::write_raw(stream, "5;e=" + std::string(5 * 1024, 'x'))) co_return;
    co_await test::read_request(stream, buffer);  // until the proxy lets the connection go
  };
  const test::InProcessProxy proxy(ServerLimits{}, late_break, std::make_shared<SharedVault>(), 4);
  const std::string ours = "127.0.0.1:" + std::to_string(proxy.upstream_port());
  const auto answer = raw_exchange(proxy, "GET /late/break?q=1 HTTP/1.1\r\nHost: " + ours + "\r\n\r\n",
                                   [&](std::string_view bytes) {
                                     if (bytes.find("\r\n5\r\nchunk\r\n") != std::string_view::npos)
                                       agent_has_chunk->store(true);
                                   });
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << answer.bytes;
  EXPECT_NE(answer.bytes.find("\r\n5\r\nchunk\r\n"), std::string::npos) << answer.bytes;
  EXPECT_TRUE(answer.closed);
  EXPECT_TRUE(err_.wait_for("\nOL-5071: serve tunnel: OL-5070: upstream https://" + ours +
                            "/late/break: error reading a body from connection: chunk-size line too long\n"))
      << err_.text();
}

}  // namespace
}  // namespace ostrelan
