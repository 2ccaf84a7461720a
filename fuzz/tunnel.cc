// The tunnel as a whole: the agent's bytes, after a real TLS handshake over a
// socket pair, go into the HTTP/1.1 serving and request handling of
// serve_tunnel exactly as a granted CONNECT hands them over; requests are
// forwarded by the real upstream client to an in-process TLS upstream on
// loopback that answers each connection with the fuzzed response bytes. The
// vault is a double with one entry bound to the upstream.
//
// Layout: the agent's bytes, "\n--upstream--\n", the upstream's reply.
// Whatever the bytes, the tunnel ends (no hang), ends with success or an
// OL-5071 error, and no exception escapes it; what the agent receives starts
// as an HTTP/1.1 response.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "ca/ca_state.h"
#include "fuzz_support.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "upstream/network_guard.h"
#include "tunnel/server_state.h"
#include "tunnel/tunnel.h"
#include "upstream/upstream_client.h"
#include "upstream/upstream_tls.h"
#include "vault/vault_client.h"

namespace {

using namespace ostrelan;
namespace asio = boost::asio;

std::filesystem::path temp_dir() {
  std::string dir = (std::filesystem::temp_directory_path() / "ostrelan-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
  return dir;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

// A TLS 1.3 server on 127.0.0.1, one connection at a time on a thread of its
// own: it reads a request head, answers with the current reply bytes and closes.
class Upstream {
 public:
  explicit Upstream(const CertifiedKey& leaf) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    FUZZ_CHECK(ctx_ != nullptr);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    FUZZ_CHECK(SSL_CTX_use_certificate(ctx_, leaf.leaf()) == 1);
    for (std::size_t i = 1; i < leaf.chain.size(); ++i) {
      X509_up_ref(leaf.chain[i].get());
      SSL_CTX_add_extra_chain_cert(ctx_, leaf.chain[i].get());
    }
    FUZZ_CHECK(SSL_CTX_use_PrivateKey(ctx_, leaf.key.get()) == 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    FUZZ_CHECK(::listen(listener_, 64) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  std::uint16_t port() const { return port_; }

  void set_reply(std::string reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  void serve() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      set_timeouts(fd, 2);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos && got.size() < 256 * 1024) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply;
        {
          std::lock_guard lock(mutex_);
          reply = reply_;
        }
        if (!reply.empty()) SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ERR_clear_error();
      ::close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::string reply_;
};

struct World {
  World() : runtime(1) {
    // The agent and the upstream here write with OpenSSL on plain descriptors.
    std::signal(SIGPIPE, SIG_IGN);
    const auto agent_ca_dir = temp_dir();
    const auto upstream_ca_dir = temp_dir();
    auto ca = load_or_create_ca(agent_ca_dir);
    auto upstream_ca = load_or_create_ca(upstream_ca_dir);
    FUZZ_CHECK(ca && upstream_ca);
    auto leaf = mint_leaf_cert(**upstream_ca, "127.0.0.1");
    FUZZ_CHECK(leaf.has_value());
    upstream.emplace(**leaf);
    auto tls = make_upstream_tls_context(RootSources{{upstream_ca_dir / "ca-cert.pem"}, {}});
    FUZZ_CHECK(tls.has_value());

    ServerLimits limits;
    limits.tls_handshake = std::chrono::seconds(3);
    limits.request_head = std::chrono::seconds(3);
    limits.upstream_response_head = std::chrono::seconds(3);
    limits.body_idle = std::chrono::seconds(3);
    limits.body_absolute = std::chrono::seconds(6);

    auto s = std::make_shared<ServerState>();
    s->upstream_client =
        std::make_shared<UpstreamClient>(runtime.executor(), *tls, GuardedResolver(runtime.blocking_pool(), true));
    s->allow_private = true;
    s->ca = *ca;
    s->vault = std::make_shared<BoundVault>();
    s->limits = limits;
    s->tunnel_slots = std::make_shared<AsyncSemaphore>(limits.tunnel_slots);
    s->pending_slots = std::make_shared<AsyncSemaphore>(limits.pending_slots);
    s->blocking_pool = &runtime.blocking_pool();
    state = std::move(s);

    agent_ctx = SSL_CTX_new(TLS_client_method());
    FUZZ_CHECK(agent_ctx != nullptr);
    SSL_CTX_set_min_proto_version(agent_ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(agent_ctx, SSL_VERIFY_NONE, nullptr);

    // Everything is in memory now.
    std::filesystem::remove_all(agent_ca_dir);
    std::filesystem::remove_all(upstream_ca_dir);
  }

  Runtime runtime;
  std::optional<Upstream> upstream;
  std::shared_ptr<const ServerState> state;
  SSL_CTX* agent_ctx = nullptr;
};

World& world() {
  static World* w = new World();  // never destroyed: its threads run to the process's end
  return *w;
}

struct TunnelEnd {
  bool threw = false;
  bool ok = false;
  std::string code;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  fuzz::Input in(data, size);
  const std::string_view agent_bytes = in.part("\n--upstream--\n");
  w.upstream->set_reply(std::string(in.rest()));

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  set_timeouts(fds[0], 10);

  // The proxy's side, as a granted CONNECT to 127.0.0.1 hands it over.
  std::promise<TunnelEnd> ended;
  auto finished = ended.get_future();
  {
    auto strand = asio::make_strand(w.runtime.executor());
    asio::ip::tcp::socket socket(strand);
    socket.assign(asio::ip::tcp::v4(), fds[1]);
    asio::co_spawn(strand, serve_tunnel(std::move(socket), "", "127.0.0.1", w.upstream->port(), w.state),
                   [&ended](std::exception_ptr e, ProxyResult<void> r) {
                     TunnelEnd end;
                     end.threw = e != nullptr;
                     if (!e) {
                       end.ok = r.has_value();
                       if (!r) end.code = std::string(r.error().code);
                     }
                     ended.set_value(std::move(end));
                   });
  }

  // The agent: handshake, its bytes, its closing alert, then everything the
  // proxy answers until it closes.
  std::string received;
  SSL* ssl = SSL_new(w.agent_ctx);
  SSL_set_fd(ssl, fds[0]);
  SSL_set_tlsext_host_name(ssl, "127.0.0.1");
  if (SSL_connect(ssl) == 1) {
    if (!agent_bytes.empty()) SSL_write(ssl, agent_bytes.data(), static_cast<int>(agent_bytes.size()));
    SSL_shutdown(ssl);
    char buf[16384];
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
    }
  }
  SSL_free(ssl);
  ERR_clear_error();
  ::shutdown(fds[0], SHUT_RDWR);

  // A tunnel that does not end within its own limits is a finding too.
  FUZZ_CHECK(finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
  ::close(fds[0]);
  const TunnelEnd end = finished.get();
  FUZZ_CHECK(!end.threw);
  FUZZ_CHECK(end.ok || end.code == "OL-5071");
  if (!received.empty()) FUZZ_CHECK(received.starts_with("HTTP/1.1 "));
  return 0;
}
