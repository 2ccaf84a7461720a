// The TLS stream's ends: what stops its reads and writes for certain, and what
// a write that fails half-way reports. Real TLS 1.3 on loopback, the stream as
// the client of a test server.
#include "tls/tls_stream.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "ca/ca_state.h"
#include "support/temp_dir.h"
#include "tls_test_server.h"
#include "upstream/upstream_tls.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using test::TlsTestServer;
using Stream = TlsTestServer::Stream;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The server side: reads nothing for `hold`, then reads whatever comes until
// the client goes. `received` counts what it read.
struct Peer {
  std::chrono::milliseconds hold{0};
  std::atomic<std::size_t> received{0};
};

class TlsStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    auto ca = load_or_create_ca(dir_.path());
    ASSERT_TRUE(ca) << ca.error().display();
    auto leaf = mint_leaf_cert(**ca, "127.0.0.1");
    ASSERT_TRUE(leaf);
    auto tls = make_upstream_tls_context(RootSources{{dir_ / "ca-cert.pem"}, {}});
    ASSERT_TRUE(tls);
    ctx_ = *tls;
    server_ = std::make_unique<TlsTestServer>(**leaf, [this](Stream& s, int) -> asio::awaitable<void> {
      asio::steady_timer wait(s.get_executor(), peer_.hold);
      co_await wait.async_wait(kTuple);
      char buf[65536];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        peer_.received += n;
        if (ec) co_return;
      }
    });
  }

  // A handshaken stream towards the server, on `io_`.
  std::unique_ptr<TlsStream> connect() {
    asio::ip::tcp::socket socket(io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), server_->port()});
    auto tls = std::make_unique<TlsStream>(std::move(socket), ctx_.get());
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls->native_handle()), "127.0.0.1");
    error_code ec = asio::error::would_block;
    tls->async_handshake(asio::ssl::stream_base::client, [&](error_code e) { ec = e; });
    io_.run_for(5s);
    io_.restart();
    EXPECT_FALSE(ec) << ec.message();
    return tls;
  }

  // Runs the io until `done` or 5 s.
  void run_until(const std::atomic<bool>& done) {
    for (int i = 0; i < 500 && !done; ++i) {
      io_.run_for(10ms);
      io_.restart();
    }
  }

  test::TempDir dir_;
  std::shared_ptr<SSL_CTX> ctx_;
  Peer peer_;
  std::unique_ptr<TlsTestServer> server_;
  asio::io_context io_;
};

TEST_F(TlsStreamTest, AbortedReadsEndTheWaitingReadAndEveryLaterOneWhileWritesGoOn) {
  auto tls = connect();
  char buf[16];
  std::atomic<bool> done{false};
  error_code first;
  tls->async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) {
    first = ec;
    done = true;
  });
  io_.run_for(50ms);  // the read waits: the server sends nothing
  io_.restart();
  EXPECT_FALSE(done);
  tls->abort_reads();
  run_until(done);
  EXPECT_EQ(first, asio::error::timed_out);

  done = false;
  error_code later;
  tls->async_read_some(asio::buffer(buf), [&](error_code ec, std::size_t) {
    later = ec;
    done = true;
  });
  run_until(done);
  EXPECT_EQ(later, asio::error::timed_out);

  done = false;
  error_code wrote = asio::error::would_block;
  asio::async_write(*tls, asio::buffer(std::string(1000, 'x')), [&](error_code ec, std::size_t) {
    wrote = ec;
    done = true;
  });
  run_until(done);
  EXPECT_FALSE(wrote) << wrote.message();
  for (int i = 0; i < 500 && peer_.received < 1000; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(peer_.received, 1000u);
}

// Fills the socket until a write has to wait for the server, which reads
// nothing for a while; the waiting write's handler goes to `on_done`.
template <class Handler>
void write_until_waiting(asio::io_context& io, TlsStream& tls, const std::string& data, Handler on_done,
                         asio::cancellation_signal* cancel = nullptr) {
  for (int i = 0; i < 10'000 && !tls.write_waiting(); ++i) {
    auto finished = std::make_shared<bool>(false);
    auto handler = [finished, on_done](error_code ec, std::size_t n) mutable {
      *finished = true;
      on_done(ec, n, false);
    };
    if (cancel)
      tls.async_write_some(asio::buffer(data), asio::bind_cancellation_slot(cancel->slot(), handler));
    else
      tls.async_write_some(asio::buffer(data), handler);
    io.poll();
    io.restart();
    if (!*finished && tls.write_waiting()) {
      // Left pending: from now on its completion is the one that counts.
      return;
    }
    while (!*finished) {
      io.run_one_for(100ms);
      io.restart();
    }
  }
  FAIL() << "the write never had to wait";
}

TEST_F(TlsStreamTest, AbortEndsAWriteThatWaitsForThePeer) {
  peer_.hold = 10s;
  auto tls = connect();
  const std::string data(256 * 1024, 'x');
  std::atomic<bool> done{false};
  error_code last;
  write_until_waiting(io_, *tls, data, [&](error_code ec, std::size_t, bool) {
    last = ec;
    done = true;
  });
  done = false;
  ASSERT_TRUE(tls->write_waiting());
  const auto sent = tls->bytes_sent();
  EXPECT_GT(sent, 0u);
  tls->abort();
  run_until(done);
  EXPECT_EQ(last, asio::error::timed_out);
  EXPECT_FALSE(tls->write_waiting());
}

// A write cancelled while it waits has already sealed its records: some of
// them may be out. It reports the plaintext it took, and the stream takes
// nothing more, so a caller cannot send those bytes a second time.
TEST_F(TlsStreamTest, AWriteCancelledAfterSealingReportsWhatItTookAndFailsTheStream) {
  peer_.hold = 10s;
  auto tls = connect();
  const std::string data(256 * 1024, 'x');
  asio::cancellation_signal cancel;
  std::atomic<bool> done{false};
  error_code last;
  std::size_t taken = 0;
  write_until_waiting(
      io_, *tls, data,
      [&](error_code ec, std::size_t n, bool) {
        last = ec;
        taken = n;
        done = true;
      },
      &cancel);
  done = false;
  cancel.emit(asio::cancellation_type::terminal);
  run_until(done);
  EXPECT_EQ(last, asio::error::operation_aborted);
  EXPECT_EQ(taken, data.size());

  done = false;
  error_code again;
  std::size_t again_n = 1;
  tls->async_write_some(asio::buffer(data), [&](error_code ec, std::size_t n) {
    again = ec;
    again_n = n;
    done = true;
  });
  run_until(done);
  EXPECT_EQ(again, asio::error::operation_aborted);
  EXPECT_EQ(again_n, 0u);
}

}  // namespace
}  // namespace ostrelan
