/*
 * Accepts agent connections one at a time on the listener: it first takes a pending slot, then
 * accepts, and hands the socket with its slot to a connection task spawned on the workers
 * executor. Every wait is raced against ShutdownSignal; when shutdown wins, the loop stops and the
 * listener is closed. ShutdownSignal latches SIGINT, so after it fires each later wait returns at
 * once. A failed accept gives its slot back, and resource exhaustion first pauses for
 * limits.accept_backoff.
 */
#include "server/accept_loop.h"

#include <csignal>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"
#include "server/connection.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Completion errors come back as a tuple element instead of being thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& ex) : signals_(ex) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  // If SIGINT cannot be registered, the signal counts as already fired, so accept_loop stops at
  // its first wait.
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
  // Compared against portable conditions, so both EMFILE and ENFILE count.
  return ec == errc_t::too_many_files_open || ec == errc_t::too_many_files_open_in_system ||
         ec == errc_t::no_buffer_space || ec == errc_t::not_enough_memory;
}

AcceptFn default_accept() {
  // The socket is created on `ex`, so the connection's I/O runs on that executor.
  return [](tcp::acceptor& listener, asio::any_io_executor ex) { return listener.async_accept(ex, kTuple); };
}

asio::awaitable<void> accept_loop(tcp::acceptor listener, std::shared_ptr<const ServerState> state,
                                  asio::any_io_executor workers, ShutdownSignal& shutdown, AcceptFn accept) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The slot comes before the accept: while every pending slot is held, no further connection is
    // taken.
    auto permit = co_await (state->pending_slots->acquire() || shutdown.wait());
    if (permit.index() == 1) break;
    AsyncSemaphore::Permit pending = std::get<0>(std::move(permit));

    auto accepted = co_await (accept(listener, workers) || shutdown.wait());
    if (accepted.index() == 1) break;
    auto [ec, socket] = std::get<0>(std::move(accepted));
    if (ec) {
      // Given back before any pause, so a failed accept holds no slot while it waits.
      pending.release();
      // Out of descriptors, every retry fails at once: wait instead of spinning.
      if (is_resource_exhaustion(ec)) {
        asio::steady_timer pause(co_await asio::this_coro::executor, state->limits.accept_backoff);
        if ((co_await (pause.async_wait(kTuple) || shutdown.wait())).index() == 1) break;
      }
      continue;
    }
    // The Permit moves into the task, which keeps the slot until its connection is granted or
    // ends.
    spawn_task(workers, connection_task(std::move(socket), state, std::move(pending)));
  }
  listener.close();
}

}  // namespace ostrelan
