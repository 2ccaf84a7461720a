// The tunnel as a whole, for one agent and then a second one that shares the
// first one's upstream pool. Each agent's bytes, after a real TLS handshake
// over a socket pair, go into the HTTP/1.1 serving and request handling of the
// tunnel exactly as a granted CONNECT hands them over; requests are forwarded
// by the real upstream client (one for the process, so its pool and TLS
// sessions outlive inputs) to a scripted TLS upstream on loopback. The vault is
// a double with one entry bound to the upstream.
//
// Layout (separators are lines of their own):
//   agent A's bytes
//   --upstream--   reply 0, then --next-- reply 1 ... (see scripted_upstream.h)
//   --agent-b--    agent B's bytes, served after agent A's tunnel has ended
// Without --agent-b-- only agent A runs; without --upstream-- the upstream
// closes every connection without a reply.
//
// Each request the tunnel hands to its handler is tagged (A0, A1, ..., B0,
// ...) in a header the upstream sees, and a reply's "@@" becomes that tag.
// Whatever the bytes: each tunnel ends, with success or an OL-5071 error,
// without a wait on any limit; and what each agent receives is one
// well-framed HTTP/1.1 response per request it sent, in order, carrying no
// answer tag but its own request's (fuzz/response_stream.h), then at most the
// proxy's own refusal. A tag from another exchange is a byte that crossed
// from one exchange into another, through the pool or the framing. The
// upstream in turn checks what reaches it (ScriptedUpstream::violation).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>

#include "ca/ca_state.h"
#include "fuzz_support.h"
#include "response_stream.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "scripted_upstream.h"
#include "tunnel/request_handler.h"
#include "tunnel/server_state.h"
#include "tunnel/tunnel_server.h"
#include "tunnel_agent.h"
#include "upstream/network_guard.h"
#include "upstream/upstream_client.h"
#include "upstream/upstream_tls.h"
#include "vault/vault_client.h"

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its
// sized operator delete and warns; the frame is in fact freed by the matching
// aligned free inside Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace ostrelan;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A tunnel still open after this has hung: every wait inside is event-driven
// or far shorter (the limits below, met only when a reply's end is unclear).
constexpr auto kHang = 15s;

std::filesystem::path temp_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "ostrelan-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
  return dir;
}

class BoundVault final : public VaultClient {
 public:
  BoundVault() {
    entry_.entry_id = "e1";
    entry_.title = "Upstream";
    EntryData data;
    data.urls = {"https://127.0.0.1"};
    data.fields = {Field{"token", "secret-token", std::nullopt, 1}, Field{"key", "c2VhbGVk", std::nullopt, 2},
                   Field{"username", "user", std::nullopt, 1}, Field{"password", "pass", std::nullopt, 1}};
    entry_.data = std::move(data);
  }
  asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view query) const override {
    if (query == "Upstream") co_return SearchResponse(SearchList{{entry_}});
    co_return SearchResponse(SearchList{});
  }
  asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view) const override {
    co_return std::vector<Entry>{entry_};
  }
  asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view, std::string_view) const override {
    co_return ZeroizingString("opened-secret");
  }

 private:
  Entry entry_;
};

SSL_CTX* upstream_server_context(const CertifiedKey& leaf) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  FUZZ_CHECK(ctx != nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  FUZZ_CHECK(SSL_CTX_use_certificate(ctx, leaf.leaf()) == 1);
  for (std::size_t i = 1; i < leaf.chain.size(); ++i) {
    X509_up_ref(leaf.chain[i].get());
    SSL_CTX_add_extra_chain_cert(ctx, leaf.chain[i].get());
  }
  FUZZ_CHECK(SSL_CTX_use_PrivateKey(ctx, leaf.key.get()) == 1);
  // One ticket per connection: the client resumes the next one with it.
  SSL_CTX_set_num_tickets(ctx, 1);
  return ctx;
}

