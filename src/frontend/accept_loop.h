// The accept loop: a pending permit before every accept, each accepted socket
// handed to a task of its own, both waits raced against Ctrl-C.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "tunnel/server_state.h"

namespace ostrelan {

// Ctrl-C: completes on the first SIGINT after construction, and at once when
// the handler cannot be registered. One instance serves every wait of the
// loop, so a signal that arrives between two waits is not lost. Once
// registered, the handler stays for the life of the process.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const boost::asio::any_io_executor& ex);

  // Completes once Ctrl-C has been seen (at once if it was seen before).
  boost::asio::awaitable<void> wait();

  // While watching, a Ctrl-C sets `fired()` as soon as the executor runs its
  // handlers, with nobody waiting: a loop that finds its next step ready
  // checks the flag instead of racing a wait. A pending watch keeps the
  // executor busy, so the watcher stops it when done.
  void watch();
  void stop_watching();
  bool fired() const { return fired_; }

 private:
  boost::asio::signal_set signals_;
  bool fired_ = false;
  bool watching_ = false;
  // A watch handler that runs after the object is gone finds this expired.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

using AcceptResult = std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>;
// Takes one connection; the accepted socket uses the given executor.
using AcceptFn =
    std::function<boost::asio::awaitable<AcceptResult>(boost::asio::ip::tcp::acceptor&, boost::asio::any_io_executor)>;

AcceptFn default_accept();

// The worker each new connection goes to (Runtime::executor takes them in turn).
using NextWorker = std::function<boost::asio::any_io_executor()>;

// Runs until Ctrl-C; no accept error ends it. Each connection is accepted
// onto the worker that `next_worker` names and its task runs there. After
// running out of descriptors the loop waits `state->limits.accept_backoff`
// (still watching for Ctrl-C) instead of retrying at once. The listener is
// closed when the loop ends.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor listener,
                                         std::shared_ptr<const ServerState> state, NextWorker next_worker,
                                         ShutdownSignal& shutdown, AcceptFn accept = default_accept());

// Accept errors after which an immediate retry fails the same way.
bool is_resource_exhaustion(const boost::system::error_code& ec);

}  // namespace ostrelan
