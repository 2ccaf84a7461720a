#include "frontend/accept_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frontend/connection.h"
#include "platform/descriptor.h"
#include "runtime/runtime.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& ex) : signals_(ex) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  fired_ = static_cast<bool>(ec);
}

asio::awaitable<void> ShutdownSignal::wait() {
  if (fired_) co_return;
  auto [ec, signal] = co_await signals_.async_wait(kTuple);
  // Cancelled: this wait lost its race and nobody looks at the result.
  if (!ec) fired_ = true;
}

// A delivered signal completes every wait pending on the set, this one and
// any awaited in `wait` alike.
void ShutdownSignal::watch() {
  if (fired_ || watching_) return;
  watching_ = true;
  signals_.async_wait([this, alive = std::weak_ptr<char>(alive_)](const boost::system::error_code& ec, int) {
    if (alive.expired()) return;
    watching_ = false;
    if (!ec) fired_ = true;
  });
}

void ShutdownSignal::stop_watching() {
  if (!watching_) return;
  // Cancels the pending waits only: the handler stays registered.
  boost::system::error_code ignored;
  signals_.cancel(ignored);
}

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  using boost::system::errc::errc_t;
  return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
         ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
}

namespace {

// One accept4 on the (non-blocking) listener, the new socket non-blocking and
// close-on-exec from the start, registered with `ex`'s reactor. None when no
// connection is waiting.
std::optional<AcceptResult> try_accept(tcp::acceptor& listener, const asio::any_io_executor& ex) {
  using boost::system::error_code;
  sockaddr_storage address{};  // 128 bytes: room for any family
  int fd = -1;
  for (;;) {
    socklen_t length = sizeof address;
    fd = ::accept4(listener.native_handle(), reinterpret_cast<sockaddr*>(&address), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return AcceptResult{error_code(errno, boost::system::system_category()), tcp::socket(ex)};
  }
  tcp::socket socket(ex);
  error_code ec;
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) {
    ec = asio::error::invalid_argument;
  } else {
    socket.assign(address.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  }
  if (ec) {
    ::close(fd);
    return AcceptResult{ec, tcp::socket(ex)};
  }
  return AcceptResult{error_code(), std::move(socket)};
}

// Asio's accept: its reactor retries by itself when a readiness event came
// before the wait began (a bare wait on the edge-triggered listener could
// miss it). Asio accepts without SOCK_CLOEXEC, so the flag is set before
// anything else happens to the socket.
asio::awaitable<AcceptResult> accept_when_ready(tcp::acceptor& listener, asio::any_io_executor ex) {
  auto [ec, socket] = co_await listener.async_accept(std::move(ex), kTuple);
  if (!ec && !set_close_on_exec(socket.native_handle())) {
    ec.assign(errno, boost::system::system_category());
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return AcceptResult{ec, std::move(socket)};
}

// Takes whatever connection is waiting with one accept4, else waits for the next.
asio::awaitable<AcceptResult> accept_non_blocking(tcp::acceptor& listener, asio::any_io_executor ex) {
  if (listener.non_blocking()) {
    if (auto accepted = try_accept(listener, ex)) co_return std::move(*accepted);
  }
  co_return co_await accept_when_ready(listener, std::move(ex));
}

using AcceptPtr = asio::awaitable<AcceptResult> (*)(tcp::acceptor&, asio::any_io_executor);

bool is_default_accept(const AcceptFn& accept) {
  const auto* target = accept.target<AcceptPtr>();
  return target != nullptr && *target == &accept_non_blocking;
}

}  // namespace

AcceptFn default_accept() { return &accept_non_blocking; }

namespace {

bool coin_flip() {
  thread_local std::minstd_rand coin{std::random_device{}()};
  return (coin() & 1) != 0;
}

// Races `op` against Ctrl-C; nullopt when Ctrl-C won. Each race starts one of
// the two first at random, so neither is favoured when both are ready.
template <class T>
asio::awaitable<std::optional<T>> unless_shutdown(asio::awaitable<T> op, ShutdownSignal& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  if (coin_flip()) {
    auto won = co_await (std::move(op) || shutdown.wait());
    if (won.index() == 0) co_return std::get<0>(std::move(won));
  } else {
    auto won = co_await (shutdown.wait() || std::move(op));
    if (won.index() == 1) co_return std::get<1>(std::move(won));
  }
  co_return std::nullopt;
}

// A step found ready at once against a Ctrl-C already seen: as in a race
// where both are ready, either wins with equal chance.
bool shutdown_wins(const ShutdownSignal& shutdown) { return shutdown.fired() && coin_flip(); }

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const ServerState> state,
                                  NextWorker next_worker, ShutdownSignal& shutdown, AcceptFn accept) {
  // Under load a permit and a connection are usually there already: they are
  // taken without racing a wait against Ctrl-C, which the watch reports.
  const bool fast_accept = is_default_accept(accept);
  if (fast_accept && !listener.non_blocking()) {
    boost::system::error_code ignored;  // a listener left blocking just takes the slower path
    listener.non_blocking(true, ignored);
  }
  shutdown.watch();
  const asio::any_io_executor loop_executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<AsyncSemaphore::Permit> permit = state->pending_slots->try_acquire();
    if (permit && shutdown_wins(shutdown)) break;
    if (!permit) {
      permit = co_await unless_shutdown(state->pending_slots->acquire(), shutdown);
      if (!permit) break;
    }
    AsyncSemaphore::Permit pending = std::move(*permit);

    // The socket belongs to the worker that serves it: its completions need no hand-off.
    const asio::any_io_executor worker = next_worker();
    std::optional<AcceptResult> accepted;
    const bool tried = fast_accept && listener.non_blocking();
    if (tried) {
      if (shutdown_wins(shutdown)) break;
      accepted = try_accept(listener, worker);
    }
    if (!accepted) {
      // Nothing was waiting: the next try comes when the listener is readable.
      // (An if, not a conditional expression: GCC 12 mishandles awaitables in one.)
      asio::awaitable<AcceptResult> next;
      if (tried) {
        next = accept_when_ready(listener, worker);
      } else {
        next = accept(listener, worker);
      }
      accepted = co_await unless_shutdown(std::move(next), shutdown);
      if (!accepted) break;
    }
    auto [ec, socket] = std::move(*accepted);
    if (ec) {
      pending.release();
      // Out of descriptors, every retry fails at once: wait instead of spinning.
      if (is_resource_exhaustion(ec)) {
        asio::steady_timer pause(co_await asio::this_coro::executor, state->limits.accept_backoff);
        if (!co_await unless_shutdown(pause.async_wait(kTuple), shutdown)) break;
      }
      continue;
    }
    spawn_task(worker, connection_task(std::move(socket), state, std::move(pending)));
    // A loop that never waits would starve the rest of its executor, the
    // Ctrl-C delivery included.
    co_await asio::post(loop_executor, asio::use_awaitable);
  }
  shutdown.stop_watching();
  listener.close();
}

}  // namespace ostrelan