struct World {
  // One worker: the proxy, the agent and the upstream all run on it, so an
  // input never waits for another thread to be scheduled.
  World() : runtime(1) {
    // The agent and the upstream write with OpenSSL on plain descriptors.
    std::signal(SIGPIPE, SIG_IGN);
    const auto agent_ca_dir = temp_dir();
    const auto upstream_ca_dir = temp_dir();
    auto ca = load_or_create_ca(agent_ca_dir);
    auto upstream_ca = load_or_create_ca(upstream_ca_dir);
    FUZZ_CHECK(ca && upstream_ca);
    auto leaf = mint_leaf_cert(**upstream_ca, "127.0.0.1");
    FUZZ_CHECK(leaf.has_value());
    SSL_CTX* server_ctx = upstream_server_context(**leaf);
    upstream.emplace(runtime.executor(), server_ctx);
    SSL_CTX_free(server_ctx);
    auto tls = make_upstream_tls_context(RootSources{{upstream_ca_dir / "ca-cert.pem"}, {}});
    FUZZ_CHECK(tls.has_value());

    // Short, so that a reply whose end the upstream misjudged costs little;
    // long enough that no honest step here comes near them.
    ServerLimits limits;
    limits.tls_handshake = 1s;
    limits.request_head = 1s;
    limits.upstream_response_head = 1s;
    limits.body_idle = 1s;
    limits.body_absolute = 2s;
    limits.write_stall = 1s;

    auto s = std::make_shared<ServerState>();
    s->upstream_client =
        std::make_shared<UpstreamClient>(runtime.executor(), *tls, GuardedResolver(pool, true));
    s->allow_private = true;
    s->ca = *ca;
    s->vault = std::make_shared<BoundVault>();
    s->limits = limits;
    s->tunnel_slots = std::make_shared<AsyncSemaphore>(limits.tunnel_slots);
    s->pending_slots = std::make_shared<AsyncSemaphore>(limits.pending_slots);
    s->blocking_pool = &pool;
    state = std::move(s);

    agent_ctx = SSL_CTX_new(TLS_client_method());
    FUZZ_CHECK(agent_ctx != nullptr);
    SSL_CTX_set_min_proto_version(agent_ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(agent_ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(agent_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    // Everything is in memory now.
    std::filesystem::remove_all(agent_ca_dir);
    std::filesystem::remove_all(upstream_ca_dir);
  }

  // The blocking jobs' threads never retire within a run. One that retired as
  // the process exited (a -fork job lasts about the usual 10 s keep-alive) had
  // its OpenSSL thread state, which its exit handler frees, caught between its
  // thread slot and that free by the leak check at exit: a leak report
  // that was no leak.
  BlockingPool pool{512, std::chrono::hours(24)};
  Runtime runtime;
  std::optional<fuzz::ScriptedUpstream> upstream;
  std::shared_ptr<const ServerState> state;
  SSL_CTX* agent_ctx = nullptr;
};

World& world() {
  static World* w = new World();  // never destroyed: its threads run to the process's end
  return *w;
}

using Handled = std::vector<fuzz::SentRequest>;

// The server's own handling, after the request is tagged for the upstream
// and noted for the oracle. Runs on the tunnel's strand.
asio::awaitable<AgentResponse> tag_and_handle(std::shared_ptr<const ServerState> state,
                                              fuzz::ScriptedUpstream& upstream, std::shared_ptr<Handled> handled,
                                              char agent, AgentRequest request,
                                              std::shared_ptr<const std::string> authority) {
  fuzz::SentRequest sent;
  sent.head_request = request.head.method() == http::verb::head;
  sent.http10 = request.head.version() < 11;
  sent.tag = agent + std::to_string(handled->size());
  request.head.erase(fuzz::kRequestTagField);
  request.head.set(fuzz::kRequestTagField, sent.tag);
  upstream.expect(sent.tag, std::string(request.head.method_string()));
  handled->push_back(std::move(sent));
  co_return co_await handle_request(std::move(request), *state, *authority);
}

struct TunnelEnd {
  bool threw = false;
  bool ok = false;
  std::string code;
  std::string detail;
};

// One agent's tunnel, from the handshake to its end, with the oracle's checks.
void run_one(World& w, char agent, std::string_view bytes) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  auto handled = std::make_shared<Handled>();
  std::promise<TunnelEnd> ended;
  auto finished = ended.get_future();
  {
    auto strand = asio::make_strand(w.runtime.executor());
    asio::ip::tcp::socket socket(strand);
    socket.assign(asio::ip::tcp::v4(), fds[1]);
    TunnelSetup setup{&w.pool, w.state->ca, w.state->limits,
                      [state = w.state, &upstream = *w.upstream, handled, agent](
                          AgentRequest request, std::shared_ptr<const std::string> authority) {
                        return tag_and_handle(state, upstream, handled, agent, std::move(request),
                                              std::move(authority));
                      }};
    asio::co_spawn(strand, run_tunnel(std::move(socket), "", "127.0.0.1", w.upstream->port(), std::move(setup)),
                   [&ended](std::exception_ptr e, ProxyResult<void> r) {
                     TunnelEnd end;
                     end.threw = e != nullptr;
                     if (!e) {
                       end.ok = r.has_value();
                       if (!r) {
                         end.code = std::string(r.error().code);
                         end.detail = r.error().display();
                       }
                     }
                     ended.set_value(std::move(end));
                   });
  }

  // The agent runs on the proxy's worker too: every step of the input stays on one thread.
  const auto started = std::chrono::steady_clock::now();
  auto agent_strand = asio::make_strand(w.runtime.executor());
  auto agent_done = asio::co_spawn(
      agent_strand,
      fuzz::run_agent(asio::posix::stream_descriptor(agent_strand, fds[0]), w.agent_ctx, std::string(bytes)),
      asio::use_future);
  FUZZ_CHECK(agent_done.wait_for(kHang) == std::future_status::ready);
  const fuzz::AgentRun run = agent_done.get();
  // The proxy closed its side: its task is ending.
  FUZZ_CHECK(finished.wait_for(kHang) == std::future_status::ready);
  const TunnelEnd end = finished.get();
  // What the tunnel's task frees after its end is freed within this input.
  std::promise<void> settled;
  asio::post(w.runtime.executor(), [&settled] { settled.set_value(); });
  settled.get_future().wait();
  if (std::getenv("OSTRELAN_FUZZ_SLOW") != nullptr && std::chrono::steady_clock::now() - started > 500ms) {
    std::fprintf(stderr, "slow tunnel %c: %s\n", agent, end.ok ? "ok" : end.detail.c_str());
  }
  FUZZ_CHECK(!end.threw);
  FUZZ_CHECK(end.ok || end.code == "OL-5071");
  const auto verdict = fuzz::check_agent_stream(run.received, *handled, end.ok);
  if (!verdict.ok) {
    std::fprintf(stderr, "agent %c: %s (tunnel end: %s)\n", agent, verdict.why.c_str(),
                 end.ok ? "clean" : end.detail.c_str());
    FUZZ_CHECK(verdict.ok);
  }
}

std::vector<std::string> split(std::string_view script, std::string_view separator) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = script.find(separator);
    parts.emplace_back(script.substr(0, at));
    if (at == std::string_view::npos) return parts;
    script.remove_prefix(at + separator.size());
  }
}

}  // namespace

