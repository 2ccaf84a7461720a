// Connection set-up across address families, against loopback listeners:
// one that accepts, one that refuses (a closed port) and one that never
// answers (its accept queue is full, so the kernel drops new SYNs).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.h"
#include "upstream/upstream_connect.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What a connection attempt came to: the peer reached, or the failure text.
struct Outcome {
  std::optional<tcp::endpoint> peer;
  std::string error;
};

asio::awaitable<Outcome> attempt(std::vector<tcp::endpoint> endpoints, ConnectTimings timings) {
  auto connecting = connect_happy_eyeballs(std::move(endpoints), timings);
  auto r = co_await std::move(connecting);
  if (!r) co_return Outcome{std::nullopt, r.error()};
  co_return Outcome{r->remote_endpoint(), {}};
}

// Local ports, held open for the test.
class Listeners {
 public:
  tcp::endpoint accepting(const char* address) {
    auto& a = acceptors_.emplace_back(io_, tcp::endpoint(asio::ip::make_address(address), 0));
    return a.local_endpoint();
  }
  tcp::endpoint refusing(const char* address) {
    tcp::acceptor a(io_, tcp::endpoint(asio::ip::make_address(address), 0));
    return a.local_endpoint();  // closed again when `a` goes
  }
  tcp::endpoint silent(const char* address) {
    auto& a = acceptors_.emplace_back(io_);
    const tcp::endpoint ep(asio::ip::make_address(address), 0);
    a.open(ep.protocol());
    a.bind(ep);
    a.listen(0);
    fillers_.emplace_back(io_).connect(a.local_endpoint());  // the one queue place is taken
    return a.local_endpoint();
  }

 private:
  asio::io_context io_;
  std::list<tcp::acceptor> acceptors_;
  std::list<tcp::socket> fillers_;
};

class HappyEyeballs : public ::testing::Test {
 protected:
  Outcome connect(std::vector<tcp::endpoint> endpoints, ConnectTimings timings) {
    auto done = asio::co_spawn(asio::make_strand(rt_.executor()), attempt(std::move(endpoints), timings),
                               asio::use_future);
    if (done.wait_for(20s) != std::future_status::ready) {
      std::fprintf(stderr, "connect did not finish\n");
      std::abort();
    }
    return done.get();
  }

  Runtime rt_{2};
  Listeners listen_;
};

TEST_F(HappyEyeballs, SilentFirstFamilyHandsOverToTheOtherAfterTheDelay) {
  const auto silent = listen_.silent("::1");
  const auto good = listen_.accepting("127.0.0.1");
  const auto r = connect({silent, good}, ConnectTimings{10s, 50ms});
  EXPECT_EQ(r.peer, good);
}

TEST_F(HappyEyeballs, FailingFirstFamilyStartsTheOtherAtOnce) {
  const auto refused = listen_.refusing("::1");
  const auto good = listen_.accepting("127.0.0.1");
  // A delay far beyond the test's bound: only the early hand-over can finish in time.
  const auto r = connect({refused, good}, ConnectTimings{10s, 1h});
  EXPECT_EQ(r.peer, good);
}

TEST_F(HappyEyeballs, FirstFamilyThatConnectsWins) {
  const auto good6 = listen_.accepting("::1");
  const auto good4 = listen_.accepting("127.0.0.1");
  const auto r = connect({good6, good4}, ConnectTimings{10s, 1h});
  EXPECT_EQ(r.peer, good6);
}

TEST_F(HappyEyeballs, AddressesOfOneFamilyAreTriedInOrderEachWithItsShareOfTheTime) {
  const auto silent = listen_.silent("127.0.0.1");
  const auto refused = listen_.refusing("127.0.0.1");
  const auto good = listen_.accepting("127.0.0.1");
  // 300 ms over three addresses: the silent one is given up after 100 ms.
  const auto r = connect({silent, refused, good}, ConnectTimings{300ms, 1h});
  EXPECT_EQ(r.peer, good);
}

TEST_F(HappyEyeballs, FailuresReportTheLastError) {
  EXPECT_EQ(connect({listen_.silent("127.0.0.1")}, ConnectTimings{100ms, 1h}).error, "connect timeout");
  EXPECT_EQ(connect({listen_.refusing("127.0.0.1"), listen_.refusing("::1")}, ConnectTimings{10s, 1h}).error,
            "Connection refused");
  EXPECT_EQ(connect({}, ConnectTimings{}).error, "no addresses to connect to");
}

}  // namespace
}  // namespace ostrelan
