// The tunnel as a whole, for two agents at once that share one upstream
// client and its pool. Each agent's bytes, after a real TLS handshake over a
// socket pair, go into the HTTP/1.1 serving and request handling of the
// tunnel exactly as a granted CONNECT hands them over; requests are forwarded
// by the real upstream client (one for the process, so its pool and TLS
// sessions outlive inputs) to scripted TLS upstreams on two loopback hosts.
// The vault is a double with three entries, each bound to one host.
//
// Layout (separators are lines of their own):
//   agent A's control lines and bytes
//   --upstream--   reply 0, then --next-- reply 1 ... (see scripted_upstream.h)
//   --agent-b--    agent B's control lines and bytes (AgentScript below)
// Without --agent-b-- only agent A runs; without --upstream-- the upstreams
// close every connection without a reply.
//
// Each request the tunnel hands to its handler is tagged (A0, A1, ..., B0,
// ...) in a header the upstream sees, and a reply's "@@" becomes that tag.
// The oracle reads both ends with its own strict reader (strict_http.h):
// each agent's bytes become the requests it sent, with what the proxy must do
// with each (agent_model.h); each request an upstream received must be the
// one its tag names, one the proxy may forward, whole as sent, with only the
// credential it named. Whatever the bytes: each tunnel ends, with success or
// an OL-5071 error; and what each agent receives is one well-framed HTTP/1.1
// response per request it sent, in order, carrying no answer tag but its own
// request's (response_stream.h), then at most the proxy's own refusal, the
// one the README gives for the request.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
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
#include "agent_model.h"
#include "platform/ascii.h"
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

// Three entries, each bound to one upstream host, each with secrets of its
// own, so that a secret found in a request says which entry it came from.
struct VaultEntry {
  const char* title;
  const char* host;
  const char* mark;  // in each of its secrets
};
constexpr VaultEntry kEntries[] = {{"Upstream", "127.0.0.1", "AAAA"}, {"Second", "127.0.0.1", "CCCC"},
                                   {"Other", "127.0.0.2", "BBBB"}};

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<std::uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Every text of `entry`'s that may only reach its own host, in a request that named it.
std::vector<std::string> secrets_of(const VaultEntry& entry) {
  const std::string mark = entry.mark;
  return {"TOKEN-" + mark, "USER-" + mark, "PASS-" + mark, "OPENED-" + base64("KEY-" + mark),
          base64("USER-" + mark + ":PASS-" + mark)};
}

class BoundVault final : public VaultClient {
 public:
  BoundVault() {
    int id = 0;
    for (const auto& e : kEntries) {
      Entry entry;
      entry.entry_id = "e" + std::to_string(++id);
      entry.title = e.title;
      EntryData data;
      data.urls = {std::string("https://") + e.host};
      const std::string mark = e.mark;
      data.fields = {Field{"token", "TOKEN-" + mark, std::nullopt, 1},
                     Field{"key", base64("KEY-" + mark), std::nullopt, 2},
                     Field{"username", "USER-" + mark, std::nullopt, 1},
                     Field{"password", "PASS-" + mark, std::nullopt, 1}};
      entry.data = std::move(data);
      entries_.push_back(std::move(entry));
    }
  }
  asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view query) const override {
    for (const auto& entry : entries_) {
      if (entry.title == query) co_return SearchResponse(SearchList{{entry}});
    }
    co_return SearchResponse(SearchList{});
  }
  // The first entry of the URL's host, for a path under /match only.
  asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view url) const override {
    std::vector<Entry> found;
    if (url.starts_with("https://")) url.remove_prefix(8);
    const auto slash = url.find('/');
    const auto host = url.substr(0, std::min(slash, url.find(':')));
    if (slash != std::string_view::npos && url.substr(slash).starts_with("/match")) {
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (kEntries[i].host == host) {
          found.push_back(entries_[i]);
          break;
        }
      }
    }
    co_return found;
  }
  asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view, std::string_view ciphertext) const override {
    co_return ZeroizingString("OPENED-" + std::string(ciphertext));
  }

 private:
  std::vector<Entry> entries_;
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