// Each input pays a TLS handshake or two, and OpenSSL allocates a great deal
// in one: with ASan recording five frames of each allocation's stack (not 30)
// and not filling new blocks, an input costs about a fifth less. A crash's
// own stack is whole; ASAN_OPTIONS overrides both for a closer look.
extern "C" const char* __asan_default_options() { return "malloc_context_size=5:max_malloc_fill_size=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view kUpstream = "\n--upstream--\n";
  constexpr std::string_view kAgentB = "\n--agent-b--\n";
  const auto b_at = input.find(kAgentB);
  const std::string_view front = input.substr(0, b_at);
  const auto up_at = front.find(kUpstream);
  const std::string_view agent_a = front.substr(0, up_at);
  std::vector<std::string> replies;
  if (up_at != std::string_view::npos) replies = split(front.substr(up_at + kUpstream.size()), "\n--next--\n");

  w.upstream->begin(std::move(replies));
  run_one(w, 'A', agent_a);
  if (b_at != std::string_view::npos) run_one(w, 'B', input.substr(b_at + kAgentB.size()));
  // Closes the upstream's side of every connection, pooled ones too: the next
  // input finds them closed and makes new ones.
  w.upstream->end();
  if (const auto violation = w.upstream->violation(); !violation.empty()) {
    std::fprintf(stderr, "upstream: %s\n", violation.c_str());
    FUZZ_CHECK(violation.empty());
  }
  return 0;
}
