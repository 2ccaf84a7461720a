// Inside the upstream client: the pooled TLS connections, the sessions kept for
// resuming TLS, and the state the client shares with its exchanges. Only the
// client's own files include it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/result.hpp>

#include "core/unique_handle.h"
#include "tls/tls_stream.h"
#include "upstream/upstream_client.h"
#include "upstream/upstream_tls.h"

namespace ostrelan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for a large response head (long cookies, many headers), as a typical
// client's read buffer allows; the body has no limit of its own.
constexpr std::uint32_t kResponseHeadLimit = 8192 + 4096 * 100;

inline UpstreamError connect_error(std::string detail) { return UpstreamError{"Connect", std::move(detail)}; }
inline UpstreamError send_error(std::string detail) { return UpstreamError{"SendRequest", std::move(detail)}; }

struct PoolKey {
  std::string host;
  std::uint16_t port = 0;
  auto operator<=>(const PoolKey&) const = default;
};

using SessionPtr = std::unique_ptr<SSL_SESSION, FreeWith<SSL_SESSION_free>>;

// Sessions for resuming TLS with a server later, a few per (host, port); a
// TLS 1.3 ticket is used once.
class SessionStore {
 public:
  void keep(const PoolKey& key, SessionPtr session) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) {
      if (sessions_.size() >= kMaxServers) sessions_.erase(sessions_.begin());
      it = sessions_.emplace(key, std::deque<SessionPtr>{}).first;
    }
    it->second.push_back(std::move(session));
    if (it->second.size() > kPerServer) it->second.pop_front();
  }

  SessionPtr take(const PoolKey& key) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    SessionPtr newest = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) sessions_.erase(it);
    return newest;
  }

 private:
  static constexpr std::size_t kMaxServers = 256;
  static constexpr std::size_t kPerServer = 8;
  std::mutex mutex_;
  std::map<PoolKey, std::deque<SessionPtr>> sessions_;
};

// Hands the sessions offered on one connection to the store, under its key.
class ConnectionSessions final : public SessionSink {
 public:
  ConnectionSessions(SessionStore* store, PoolKey key) : store_(store), key_(std::move(key)) {}
  void keep(SSL_SESSION* session) override { store_->keep(key_, SessionPtr(session)); }

 private:
  SessionStore* store_;  // the client's, which outlives its connections
  PoolKey key_;
};

// One TLS connection. Only the exchange that holds it touches it; in the pool
// it has no operation pending.
struct Connection {
  Connection(tcp::socket socket, asio::ssl::context& ctx, SessionStore* store, PoolKey key)
      : stream(std::move(socket), ctx.native_handle()), sessions(store, std::move(key)) {
    attach_session_sink(stream.native_handle(), &sessions);
  }

  TlsStream stream;  // holds no buffer while the connection is idle in the pool
  ConnectionSessions sessions;
  beast::flat_buffer buffer;  // read ahead of the current message; room reserved only while reading
  Clock::time_point idle_since{};

  void close() {
    boost::system::error_code ec;
    beast::get_lowest_layer(stream).close(ec);
  }

  // The worker whose reactor holds the socket.
  const asio::execution_context* context() {
    return &asio::query(beast::get_lowest_layer(stream).get_executor(), asio::execution::context);
  }

  // Moves the socket to the worker that runs `ex`, so that its completions
  // need no hand-off between threads; the TLS state stays as it is. Only an
  // idle connection moves: no operation is pending on it. False when the
  // socket was lost on the way (the connection is closed then).
  bool move_to(const asio::any_io_executor& ex) {
    auto& socket = beast::get_lowest_layer(stream);
    if (&asio::query(socket.get_executor(), asio::execution::context) == &asio::query(ex, asio::execution::context))
      return true;
    boost::system::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return true;  // left where it is; it still works from there
    const auto fd = socket.release(ec);
    if (ec) return true;
    tcp::socket moved(ex);
    if (moved.assign(protocol, fd, ec); ec) {
      ::close(fd);
      return false;
    }
    socket = std::move(moved);
    return true;
  }

  // Nothing at all is left of the last exchange: no bytes in the read buffer
  // or inside TLS (decrypted or not), and no shutdown begun by either side.
  // Whatever a peer sent beyond its answer would otherwise be taken for the
  // answer to the next request, which may be another agent's.
  bool empty() {
    return buffer.size() == 0 && !stream.holds_input() && SSL_get_shutdown(stream.native_handle()) == 0;
  }

  // An idle connection has nothing to say: readable means the peer closed it
  // (or sent something we never asked for), and either way it is spent. So
  // is one that holds anything already read.
  bool reusable() {
    auto& socket = beast::get_lowest_layer(stream);
    if (!socket.is_open() || !empty()) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};
using ConnectionPtr = std::shared_ptr<Connection>;

// A connection being made, as the exchange that waits for it sees it. The
// dial runs with `signal` bound to its waits and looks at `ended` after each
// of them: end() reaches the wait in progress (the resolution, the TCP
// connect), aborts the TLS handshake's stream, and stops every later step.
struct Dial {
  asio::cancellation_signal signal;
  TlsStream* handshake = nullptr;  // the stream of the handshake under way
  bool ended = false;

  void end() {
    if (ended) return;
    ended = true;
    signal.emit(asio::cancellation_type::terminal);
    if (handshake) handshake->abort();
  }
};

struct UpstreamClient::State {
  State(std::shared_ptr<SSL_CTX> tls, GuardedResolver resolver, UpstreamOptions opts)
      : tls_owner(std::move(tls)), ssl_ctx(share(tls_owner.get())), resolver(resolver), options(std::move(opts)) {}

  static SSL_CTX* share(SSL_CTX* ctx) {
    SSL_CTX_up_ref(ctx);
    return ctx;
  }

  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }

  ConnectionPtr checkout(const PoolKey& key, const asio::any_io_executor& ex);
  void put_back(const PoolKey& key, ConnectionPtr conn);
  std::size_t idle_count() const;

  // A new connection, or why there is none ("abandoned" once `dial` was ended).
  asio::awaitable<boost::system::result<ConnectionPtr, UpstreamError>> connect(std::string host, std::uint16_t port,
                                                                               Dial& dial);

  std::shared_ptr<SSL_CTX> tls_owner;
  asio::ssl::context ssl_ctx;  // takes its own reference on the shared context
  GuardedResolver resolver;
  UpstreamOptions options;
  SessionStore sessions;

 private:
  bool expired(const Connection& c, Clock::time_point now) const { return now - c.idle_since > options.idle_timeout; }
  // Idle connections are kept in the shard of the worker whose reactor holds
  // their socket: a worker takes from and gives back to its own shard, so
  // workers do not queue on one lock for every request.
  struct Shard {
    mutable std::mutex mutex;
    std::map<PoolKey, std::vector<ConnectionPtr>> idle;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_of(const asio::execution_context* context);
  // The most recently used fresh connection for `key` in `shard`, if any.
  ConnectionPtr take(Shard& shard, const PoolKey& key, Clock::time_point now, std::vector<ConnectionPtr>& dropped);
  void sweep(Clock::time_point now, std::vector<ConnectionPtr>& dropped);

  std::array<Shard, kShards> shards_;
  std::atomic<Clock::rep> last_sweep_{0};
};

}  // namespace ostrelan