// A stalled write to an agent ends its tunnel after this: short, so that an
// agent that stops reading costs an input little.
constexpr auto kWriteStall = 200ms;

struct World {
  // Two workers: the two agents' tunnels run at once, sharing the upstream
  // client and its pool.
  World() : runtime(2) {
    // The agent and the upstream write with OpenSSL on plain descriptors.
    std::signal(SIGPIPE, SIG_IGN);
    const auto agent_ca_dir = temp_dir();
    const auto upstream_ca_dir = temp_dir();
    auto ca = load_or_create_ca(agent_ca_dir);
    auto upstream_ca = load_or_create_ca(upstream_ca_dir);
    FUZZ_CHECK(ca && upstream_ca);
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      auto leaf = mint_leaf_cert(**upstream_ca, host);
      FUZZ_CHECK(leaf.has_value());
      SSL_CTX* server_ctx = upstream_server_context(**leaf);
      upstreams.push_back(std::make_unique<fuzz::ScriptedUpstream>(runtime.executor(), server_ctx, host, host));
      SSL_CTX_free(server_ctx);
    }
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
    limits.write_stall = kWriteStall;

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

  fuzz::ScriptedUpstream& upstream(std::string_view host) {
    return *(host == upstreams[0]->host() ? upstreams[0] : upstreams[1]);
  }

  // The blocking jobs' threads never retire within a run. One that retired as
  // the process exited (a -fork job lasts about the usual 10 s keep-alive) had
  // its OpenSSL thread state, which its exit handler frees, caught between its
  // thread slot and that free by the leak check at exit: a leak report
  // that was no leak.
  BlockingPool pool{512, std::chrono::hours(24)};
  Runtime runtime;
  std::vector<std::unique_ptr<fuzz::ScriptedUpstream>> upstreams;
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
                                              std::shared_ptr<Handled> handled, char agent, AgentRequest request,
                                              std::shared_ptr<const std::string> authority) {
  fuzz::SentRequest sent;
  sent.head_request = request.head.method() == http::verb::head;
  sent.http10 = request.head.version() < 11;
  sent.tag = agent + std::to_string(handled->size());
  request.head.erase(fuzz::kRequestTagField);
  request.head.set(fuzz::kRequestTagField, sent.tag);
  handled->push_back(std::move(sent));
  co_return co_await handle_request(std::move(request), *state, *authority);
}

struct TunnelEnd {
  bool threw = false;
  bool ok = false;
  std::string code;
  std::string detail;
};

// One agent's part of the input: its control lines, then its bytes.
//   !host2     its tunnel goes to the second upstream host (else the first)
//   !records<n>  it writes its bytes n at a time (each write one TLS record)
//   !stall     it reads nothing until the proxy's side of its tunnel has ended
//   !wait<ms>  it starts this long after the input does (at most 50 ms)
//   !pause<ms> once the first answer bytes are in, it reads nothing for this long (at most 300 ms,
//              past the proxy's write stall limit here)
struct AgentScript {
  char name = 'A';
  std::string host = "127.0.0.1";
  fuzz::AgentOptions options;
  std::chrono::milliseconds wait{0};
  std::string bytes;
};

AgentScript agent_script(char name, std::string_view part) {
  AgentScript a;
  a.name = name;
  const auto number = [](std::string_view s) {
    std::size_t n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
  };
  while (part.starts_with('!')) {
    const auto eol = part.find('\n');
    if (eol == std::string_view::npos) break;
    const auto line = part.substr(1, eol - 1);
    if (line == "host2") {
      a.host = "127.0.0.2";
    } else if (line == "stall") {
      a.options.stall = true;
    } else if (line.starts_with("records")) {
      a.options.record = std::clamp<std::size_t>(number(line.substr(7)), 1, 16384);
    } else if (line.starts_with("pause")) {
      a.options.pause = std::chrono::milliseconds(std::min<std::size_t>(number(line.substr(5)), 300));
    } else if (line.starts_with("wait")) {
      a.wait = std::chrono::milliseconds(std::min<std::size_t>(number(line.substr(4)), 50));
    } else {
      break;
    }
    part.remove_prefix(eol + 1);
  }
  a.bytes = std::string(part);
  return a;
}

