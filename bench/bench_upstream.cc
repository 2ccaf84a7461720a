// The upstream client over one pooled loopback TLS 1.3 connection: requests
// per second with a small answer, and the throughput of a streamed body. The
// server runs in the same process, so its work is counted too.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/verb.hpp>

#include "ca/ca_state.h"
#include "runtime/runtime.h"
#include "tls_test_server.h"
#include "upstream/upstream_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ostrelan::test::TlsTestServer;

// 1 << 20 is 1,048,576 bytes, the body of "/large".
constexpr std::size_t kLargeBody = 1 << 20;

// Answers request after request on one connection until a read or a write fails; the two replies
// are built once and shared by every connection, "/large" getting the megabyte and any other
// target "ok".
asio::awaitable<void> serve(TlsTestServer::Stream& s, int) {
  static const std::string small = ostrelan::test::plain_response("ok");
  static const std::string large = ostrelan::test::plain_response(std::string(kLargeBody, 'x'));
  beast::flat_buffer buffer;
  while (auto req = co_await ostrelan::test::read_request(s, buffer)) {
    if (!co_await ostrelan::test::write_raw(s, req->target() == "/large" ? large : small)) co_return;
  }
}

struct Bench {
  Bench() {
    std::string dir = std::filesystem::temp_directory_path() / "ostrelan-bench-upstream-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure, and on each later failure, the constructor
    // returns with client left null, which run() reports as a skipped benchmark.
    if (::mkdtemp(dir.data()) == nullptr) return;
    auto ca = ostrelan::load_or_create_ca(dir);
    // The upstream context trusts only the new CA's certificate, so the loopback server's leaf
    // must come from that CA.
    auto tls = ostrelan::make_upstream_tls_context(ostrelan::RootSources{{std::filesystem::path(dir) / "ca-cert.pem"}, {}});
    std::error_code ec;
    // The scratch directory is removed right after both loads, whether or not they succeeded.
    std::filesystem::remove_all(dir, ec);
    if (!ca || !tls) return;
    auto leaf = ostrelan::mint_leaf_cert(**ca, "127.0.0.1");
    if (!leaf) return;
    server = std::make_unique<TlsTestServer>(**leaf, serve);
    client = std::make_unique<ostrelan::UpstreamClient>(
        rt.executor(), *tls, ostrelan::GuardedResolver(rt.blocking_pool(), false));
  }

  // One request, its body read to the end; the number of body bytes, or -1.
  long fetch(const char* target) {
    // The lambda captures nothing, so the coroutine keeps its own copies of its arguments rather
    // than captures of a temporary lambda.
    auto task = [](ostrelan::UpstreamClient& c, std::uint16_t port, const char* target) -> asio::awaitable<long> {
      ostrelan::UpstreamRequest req;
      req.head.method(http::verb::get);
      req.head.target(target);
      req.head.version(11);
      req.host = "127.0.0.1";
      req.port = port;
      auto pending = c.request(std::move(req));
      auto res = co_await std::move(pending);
      if (!res) co_return -1;
      long n = 0;
      for (;;) {
        // A null frame is a failure and an empty frame ends the body; n sums the sizes of the
        // rest.
        auto frame = co_await res->body->next_frame();
        if (!frame) co_return -1;
        if (frame->empty()) co_return n;
        n += static_cast<long>(frame->size());
      }
    };
    // Runs on the strand over the runtime's two threads while the benchmark thread blocks on the
    // future.
    return asio::co_spawn(strand, task(*client, server->port(), target), asio::use_future).get();
  }

  // Declared first so it is destroyed last, after the client and server that use its executor.
  ostrelan::Runtime rt{2};
  asio::any_io_executor strand = asio::make_strand(rt.executor());
  std::unique_ptr<TlsTestServer> server;
  std::unique_ptr<ostrelan::UpstreamClient> client;
};

Bench& bench() {
  static Bench b;
  return b;
}

void run(benchmark::State& state, const char* target) {
  auto& b = bench();
  if (!b.client) {
    state.SkipWithError("cannot set up the loopback server");
    return;
  }
  long bytes = 0;
  for (auto _ : state) {
    const long n = b.fetch(target);
    if (n < 0) {
      state.SkipWithError("request failed");
      return;
    }
    bytes += n;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  // Accepted connections over the whole run: one means every request reused the pooled connection.
  state.counters["connections"] = b.server->accepted();
}

void BM_PooledSmallRequest(benchmark::State& state) { run(state, "/small"); }
void BM_PooledStreamedMegabyte(benchmark::State& state) { run(state, "/large"); }

BENCHMARK(BM_PooledSmallRequest)->UseRealTime();
BENCHMARK(BM_PooledStreamedMegabyte)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
