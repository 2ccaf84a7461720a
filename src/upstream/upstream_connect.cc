#include "upstream/upstream_connect.h"

#include <cerrno>

#include <array>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/descriptor.h"
#include "runtime/deadline.h"

namespace ostrelan {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Duration = std::chrono::steady_clock::duration;
using ConnectResult = boost::system::result<tcp::socket, std::string>;

// One family's outcome; co_spawn needs a default-constructible value.
struct Attempt {
  std::optional<tcp::socket> socket;
  std::string failure;
};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Each address in turn, each attempt limited to its share of the time.
asio::awaitable<Attempt> connect_in_turn(std::vector<tcp::endpoint> endpoints, Duration per_attempt) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto ex = co_await asio::this_coro::executor;
  std::string last = "no addresses to connect to";
  for (const auto& ep : endpoints) {
    tcp::socket socket(ex);
    boost::system::error_code open_ec;
    socket.open(ep.protocol(), open_ec);
    if (!open_ec && !set_close_on_exec(socket.native_handle())) open_ec.assign(errno, boost::system::system_category());
    if (open_ec) {
      last = open_ec.message();
      continue;
    }
    // Closing the socket ends the connect for certain when its share of the time has passed.
    Deadline limit(ex, per_attempt, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    const auto [ec] = co_await socket.async_connect(ep, kTuple);
    if (co_await cancelled()) co_return Attempt{std::nullopt, "connect abandoned"};
    if (limit.expired()) {
      last = "connect timeout";
      continue;
    }
    if (!ec) co_return Attempt{std::move(socket), {}};
    last = ec.message();
  }
  co_return Attempt{std::nullopt, last};
}

asio::awaitable<Attempt> preferred_family(std::vector<tcp::endpoint> endpoints, Duration per_attempt,
                                           asio::steady_timer* fallback_start) {
  auto attempt = connect_in_turn(std::move(endpoints), per_attempt);
  auto r = co_await std::move(attempt);
  if (!r.socket) fallback_start->cancel();  // no reason to hold the other family back any longer
  co_return r;
}

asio::awaitable<Attempt> fallback_family(std::vector<tcp::endpoint> endpoints, Duration per_attempt,
                                          asio::steady_timer* fallback_start) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto start = fallback_start->async_wait(kTuple);
  co_await std::move(start);  // fires, or is cut short by the first family's failure
  if (co_await cancelled()) co_return Attempt{std::nullopt, "connect abandoned"};
  auto attempt = connect_in_turn(std::move(endpoints), per_attempt);
  co_return co_await std::move(attempt);
}

// Ends the group as soon as one family has a connection.
struct FirstConnected {
  asio::cancellation_type_t operator()(const std::exception_ptr& e, const Attempt& r) const {
    return !e && r.socket ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

}  // namespace

asio::awaitable<ConnectResult> connect_happy_eyeballs(std::vector<tcp::endpoint> endpoints, ConnectTimings timings) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (endpoints.empty()) co_return std::string("no addresses to connect to");
  const bool v6_first = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> preferred, fallback;
  for (const auto& ep : endpoints) (ep.address().is_v6() == v6_first ? preferred : fallback).push_back(ep);
  const auto share = [&](const std::vector<tcp::endpoint>& v) { return timings.timeout / static_cast<int>(v.size()); };
  if (fallback.empty()) {
    const auto per_attempt = share(preferred);
    auto attempt = connect_in_turn(std::move(preferred), per_attempt);
    auto only = co_await std::move(attempt);
    if (only.socket) co_return std::move(*only.socket);
    co_return only.failure;
  }

  const auto ex = co_await asio::this_coro::executor;
  const auto preferred_share = share(preferred);
  const auto fallback_share = share(fallback);
  // Not a limit: the delay before the other family joins, cut short when the first one fails.
  asio::steady_timer fallback_start(ex, timings.fallback_delay);
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, preferred_family(std::move(preferred), preferred_share, &fallback_start), asio::deferred),
      asio::co_spawn(ex, fallback_family(std::move(fallback), fallback_share, &fallback_start), asio::deferred));
  auto wait = group.async_wait(FirstConnected{}, asio::use_awaitable);
  auto [order, e0, r0, e1, r1] = co_await std::move(wait);
  std::array<Attempt*, 2> results{&r0, &r1};
  const std::array<bool, 2> threw{static_cast<bool>(e0), static_cast<bool>(e1)};
  // A cancellation that came while the group wound down the other family
  // reached no wait: it is seen here, and the socket goes with it.
  if (co_await cancelled()) co_return std::string("connect abandoned");
  for (std::size_t i : order) {
    if (!threw[i] && results[i]->socket) co_return std::move(*results[i]->socket);
  }
  // Both failed: report the one that gave up last.
  const std::size_t last = order[1];
  if (threw[last]) co_return std::string("connect failed");
  co_return results[last]->failure;
}

}  // namespace ostrelan