// One agent's tunnel while it runs.
struct Running {
  AgentScript script;
  std::shared_ptr<Handled> handled = std::make_shared<Handled>();
  std::shared_ptr<fuzz::TunnelSignal> signal;
  std::future<TunnelEnd> finished;
  std::future<fuzz::AgentRun> agent_done;
  std::chrono::steady_clock::time_point started;
};

// Starts one agent's tunnel: the proxy's side on one strand, the agent on another.
std::unique_ptr<Running> start(World& w, AgentScript script) {
  auto r = std::make_unique<Running>();
  r->script = std::move(script);
  r->started = std::chrono::steady_clock::now();
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  if (r->script.options.stall) {
    // Small socket buffers: a reply of a few records fills them.
    const int small = 4096;
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
  }
  auto agent_strand = asio::make_strand(w.runtime.executor());
  r->signal = std::make_shared<fuzz::TunnelSignal>(agent_strand);
  std::promise<TunnelEnd> ended;
  r->finished = ended.get_future();
  {
    auto strand = asio::make_strand(w.runtime.executor());
    asio::ip::tcp::socket socket(strand);
    socket.assign(asio::ip::tcp::v4(), fds[1]);
    TunnelSetup setup{&w.pool, w.state->ca, w.state->limits,
                      [state = w.state, handled = r->handled, agent = r->script.name](
                          AgentRequest request, std::shared_ptr<const std::string> authority) {
                        return tag_and_handle(state, handled, agent, std::move(request), std::move(authority));
                      }};
    auto& upstream = w.upstream(r->script.host);
    asio::co_spawn(strand, run_tunnel(std::move(socket), "", upstream.host(), upstream.port(), std::move(setup)),
                   [ended = std::move(ended), signal = r->signal](std::exception_ptr e, ProxyResult<void> res) mutable {
                     TunnelEnd end;
                     end.threw = e != nullptr;
                     if (!e) {
                       end.ok = res.has_value();
                       if (!res) {
                         end.code = std::string(res.error().code);
                         end.detail = res.error().display();
                       }
                     }
                     ended.set_value(std::move(end));
                     signal->fire();
                   });
  }
  r->agent_done = asio::co_spawn(agent_strand,
                                 fuzz::run_agent(asio::posix::stream_descriptor(agent_strand, fds[0]), w.agent_ctx,
                                                 r->script.bytes, r->script.options, r->signal, r->script.wait),
                                 asio::use_future);
  return r;
}

// The secrets that may appear in a request to `host` that the model has as `m` (null: unknown).
bool secret_allowed(const VaultEntry& entry, std::string_view host, const fuzz::ModelRequest* m, bool model_known) {
  if (entry.host != host) return false;
  if (!model_known) return true;  // past what the model predicts: the host binding still holds
  if (m == nullptr) return false;
  if (m->outcome == fuzz::Outcome::Reference) {
    return std::any_of(m->titles.begin(), m->titles.end(), [&entry](const std::string& t) {
      return ascii_iequals(t, entry.title);
    });
  }
  // URL matching: the first entry of the host, for a path under /match.
  return m->outcome == fuzz::Outcome::Forward && m->target.starts_with("/match") &&
         &entry == &*std::find_if(std::begin(kEntries), std::end(kEntries),
                                  [host](const VaultEntry& e) { return e.host == host; });
}

