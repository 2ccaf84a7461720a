// Many tunnels share one upstream client: tasks on strands of their own
// request, stream and abandon bodies at the same time against one server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>

#include "ca/ca_state.h"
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

constexpr int kTasks = 12;
constexpr int kRequestsPerTask = 20;

asio::awaitable<void> serve(TlsTestServer::Stream& s, int index) {
  beast::flat_buffer buffer;
  while (auto req = co_await test::read_request(s, buffer)) {
    // Echoes the body (or names the connection), and a long body for /long.
    std::string body = req->body().empty() ? "conn=" + std::to_string(index) : req->body();
    if (req->target() == "/long") body.assign(300'000, 'x');
    if (!co_await test::write_raw(s, test::plain_response(body))) co_return;
  }
}

// A small in-memory request body of unknown length.
class TextBody final : public BodyStream {
 public:
  explicit TextBody(std::string text) : text_(std::move(text)) {}
  asio::awaitable<ProxyResult<std::span<const std::byte>>> next_frame() override {
    if (done_) co_return std::span<const std::byte>{};
    done_ = true;
    co_return std::span<const std::byte>(reinterpret_cast<const std::byte*>(text_.data()), text_.size());
  }
  bool is_end_stream() const override { return done_; }
  std::optional<std::uint64_t> exact_length() const override { return std::nullopt; }

 private:
  std::string text_;
  bool done_ = false;
};

// One tunnel's worth of requests; the number of answers that were as expected.
asio::awaitable<int> tunnel(UpstreamClient& client, std::uint16_t port, int task) {
  int good = 0;
  for (int i = 0; i < kRequestsPerTask; ++i) {
    UpstreamRequest req;
    req.head.version(11);
    req.host = "127.0.0.1";
    req.port = port;
    const int kind = (task + i) % 3;
    std::string expect;
    if (kind == 0) {
      req.head.method(http::verb::get);
      req.head.target("/");
    } else if (kind == 1) {
      req.head.method(http::verb::post);
      req.head.target("/echo");
      expect = "task " + std::to_string(task) + " request " + std::to_string(i);
      req.body = std::make_unique<TextBody>(expect);
    } else {
      req.head.method(http::verb::get);
      req.head.target("/long");  // read one frame only, then released
    }
    auto pending = client.request(std::move(req));
    auto res = co_await std::move(pending);
    if (!res) continue;
    std::string body;
    for (;;) {
      auto frame = co_await res->body->next_frame();
      if (!frame || frame->empty()) break;
      body.append(reinterpret_cast<const char*>(frame->data()), frame->size());
      if (kind == 2) break;
    }
    if (kind == 0 && body.starts_with("conn=")) ++good;
    if (kind == 1 && body == expect) ++good;
    if (kind == 2 && !body.empty()) ++good;
  }
  co_return good;
}

TEST(UpstreamPool, ConcurrentTunnelsShareConnectionsSafely) {
  test::TempDir dir;
  auto ca = load_or_create_ca(dir.path());
  ASSERT_TRUE(ca);
  auto leaf = mint_leaf_cert(**ca, "127.0.0.1");
  ASSERT_TRUE(leaf);
  auto tls = make_upstream_tls_context(RootSources{{dir / "ca-cert.pem"}, {}});
  ASSERT_TRUE(tls);
  TlsTestServer server(**leaf, serve);
  Runtime rt(4);
  UpstreamClient client(rt.executor(), *tls, GuardedResolver(rt.blocking_pool(), false));

  std::vector<std::future<int>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(
        asio::co_spawn(asio::make_strand(rt.executor()), tunnel(client, server.port(), t), asio::use_future));
  }
  int good = 0;
  for (auto& t : tasks) {
    if (t.wait_for(120s) != std::future_status::ready) {
      std::fprintf(stderr, "a tunnel task did not finish\n");
      std::abort();
    }
    good += t.get();
  }
  EXPECT_EQ(good, kTasks * kRequestsPerTask);
  // Each task holds one connection at a time, and abandoned bodies close theirs.
  EXPECT_LE(client.idle_connections(), static_cast<std::size_t>(kTasks));
  EXPECT_LT(server.accepted(), kTasks * kRequestsPerTask);
}

}  // namespace
}  // namespace ostrelan
