// Gate calls against the test gate on loopback (a Python Noise responder, so
// the gate's side bounds the rates): latency of one call, calls per second
// with many in flight, and the client's own CPU per call. Plus the purely
// local work of a call: minting a wire token and opening a tier-2 value.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include "runtime/runtime.h"
#include "support/gate_client_settings.h"
#include "support/test_gate.h"
#include "vault/field_decrypt.h"
#include "vault/gate_exchange.h"
#include "vault/vault_client.h"
#include "vault/wire_token.h"

namespace {

using ostrelan::test::TestGate;

// One gate for the whole run, started on first use and stopped at exit.
TestGate& bench_gate() {
  static TestGate gate;
  static std::once_flag once;
  std::call_once(once, [] {
    gate.set_entries(boost::json::parse(
        R"([{"entry_id":"e1","title":"GitHub","data":{"urls":["https://api.github.com/"],
            "fields":[{"label":"token","seal":"ghp_0123456789","tier":2}]}}])"));
  });
  return gate;
}

ostrelan::ZeroizingString token_for(const TestGate& gate) {
  const auto l2 = gate.identity().l2();
  const auto agent = gate.identity().agent_id();
  auto t = ostrelan::mint_wire_token(gate.identity().vault_id(), std::span<const std::uint8_t, 8>(l2.data(), 8),
                                     std::span<const std::uint8_t, 16>(agent));
  return t ? std::move(*t) : ostrelan::ZeroizingString();
}

// vault_call on the benchmark threads: with one thread, the latency of a call
// (the CPU column is the client's own cost, as the exchange runs on the calling
// thread); with several, each its own caller, the calls per second in total.
void BM_VaultCall(benchmark::State& state) {
  auto& gate = bench_gate();
  for (auto _ : state) {
    auto token = token_for(gate);
    auto r = ostrelan::vault_call("system.ping", token.view(), nullptr, gate.gate_url(), gate.public_key());
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VaultCall)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->Threads(4)->Threads(16);

// The peer for the call's client CPU, measured in the same run against the
// same gate: a bare OpenSSL client making a full TLS handshake (no session
// resumed) over a fresh TCP connection, verified against the same CA, then
// closing. A gate call does this much and more (the request, the reply and
// the Noise handshake), so the ratio of the two CPU columns is its overhead.
void BM_PeerOpenSslFullHandshake(benchmark::State& state) {
  auto& gate = bench_gate();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), ostrelan::test::TestGate::trusted_ca_file().c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(gate.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("connect failed");
      break;
    }
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    const int ok = SSL_connect(ssl);
    SSL_free(ssl);
    ::close(fd);
    if (ok != 1) {
      state.SkipWithError("TLS handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerOpenSslFullHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole client path: search through GateClient, the blocking pool, the
// exchange and the reply shapes; `depth` searches in flight at once.
struct Batch {
  explicit Batch(const ostrelan::asio::any_io_executor& ex, int n)
      : remaining(n), all_done(ex, std::chrono::steady_clock::time_point::max()) {}
  std::atomic<int> remaining;
  std::atomic<int> failures{0};
  ostrelan::asio::steady_timer all_done;
};

ostrelan::asio::awaitable<void> search_once(const ostrelan::GateClient& client, std::shared_ptr<Batch> batch) {
  auto r = co_await client.search("GitHub");
  if (!r) ++batch->failures;
  if (--batch->remaining == 0) batch->all_done.cancel();
}

ostrelan::asio::awaitable<int> search_batch(const ostrelan::GateClient& client, int depth) {
  auto ex = co_await ostrelan::asio::this_coro::executor;
  auto batch = std::make_shared<Batch>(ex, depth);
  for (int i = 0; i < depth; ++i) ostrelan::asio::co_spawn(ex, search_once(client, batch), ostrelan::asio::detached);
  boost::system::error_code ec;
  co_await batch->all_done.async_wait(ostrelan::asio::redirect_error(ostrelan::asio::use_awaitable, ec));
  co_return batch->failures.load();
}

void BM_GateClientSearch(benchmark::State& state) {
  auto& gate = bench_gate();
  ostrelan::Runtime rt(2);
  ostrelan::GateClient client(rt.blocking_pool(), ostrelan::test::gate_client_settings(gate));
  const auto depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (rt.block_on(search_batch(client, depth)) != 0) {
      state.SkipWithError("a search failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_GateClientSearch)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The local parts of a call, without the network.
void BM_MintWireToken(benchmark::State& state) {
  std::array<std::uint8_t, 8> prefix{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, 16> agent{};
  for (auto _ : state) {
    auto t = ostrelan::mint_wire_token(0x0142a1b2c3d4e5f6ULL, prefix, agent);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_MintWireToken);

void BM_DecryptField(benchmark::State& state) {
  // "hunter2" sealed for the label "api_key" under l2 = b0 b1 ... bf.
  const std::array<std::uint8_t, 16> l2{0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                                        0xb8, 0xb9, 0xba, 0xbb, 0xbc, 0xbd, 0xbe, 0xbf};
  for (auto _ : state) {
    ostrelan::DecryptJob job;
    job.label = "api_key";
    job.ciphertext = "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=";
    job.l2 = ostrelan::SecretArray<16>(std::span<const std::uint8_t, 16>(l2));
    auto r = ostrelan::decrypt_field_task(std::move(job));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecryptField);

}  // namespace

BENCHMARK_MAIN();