// Each request the upstream saw, against the model of the agent whose tag it carries.
std::string check_seen(const std::vector<fuzz::SeenRequest>& seen, std::string_view host,
                       const std::vector<const Running*>& agents, const std::vector<fuzz::AgentModel>& models) {
  std::map<char, long> last_index;
  for (const auto& r : seen) {
    const Running* agent = nullptr;
    const fuzz::AgentModel* model = nullptr;
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (!r.tag.empty() && r.tag[0] == agents[i]->script.name) {
        agent = agents[i];
        model = &models[i];
      }
    }
    std::size_t k = 0;
    const bool numbered = r.tag.size() > 1 && std::from_chars(r.tag.data() + 1, r.tag.data() + r.tag.size(), k).ec ==
                                                  std::errc();
    if (agent == nullptr || !numbered) {
      // The tag went missing only if an agent named it hop-by-hop, which ends its model.
      const bool excused = std::any_of(models.begin(), models.end(), [](const auto& m) { return !m.complete; });
      if (excused) continue;
      return "a request tagged '" + r.tag + "' reached upstream " + std::string(host);
    }
    if (agent->script.host != host)
      return "request " + r.tag + " of a tunnel to " + agent->script.host + " reached upstream " + std::string(host);
    auto [it, first] = last_index.emplace(agent->script.name, -1);
    if (static_cast<long>(k) <= it->second) return "request " + r.tag + " reached the upstream twice or out of order";
    it->second = static_cast<long>(k);
    const fuzz::ModelRequest* m = model->handled(k);
    const bool known = m != nullptr || model->complete;
    if (m == nullptr && model->complete) {
      return "request " + r.tag + " reached the upstream, but the agent sent only " +
             std::to_string(model->handled_count()) + " request(s) the proxy may hand on" +
             (model->requests.empty() || reaches_handler(model->requests.back().outcome)
                  ? std::string()
                  : " before one it must refuse");
    }
    if (m != nullptr) {
      using fuzz::Outcome;
      if (m->outcome == Outcome::HostMismatch)
        return "request " + r.tag + " names another host, yet reached the upstream";
      if (m->outcome == Outcome::BadBody && r.complete)
        return "request " + r.tag + " broke its chunked framing, yet reached the upstream whole";
      if (r.method != m->method)
        return "request " + r.tag + " reached the upstream as " + r.method + ", sent as " + m->method;
      if (r.target != m->target)
        return "request " + r.tag + " reached the upstream for '" + r.target + "', sent for '" + m->target + "'";
      if (!std::string_view(m->body).starts_with(r.data))
        return "request " + r.tag + ": the body that reached the upstream is not the one the agent sent";
      if (r.declared > m->body.size() && m->body_complete)
        return "request " + r.tag + ": its framing upstream promises " + std::to_string(r.declared) +
               " body bytes, the agent sent " + std::to_string(m->body.size());
      if (r.complete && (r.data.size() != m->body.size() || !m->body_complete))
        return "request " + r.tag + " reached the upstream whole with " + std::to_string(r.data.size()) +
               " body bytes, the agent sent " + std::to_string(m->body.size()) +
               (m->body_complete ? "" : " of an unfinished body");
    }
    for (const auto& entry : kEntries) {
      for (const auto& secret : secrets_of(entry)) {
        if (r.head.find(secret) == std::string::npos && r.data.find(secret) == std::string::npos) continue;
        if (agent->script.bytes.find(secret) != std::string::npos) continue;  // the agent wrote it itself
        if (!secret_allowed(entry, host, m, known))
          return "request " + r.tag + " carried a credential of '" + entry.title + "' that it did not name";
      }
    }
  }
  return {};
}

