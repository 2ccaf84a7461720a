// The agent-side TLS 1.3 handshake alone, in memory: what the proxy's side of
// one handshake costs (the client's work is not timed), for the server as the
// tunnel sets it up against a bare OpenSSL server that holds the same leaf in
// its own context, the least a TLS 1.3 server handshake with this certificate
// can cost here.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>

#include "ca/ca_state.h"
#include "scratch_ca.h"
#include "tunnel/agent_tls.h"

namespace {

using ostrelan::CertifiedKeyHandle;

CertifiedKeyHandle bench_leaf() {
  static const CertifiedKeyHandle leaf = []() -> CertifiedKeyHandle {
    const auto ca = ostrelan::bench::scratch_ca();
    if (!ca) return nullptr;
    auto minted = ostrelan::mint_leaf_cert(*ca, "bench.example");
    return minted ? *minted : nullptr;
  }();
  return leaf;
}

// What an agent offers: TLS 1.3, OpenSSL's default groups (X25519 first),
// ALPN http/1.1. It does not verify: that is the agent's cost, not ours.
SSL_CTX* client_context() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

// The least a server can do with the same leaf: everything in its context,
// TLS 1.3 only, no tickets, no ALPN callback.
SSL_CTX* bare_context(const ostrelan::CertifiedKey& leaf) {
  static SSL_CTX* const ctx = [&] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(c, 0);
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, leaf.chain[1].get());
    SSL_CTX_use_cert_and_key(c, leaf.leaf(), leaf.key.get(), chain, 1);
    sk_X509_free(chain);
    return c;
  }();
  return ctx;
}

using Clock = std::chrono::steady_clock;

// One handshake between a fresh client and `make_server()`; returns the
// server's share of the time, or a negative value when it failed.
template <class MakeServer>
double handshake(MakeServer make_server) {
  Clock::duration server_time{};
  auto timed = [&](auto&& f) {
    const auto start = Clock::now();
    auto r = f();
    server_time += Clock::now() - start;
    return r;
  };
  SSL* server = timed([&] { return make_server(); });
  SSL* client = SSL_new(client_context());
  SSL_set_connect_state(client);
  SSL_set_tlsext_host_name(client, "bench.example");
  BIO* to_server = BIO_new(BIO_s_mem());
  BIO* to_client = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(to_server, -1);
  BIO_set_mem_eof_return(to_client, -1);
  BIO_up_ref(to_server);
  BIO_up_ref(to_client);
  SSL_set_bio(client, to_client, to_server);
  timed([&] {
    SSL_set_bio(server, to_server, to_client);
    return 0;
  });
  bool client_done = false, server_done = false;
  for (int round = 0; round < 8 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = SSL_do_handshake(client);
      client_done = r == 1;
      if (r != 1 && SSL_get_error(client, r) != SSL_ERROR_WANT_READ) break;
    }
    if (!server_done) {
      const int r = timed([&] { return SSL_do_handshake(server); });
      server_done = r == 1;
      if (r != 1 && SSL_get_error(server, r) != SSL_ERROR_WANT_READ) break;
    }
  }
  SSL_free(client);
  timed([&] {
    SSL_free(server);
    return 0;
  });
  if (!client_done || !server_done) {
    ERR_print_errors_fp(stderr);
    return -1;
  }
  ERR_clear_error();
  return std::chrono::duration<double>(server_time).count();
}

template <class MakeServer>
void run(benchmark::State& state, MakeServer make_server) {
  if (!bench_leaf()) {
    state.SkipWithError("cannot mint a leaf");
    return;
  }
  for (auto _ : state) {
    const double t = handshake(make_server);
    if (t < 0) {
      state.SkipWithError("handshake failed");
      return;
    }
    state.SetIterationTime(t);
  }
}

// The tunnel's server: the shared agent context, the leaf presented per SSL.
void BM_AgentServerHandshake(benchmark::State& state) {
  run(state, [] {
    SSL* s = SSL_new(ostrelan::agent_tls_context().native_handle());
    if (!ostrelan::present_leaf(s, *bench_leaf())) std::abort();
    SSL_set_accept_state(s);
    return s;
  });
}
BENCHMARK(BM_AgentServerHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The floor: a bare server with the same leaf in its context.
void BM_BareServerHandshake(benchmark::State& state) {
  run(state, [] {
    SSL* s = SSL_new(bare_context(*bench_leaf()));
    SSL_set_accept_state(s);
    return s;
  });
}
BENCHMARK(BM_BareServerHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
