#include "tunnel_agent.h"

#include <openssl/err.h>

#include <algorithm>
#include <memory>

#include <boost/asio/post.hpp>

#include "ssl_wait.h"

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its
// sized operator delete and warns; the frame is in fact freed by the matching
// aligned free inside Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrelan::fuzz {

namespace asio = boost::asio;

void TunnelSignal::fire() {
  fired_ = true;
  // The post holds the signal: the tunnel may be over, and its owner gone, before it runs.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> TunnelSignal::wait() {
  while (!fired_.load()) {
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<AgentRun> run_agent(asio::posix::stream_descriptor socket, SSL_CTX* ctx, std::string bytes,
                                    AgentOptions options, std::shared_ptr<TunnelSignal> ended,
                                    std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  AgentRun run;
  if (wait.count() > 0) {
    asio::steady_timer timer(socket.get_executor(), wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  socket.non_blocking(true);
  const std::unique_ptr<SSL, decltype(&SSL_free)> owned(SSL_new(ctx), SSL_free);
  SSL* ssl = owned.get();
  SSL_set_fd(ssl, socket.native_handle());
  for (;;) {
    ERR_clear_error();
    const int r = SSL_connect(ssl);
    if (r == 1) {
      run.handshake_done = true;
      break;
    }
    if (!co_await wait_for_ssl(socket, ssl, r)) break;
  }
  std::size_t sent = 0;
  bool writing = run.handshake_done;  // the bytes, then the closing alert
  bool stalled = options.stall;
  bool paused = false;
  while (run.handshake_done) {
    if (!paused && options.pause.count() > 0 && !run.received.empty()) {
      paused = true;  // once; a pause past the stall limit lets the proxy give up on the tunnel
      asio::steady_timer timer(socket.get_executor(), options.pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (stalled && ended->fired()) stalled = false;
    // Everything that can be read now.
    bool closed = false;
    while (!stalled) {
      const int r = read_into(ssl, run.received);
      if (r == 1) continue;
      const int e = SSL_get_error(ssl, r);
      closed = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
      break;
    }
    if (closed) break;
    bool want_write = false;
    if (writing && sent < bytes.size()) {
      std::size_t n = 0;
      ERR_clear_error();
      const int r = SSL_write_ex(ssl, bytes.data() + sent, std::min(options.record, bytes.size() - sent), &n);
      if (r == 1) {
        sent += n;
        continue;
      }
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_WRITE) {
        want_write = true;
      } else if (e != SSL_ERROR_WANT_READ) {
        writing = false;  // the proxy is gone for writing; what it sent is still read
      }
    } else if (writing) {
      // The closing alert; the socket stays open and is read to its end.
      ERR_clear_error();
      const int r = SSL_shutdown(ssl);
      if (r >= 0) {
        writing = false;
        continue;
      }
      if (SSL_get_error(ssl, r) == SSL_ERROR_WANT_WRITE) {
        want_write = true;
      } else {
        writing = false;
      }
    }
    if (stalled) {
      // Only the end of the proxy's side, or room to write, wakes a stalled agent.
      if (want_write) {
        co_await (socket.async_wait(asio::posix::stream_descriptor::wait_write, asio::as_tuple(asio::use_awaitable)) ||
                  ended->wait());
      } else {
        co_await ended->wait();
      }
      continue;
    }
    if (!co_await wait_ready(socket, true, want_write)) break;
  }
  ERR_clear_error();
  co_return run;
}

}  // namespace ostrelan::fuzz