// Waits for one agent's tunnel to end and checks what the agent received.
void finish(World& w, Running& r, const fuzz::AgentModel& model) {
  (void)w;
  if (r.agent_done.wait_for(kHang) != std::future_status::ready) {
    // A stalled agent waits for the proxy to give up its tunnel: a write that never gives up hangs here.
    std::fprintf(stderr, "agent %c: its tunnel did not end%s\n", r.script.name,
                 r.script.options.stall ? " while the agent stalled its reading" : "");
    FUZZ_CHECK(false);
  }
  const fuzz::AgentRun run = r.agent_done.get();
  // The proxy closed its side: its task is ending.
  FUZZ_CHECK(r.finished.wait_for(kHang) == std::future_status::ready);
  const TunnelEnd end = r.finished.get();
  if (std::getenv("OSTRELAN_FUZZ_SLOW") != nullptr && std::chrono::steady_clock::now() - r.started > 500ms) {
    std::fprintf(stderr, "slow tunnel %c: %s\n", r.script.name, end.ok ? "ok" : end.detail.c_str());
  }
  FUZZ_CHECK(!end.threw);
  FUZZ_CHECK(end.ok || end.code == "OL-5071");
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "agent %c: %s (tunnel end: %s)\n", r.script.name, why.c_str(),
                 end.ok ? "clean" : end.detail.c_str());
    FUZZ_CHECK(false);
  };
  const auto verdict = fuzz::check_agent_stream(run.received, *r.handled, end.ok);
  if (!verdict.ok) fail(verdict.why);
  // The requests the tunnel handed on, against the agent's own reading of what it sent.
  const auto& handled = *r.handled;
  if (model.complete && handled.size() > model.handled_count()) {
    fail("the tunnel handed on " + std::to_string(handled.size()) + " requests; the agent sent " +
         std::to_string(model.handled_count()) + " it may hand on");
  }
  // The proxy's own refusal is the one its README gives for the request.
  if (verdict.refusal != 0) {
    using fuzz::Outcome;
    const fuzz::ModelRequest* refused = nullptr;
    std::size_t reaching = 0;
    for (const auto& m : model.requests) {
      if (reaches_handler(m.outcome)) {
        if (m.outcome == Outcome::BadBody && reaching + 1 == handled.size()) refused = &m;
        ++reaching;
      } else if (reaching == handled.size()) {
        refused = &m;
      }
      if (refused != nullptr) break;
    }
    if (refused != nullptr) {
      const unsigned want = refused->outcome == Outcome::Refuse501 ? 501 : 400;
      if (verdict.refusal != want)
        fail("refused with " + std::to_string(verdict.refusal) + ", where the README gives " + std::to_string(want));
    }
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
  std::vector<std::string> replies;
  if (up_at != std::string_view::npos) replies = split(front.substr(up_at + kUpstream.size()), "\n--next--\n");

  std::vector<AgentScript> scripts{agent_script('A', front.substr(0, up_at))};
  if (b_at != std::string_view::npos) scripts.push_back(agent_script('B', input.substr(b_at + kAgentB.size())));
  std::vector<fuzz::AgentModel> models;
  for (const auto& s : scripts) models.push_back(fuzz::model_agent(s.bytes, s.host));

  for (auto& u : w.upstreams) u->begin(replies);
  std::vector<std::unique_ptr<Running>> running;
  for (auto& s : scripts) running.push_back(start(w, std::move(s)));
  for (std::size_t i = 0; i < running.size(); ++i) finish(w, *running[i], models[i]);
  // What the tunnels' tasks free after their end is freed within this input.
  std::promise<void> settled;
  asio::post(w.runtime.executor(), [&settled] { settled.set_value(); });
  settled.get_future().wait();
  // Closes the upstream's side of every connection, pooled ones too: the next
  // input finds them closed and makes new ones.
  for (auto& u : w.upstreams) u->end();
  std::vector<const Running*> agents;
  for (const auto& r : running) agents.push_back(r.get());
  for (auto& u : w.upstreams) {
    auto violation = u->violation();
    if (violation.empty()) violation = check_seen(u->seen(), u->host(), agents, models);
    if (!violation.empty()) {
      std::fprintf(stderr, "upstream %s: %s\n", u->host().c_str(), violation.c_str());
      for (const auto& m : models) {
        if (!m.complete) std::fprintf(stderr, "  (a model stopped at: %s)\n", m.stopped_at.c_str());
      }
      FUZZ_CHECK(violation.empty());
    }
  }
  return 0;
}
