// Two agents share the pool. Whatever an upstream sends beyond its answer to
// the first (a second, unasked-for response; a closing alert), wherever those
// bytes wait on the proxy's side (the connection's read buffer, decrypted
// inside TLS, a record read ahead but not yet decrypted), the second agent's
// request must get its own answer, on a connection with nothing left in it.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "ca/ca_state.h"
#include "http/beast_parser.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "tls_test_server.h"
#include "upstream/upstream_client.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using test::TlsTestServer;
using Stream = TlsTestServer::Stream;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

const std::string kUnasked = test::plain_response("unasked for");

// How the answer to agent A's request leaves the server: each write makes its
// own records, and all of them (with the closing alert, if any) reach the
// client together, since the server's socket is corked while they are written.
struct LeftoverCase {
  const char* name;
  std::vector<std::string> writes;
  bool close_notify = false;
  bool reusable = false;  // nothing follows the answer: the connection serves B too
  friend void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }
};

struct Seen {
  int connection;
  std::string target;
  std::string authorization;
};

class UpstreamLeftoverTest : public ::testing::TestWithParam<LeftoverCase> {
 protected:
  void SetUp() override {
    auto ca = load_or_create_ca(ca_dir_.path());
    ASSERT_TRUE(ca) << ca.error().display();
    auto leaf = mint_leaf_cert(**ca, "127.0.0.1");
    ASSERT_TRUE(leaf);
    leaf_ = *leaf;
    auto tls = make_upstream_tls_context(RootSources{{ca_dir_ / "ca-cert.pem"}, {}});
    ASSERT_TRUE(tls);
    client_ = std::make_unique<UpstreamClient>(rt_.executor(), *tls, GuardedResolver(rt_.blocking_pool(), true));
  }

  // /a is answered as the case says; any other request with its target and
  // credential, so that an answer shows whose request it is.
  TlsTestServer::Handler serve(const LeftoverCase& c) {
    return [this, &c](Stream& s, int index) -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      while (auto req = co_await test::read_request(s, buffer)) {
        const std::string target(req->target());
        const std::string authorization((*req)[http::field::authorization]);
        {
          std::lock_guard lock(mutex_);
          seen_.push_back({index, target, authorization});
        }
        if (target != "/a") {
          if (!co_await test::write_raw(s, test::plain_response("for " + target + " " + authorization))) co_return;
          continue;
        }
        test::cork(s, true);
        for (const auto& w : c.writes) {
          if (!co_await test::write_raw(s, w)) co_return;
        }
        if (c.close_notify) {
          // Taken as received, the shutdown sends the alert and waits for nothing.
          SSL* ssl = s.native_handle();
          SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
          co_await s.async_shutdown(kTuple);
        }
        test::cork(s, false);
        if (c.close_notify) {
          // The socket stays open until the client sends or closes.
          co_await s.next_layer().async_wait(asio::ip::tcp::socket::wait_read, kTuple);
          co_return;
        }
      }
    };
  }

  // One agent's request on a task of its own, read to its end: "status body" or the error.
  std::string fetch(const std::string& target, const std::string& credential, std::uint16_t port) {
    auto task = [&]() -> asio::awaitable<std::string> {
      UpstreamRequest req;
      req.head.method(http::verb::get);
      req.head.target(target);
      req.head.version(11);
      req.head.set(http::field::authorization, credential);
      req.host = "127.0.0.1";
      req.port = port;
      auto pending = client_->request(std::move(req));
      auto res = co_await std::move(pending);
      if (!res) co_return res.error().display();
      std::string out = std::to_string(res->head.result_int()) + " ";
      for (;;) {
        auto frame = co_await res->body->next_frame();
        if (!frame) co_return "body error: " + frame.error().display();
        if (frame->empty()) break;
        out.append(reinterpret_cast<const char*>(frame->data()), frame->size());
      }
      co_return out;
    };
    auto done = asio::co_spawn(asio::make_strand(rt_.executor()), task(), asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "agent task did not finish\n");
      std::abort();
    }
    return done.get();
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  test::TempDir ca_dir_;
  CertifiedKeyHandle leaf_;
  Runtime rt_{2};
  std::unique_ptr<UpstreamClient> client_;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_P(UpstreamLeftoverTest, TheSecondAgentGetsItsOwnAnswer) {
  const auto& c = GetParam();
  TlsTestServer server(*leaf_, serve(c));
  const std::string answer_a = c.writes.front().substr(0, c.writes.front().find("HTTP/1.1", 1));
  const std::string body_a = answer_a.substr(answer_a.find("\r\n\r\n") + 4);

  EXPECT_EQ(fetch("/a", "Bearer secret-A", server.port()), "200 " + body_a);
  EXPECT_EQ(client_->idle_connections(), c.reusable ? 1u : 0u);
  const std::string b = fetch("/b", "Bearer secret-B", server.port());
  EXPECT_EQ(b, "200 for /b Bearer secret-B");
  EXPECT_EQ(b.find("unasked"), std::string::npos);

  const auto requests = seen();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/b");
  EXPECT_EQ(requests[1].authorization, "Bearer secret-B");
  EXPECT_EQ(requests[1].connection, c.reusable ? 0 : 1);
  EXPECT_EQ(server.accepted(), c.reusable ? 1 : 2);
}

// The first read's room (kTlsReadRoom) is what a full answer fills: its last
// byte then lies inside the second of its records, and the read stops there.
const std::string kSmall = test::plain_response("answer for A");
const std::string kFull = test::response_of_size(kTlsReadRoom, 'a');

INSTANTIATE_TEST_SUITE_P(
    Places, UpstreamLeftoverTest,
    ::testing::Values(
        LeftoverCase{"InTheReadBuffer", {kSmall + kUnasked}},
        LeftoverCase{"DecryptedInsideTlsInTheAnswersLastRecord", {kFull + kUnasked}},
        LeftoverCase{"InARecordReadAheadButNotDecrypted", {kFull, kUnasked}},
        LeftoverCase{"CloseNotifyTakenWithTheAnswer", {kSmall}, true},
        LeftoverCase{"CloseNotifyReadAheadBehindAFullRead", {kFull}, true},
        LeftoverCase{"NothingBehindAFullRead", {kFull}, false, true},
        LeftoverCase{"NothingBehindASmallAnswer", {kSmall}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrelan
