#include "frontend/accept_loop.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

bool is_resource_exhaustion(const boost::system::error_code& ec) {
  using boost::system::errc::errc_t;
  return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
         ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
}

namespace {

// Asio accepts without SOCK_CLOEXEC; the flag is set before anything else
// happens to the socket.
asio::awaitable<AcceptResult> accept_close_on_exec(tcp::acceptor& listener, asio::any_io_executor ex) {
  auto [ec, socket] = co_await listener.async_accept(std::move(ex), kTuple);
  if (!ec && !set_close_on_exec(socket.native_handle())) {
    ec.assign(errno, boost::system::system_category());
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return AcceptResult{ec, std::move(socket)};
}

}  // namespace

AcceptFn default_accept() { return &accept_close_on_exec; }

namespace {

// Races `op` against Ctrl-C; nullopt when Ctrl-C won. Each race starts one of
// the two first at random, so neither is favoured when both are ready.
template <class T>
asio::awaitable<std::optional<T>> unless_shutdown(asio::awaitable<T> op, ShutdownSignal& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  thread_local std::minstd_rand coin{std::random_device{}()};
  if (coin() & 1) {
    auto won = co_await (std::move(op) || shutdown.wait());
    if (won.index() == 0) co_return std::get<0>(std::move(won));
  } else {
    auto won = co_await (shutdown.wait() || std::move(op));
    if (won.index() == 1) co_return std::get<1>(std::move(won));
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const ServerState> state,
                                  NextWorker next_worker, ShutdownSignal& shutdown, AcceptFn accept) {
  for (;;) {
    auto permit = co_await unless_shutdown(state->pending_slots->acquire(), shutdown);
    if (!permit) break;
    AsyncSemaphore::Permit pending = std::move(*permit);

    // The socket belongs to the worker that serves it: its completions need no hand-off.
    const asio::any_io_executor worker = next_worker();
    auto accepted = co_await unless_shutdown(accept(listener, worker), shutdown);
    if (!accepted) break;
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
  }
  listener.close();
}

}  // namespace ostrelan
