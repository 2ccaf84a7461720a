// The tunnel over real TLS on loopback: a real client, the tunnel served in
// its own task on a worker pool, and a request handler of the test's own.
#include "tunnel/tunnel_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string_view>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "http/chunk_framing.h"
#include "support/chunked_bodies.h"
#include "support/temp_dir.h"
#include "tunnel/deadline_body.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A body produced on the fly: `total` bytes of a repeating pattern in frames.
class PatternBody final : public BodyStream {
 public:
  PatternBody(std::size_t total, bool known) : left_(total), known_(known) {}
  asio::awaitable<ProxyResult<std::span<const std::byte>>> next_frame() override {
    const auto n = std::min<std::size_t>(left_, 10'000);
    for (std::size_t i = 0; i < n; ++i) buf_[i] = static_cast<char>('a' + (sent_ + i) % 26);
    sent_ += n;
    left_ -= n;
    co_return std::as_bytes(std::span(buf_.data(), n));
  }
  bool is_end_stream() const override { return left_ == 0; }
  std::optional<std::uint64_t> exact_length() const override {
    if (!known_) return std::nullopt;
    return left_;
  }

 private:
  std::size_t left_, sent_ = 0;
  bool known_;
  std::array<char, 10'000> buf_{};
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Answers with what it saw: method, target, Host, authority and body size;
// for /frames, the number of frames the body came in.
asio::awaitable<AgentResponse> echo_handler(AgentRequest req, std::shared_ptr<const std::string> authority) {
  std::size_t body = 0, frames = 0;
  bool intact = true;
  for (;;) {
    auto f = co_await req.body->next_frame();
    if (!f || f->empty()) break;
    ++frames;
    for (auto b : *f) intact &= static_cast<char>(b) == static_cast<char>('a' + body++ % 26);
  }
  std::string text = std::string(req.head.method_string()) + " " + std::string(req.head.target()) + " host=" +
                     std::string(req.head[http::field::host]) + " authority=" + *authority +
                     " body=" + std::to_string(body) + (intact ? "" : " corrupted");
  if (req.head.target() == "/frames") text = std::to_string(frames) + " frames";
  AgentResponse res = static_error_response(http::status::ok, text);
  if (req.head.target() == "/download") res.body = std::make_unique<PatternBody>(2'000'000, false);
  if (req.head.target() == "/download-known") res.body = std::make_unique<PatternBody>(2'000'000, true);
  co_return res;
}

// Answers with a body that streams steadily until its absolute deadline.
asio::awaitable<AgentResponse> endless_body_handler(AgentRequest, std::shared_ptr<const std::string>) {
  AgentResponse res = static_error_response(http::status::ok, "");
  auto ex = co_await asio::this_coro::executor;
  res.body = new_deadline_body(std::make_unique<PatternBody>(1'000'000'000, false), ex, 100ms, 100ms);
  co_return res;
}

// Accepts one agent and serves its tunnel; see TunnelTest::serve.
asio::awaitable<void> accept_and_serve(tcp::acceptor& acceptor,
                                              std::shared_ptr<std::promise<ProxyResult<void>>> done,
                                              TunnelSetup setup, std::string host, std::uint16_t port,
                                              std::size_t head_bytes) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  std::string rest;
  // Read until more than the head has arrived.
  while (head_bytes > 0 && rest.size() <= head_bytes) {
    const auto had = rest.size();
    rest.resize(had + 4096);
    const std::size_t n = co_await sock.async_read_some(asio::buffer(rest.data() + had, 4096), asio::use_awaitable);
    rest.resize(had + n);
  }
  rest.erase(0, head_bytes);
  auto result = co_await run_tunnel(std::move(sock), std::move(rest), std::move(host), port, std::move(setup));
  done->set_value(std::move(result));
}

asio::awaitable<void> serve_accepted(tcp::socket sock, std::shared_ptr<std::promise<ProxyResult<void>>> done,
                                     TunnelSetup setup, std::uint16_t port) {
  auto result = co_await run_tunnel(std::move(sock), "", "h.example", port, std::move(setup));
  done->set_value(std::move(result));
}

// Accepts agents one after another (the acceptor has one user) and serves each
// tunnel in a task of its own.
asio::awaitable<void> accept_many(tcp::acceptor& acceptor, asio::any_io_executor workers,
                                  std::vector<std::shared_ptr<std::promise<ProxyResult<void>>>> done,
                                  TunnelSetup setup) {
  for (std::size_t i = 0; i < done.size(); ++i) {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    spawn_task(workers, serve_accepted(std::move(sock), done[i], setup, static_cast<std::uint16_t>(8000 + i)));
  }
}

class TunnelTest : public testing::Test {
 protected:
  explicit TunnelTest(std::size_t workers = 4) : rt_(workers) {}

  void SetUp() override {
    auto ca = load_or_create_ca(dir_.path());
    ASSERT_TRUE(ca) << ca.error().display();
    ca_ = *ca;
    limits_.tls_handshake = 5s;
    limits_.request_head = 5s;
  }
  void TearDown() override { acceptor_.close(); }

  // Accepts one agent and serves its tunnel. With `head_bytes`, the first
  // bytes the agent sends are a CONNECT head of that length; whatever came
  // with it is replayed as the bytes behind the head.
  std::future<ProxyResult<void>> serve(std::string host, std::uint16_t port, RequestHandler handler = echo_handler,
                                       std::size_t head_bytes = 0) {
    auto done = std::make_shared<std::promise<ProxyResult<void>>>();
    auto future = done->get_future();
    TunnelSetup setup{&rt_.blocking_pool(), ca_, limits_, std::move(handler)};
    spawn_task(rt_.executor(), accept_and_serve(acceptor_, done, std::move(setup), host, port, head_bytes));
    return future;
  }

  // A TLS client towards the tunnel. `verify_host` is the name the leaf must carry.
  struct Client {
    // `receive_buffer`, when set, is the socket's SO_RCVBUF, set before it connects.
    Client(TunnelTest& t, const std::string& verify_host, const char* sni, int max_version = TLS1_3_VERSION,
           std::string_view before_tls = {}, int receive_buffer = 0, std::optional<tcp::endpoint> to = std::nullopt)
        : ctx(ssl::context::tls_client), stream(io, ctx) {
      ctx.load_verify_file((t.dir_ / "ca-cert.pem").string());
      SSL_set_max_proto_version(stream.native_handle(), max_version);
      stream.set_verify_mode(ssl::verify_peer);
      stream.set_verify_callback(ssl::host_name_verification(verify_host));
      if (sni) SSL_set_tlsext_host_name(stream.native_handle(), sni);
      static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
      SSL_set_alpn_protos(stream.native_handle(), alpn, sizeof alpn);
      const tcp::endpoint target = to ? *to : t.acceptor_.local_endpoint();
      if (receive_buffer > 0) {
        stream.next_layer().open(target.protocol());
        stream.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
      }
      stream.next_layer().connect(target);
      if (!before_tls.empty()) asio::write(stream.next_layer(), asio::buffer(before_tls));
    }
    boost::system::error_code handshake() {
      boost::system::error_code ec;
      stream.handshake(ssl::stream_base::client, ec);
      return ec;
    }
    http::response<http::string_body> request(http::verb method, std::string target, std::string body = {},
                                              bool close = false) {
      http::request<http::string_body> req(method, target, 11);
      req.set(http::field::host, "h.example");
      if (close) req.keep_alive(false);
      if (!body.empty()) {
        req.body() = std::move(body);
        req.prepare_payload();
      }
      http::write(stream, req);
      http::response<http::string_body> res;
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      http::read(stream, buffer, parser);
      return parser.release();
    }

    void send_raw(std::string_view bytes) { asio::write(stream, asio::buffer(bytes)); }

    // One response head and its Content-Length body, read byte by byte so
    // nothing behind it is taken from the stream.
    std::string read_response() {
      std::string out;
      char c;
      while (!out.ends_with("\r\n\r\n") && asio::read(stream, asio::buffer(&c, 1))) out += c;
      std::string lower = out;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      const auto at = lower.find("\r\ncontent-length: ");
      if (at == std::string::npos) return out;
      const std::size_t length = std::stoul(out.substr(at + 18));
      std::string body(length, '\0');
      asio::read(stream, asio::buffer(body));
      return out + body;
    }

    // Everything until the tunnel closes; `closed` says whether it did
    // within the bound (the socket is shut down from here otherwise).
    std::string read_to_end(bool& closed, std::chrono::milliseconds bound = 10s) {
      std::promise<void> finished;
      auto done = finished.get_future();
      std::atomic<bool> cut{false};
      const int fd = stream.next_layer().native_handle();
      std::thread watchdog([&] {
        if (done.wait_for(bound) == std::future_status::timeout) {
          cut = true;
          ::shutdown(fd, SHUT_RDWR);
        }
      });
      std::string out;
      char buf[4096];
      boost::system::error_code ec;
      while (!ec) out.append(buf, stream.read_some(asio::buffer(buf), ec));
      finished.set_value();
      watchdog.join();
      closed = !cut;
      return out;
    }

    asio::io_context io;
    ssl::context ctx;
    ssl::stream<tcp::socket> stream;
    beast::flat_buffer buffer;
  };

  static ProxyResult<void> wait(std::future<ProxyResult<void>>& f) {
    if (f.wait_for(20s) != std::future_status::ready) return ProxyError{"TEST", "tunnel did not end"};
    return f.get();
  }

  test::TempDir dir_;
  CaHandle ca_;
  ServerLimits limits_;
  Runtime rt_;
  tcp::acceptor acceptor_{rt_.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

// One worker: the test can hold the thread that runs the tunnel's reactor.
class OneWorkerTunnelTest : public TunnelTest {
 protected:
  OneWorkerTunnelTest() : TunnelTest(1) {}

  // Occupies the worker until the returned promise is set: whatever arrives
  // meanwhile is seen by the tunnel in one reactor pass.
  std::promise<void> hold_worker() {
    std::promise<void> held, release;
    asio::post(rt_.executor(), [&held, r = release.get_future()] {
      held.set_value();
      r.wait();
    });
    held.get_future().wait();
    return release;
  }
};

TEST_F(TunnelTest, ServesRequestsOneAfterAnotherAndEndsSilentlyOnAClose) {
  auto done = serve("h.example", 8443);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(c.stream.native_handle(), &alpn, &alpn_len);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(alpn), alpn_len), "http/1.1");

  auto first = c.request(http::verb::get, "/one?x=1");
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "GET /one?x=1 host=h.example authority=h.example:8443 body=0\n");
  EXPECT_EQ(first[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(first[http::field::content_length], std::to_string(first.body().size()));
  EXPECT_EQ(first[http::field::date].size(), 29u);
  auto second = c.request(http::verb::post, "/two", pattern(100'000));
  EXPECT_EQ(second.body(), "POST /two host=h.example authority=h.example:8443 body=100000\n");

  c.stream.shutdown();
  auto r = wait(done);
  EXPECT_TRUE(r) << r.error().display();
}

TEST_F(TunnelTest, StreamsLargeBodiesBothWays) {
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  auto up = c.request(http::verb::put, "/upload", pattern(3'000'000));
  EXPECT_EQ(up.body(), "PUT /upload host=h.example authority=h.example body=3000000\n");
  auto chunked = c.request(http::verb::get, "/download");
  EXPECT_TRUE(chunked.chunked());
  EXPECT_EQ(chunked.body(), pattern(2'000'000));
  auto known = c.request(http::verb::get, "/download-known");
  EXPECT_EQ(known[http::field::content_length], "2000000");
  EXPECT_EQ(known.body(), pattern(2'000'000));
  c.stream.shutdown();
  EXPECT_TRUE(wait(done));
}

// The descriptor in this process whose peer is `peer`: the tunnel's side of a
// test client's connection. -1 when there is none.
int descriptor_with_peer(const tcp::endpoint& peer) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    tcp::endpoint ep;
    if (len > ep.capacity()) continue;
    std::memcpy(ep.data(), &addr, len);
    ep.resize(len);
    if (ep == peer) return fd;
  }
  return -1;
}

// A response head and its body are written one after the other: with Nagle's
// algorithm on, the second write would wait for the agent's delayed ACK.
TEST_F(TunnelTest, TheAgentsSocketSendsWithoutDelay) {
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  EXPECT_EQ(c.request(http::verb::get, "/").result_int(), 200);
  const int fd = descriptor_with_peer(c.stream.next_layer().local_endpoint());
  ASSERT_GE(fd, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  c.stream.shutdown();
  EXPECT_TRUE(wait(done));
}

// Frames as large as the TLS records that carry them: reading a few hundred
// bytes at a time costs a read, a hand-off and a write per few hundred bytes.
TEST_F(TunnelTest, RequestBodyFramesHoldWholeRecords) {
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  const std::size_t size = 2'000'000;
  auto res = c.request(http::verb::put, "/frames", pattern(size));
  const std::size_t frames = std::stoul(res.body());
  EXPECT_LE(frames, size / 8192) << res.body();
  c.stream.shutdown();
  EXPECT_TRUE(wait(done));
}

TEST_F(TunnelTest, AConnectionCloseRequestEndsTheTunnelCleanly) {
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  auto res = c.request(http::verb::get, "/", {}, /*close=*/true);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_TRUE(wait(done));
}

TEST_F(TunnelTest, PresentsTheConnectHostsLeafWhateverTheServerName) {
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "other.example");
  EXPECT_FALSE(c.handshake());
  c.stream.shutdown();
  EXPECT_TRUE(wait(done));
}

TEST_F(TunnelTest, AClientHelloRightBehindTheConnectHeadIsReplayed) {
  const std::string head = "CONNECT h.example:443 HTTP/1.1\r\n\r\n";
  auto done = serve("h.example", 443, echo_handler, head.size());
  Client c(*this, "h.example", "h.example", TLS1_3_VERSION, head);
  ASSERT_FALSE(c.handshake());
  EXPECT_EQ(c.request(http::verb::get, "/").result_int(), 200);
  c.stream.shutdown();
  EXPECT_TRUE(wait(done));
}

TEST_F(TunnelTest, ATls12OnlyClientIsRefused) {
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example", TLS1_2_VERSION);
  EXPECT_TRUE(c.handshake());
  auto r = wait(done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5071");
  EXPECT_TRUE(r.error().detail.starts_with("MITM handshake: ")) << r.error().detail;
  EXPECT_NE(r.error().detail, "MITM handshake timed out");
}

TEST_F(TunnelTest, AnAgentThatSendsNothingTimesOutInTheHandshake) {
  limits_.tls_handshake = 200ms;
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example");  // connected, silent
  auto r = wait(done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5071: MITM handshake timed out");
}

TEST_F(TunnelTest, NoRequestHeadWithinTheLimitEndsTheTunnel) {
  limits_.request_head = 400ms;
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  // The limit restarts after each response: requests spaced below it pass
  // even when together they take longer.
  for (int i = 0; i < 4; ++i) {
    if (i > 0) std::this_thread::sleep_for(150ms);
    EXPECT_EQ(c.request(http::verb::get, "/").result_int(), 200);
  }
  auto r = wait(done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5071: serve tunnel: read header from client timeout");
}

// The limit bounds the whole head, not only the wait for its first byte: an
// agent that stops in the middle of a head loses its tunnel all the same,
// whether the bytes came in one record or trickled in.
TEST_F(TunnelTest, AHeadLeftUnfinishedEndsTheTunnelAtTheLimit) {
  limits_.request_head = 400ms;
  for (const bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "trickled" : "one record");
    auto done = serve("h.example", 443);
    Client c(*this, "h.example", "h.example");
    ASSERT_FALSE(c.handshake());
    EXPECT_EQ(c.request(http::verb::get, "/").result_int(), 200);
    if (trickle) {
      for (const char* part : {"GET / HT", "TP/1.1\r\n", "Host: h"}) {
        c.send_raw(part);
        std::this_thread::sleep_for(100ms);
      }
    } else {
      c.send_raw("GET / HTTP/1.1\r\nHost: h.exa");
    }
    const auto started = std::chrono::steady_clock::now();
    auto r = wait(done);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "OL-5071: serve tunnel: read header from client timeout");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
}

// The head deadline cannot be lost. While the worker is held, the rest of a
// head arrives and the deadline passes: both wake in one reactor pass, the
// socket first, so the head's read is already under way, with its next
// completion queued, when the deadline fires. A cancellation alone finds no
// wait to cancel then, and the read would go on waiting for the rest of the
// head with no deadline at all.
TEST_F(OneWorkerTunnelTest, TheHeadDeadlineEndsAReadAlreadyUnderWay) {
  limits_.request_head = 200ms;
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  EXPECT_EQ(c.request(http::verb::get, "/").result_int(), 200);
  auto release = hold_worker();
  c.send_raw("GET / HTTP/1.1\r\nHost: h.exa");
  std::this_thread::sleep_for(600ms);
  release.set_value();
  auto r = wait(done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5071: serve tunnel: read header from client timeout");
}

// An agent that sends its last request and its closing alert together, and
// keeps the socket open, is done: the alert is taken in with the request's
// bytes, so the socket shows nothing more, and the tunnel must end on what
// the stream already holds rather than wait out the head limit.
TEST_F(OneWorkerTunnelTest, AClosingAlertThatCameWithTheRequestEndsTheTunnel) {
  limits_.request_head = 60s;
  auto done = serve("h.example", 443);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  auto release = hold_worker();
  c.send_raw("GET / HTTP/1.1\r\nHost: h.example\r\n\r\n");
  std::thread closer([&c] {
    boost::system::error_code ignored;
    c.stream.shutdown(ignored);  // sends the alert; returns once the tunnel answers or closes
  });
  std::this_thread::sleep_for(100ms);
  release.set_value();
  auto r = wait(done);
  closer.join();
  EXPECT_TRUE(r) << r.error().display();
}

// An agent that asks for a large body and stops reading it holds nothing
// past the stall limit: the write that makes no progress ends the tunnel,
// and with it whatever feeds the body.
TEST_F(TunnelTest, AnAgentThatStopsReadingIsLetGoAfterTheStallLimit) {
  limits_.write_stall = 300ms;
  auto body_released = std::make_shared<std::atomic<bool>>(false);
  struct Watched final : public BodyStream {
    explicit Watched(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
    ~Watched() override { *released = true; }
    asio::awaitable<ProxyResult<std::span<const std::byte>>> next_frame() override { return inner.next_frame(); }
    bool is_end_stream() const override { return inner.is_end_stream(); }
    std::optional<std::uint64_t> exact_length() const override { return inner.exact_length(); }
    PatternBody inner{std::size_t{1} << 40, false};
    std::shared_ptr<std::atomic<bool>> released;
  };
  RequestHandler endless = [body_released](AgentRequest,
                                           std::shared_ptr<const std::string>) -> asio::awaitable<AgentResponse> {
    AgentResponse res = static_error_response(http::status::ok, "");
    res.body = std::make_unique<Watched>(body_released);
    co_return res;
  };
  auto done = serve("h.example", 443, endless);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  c.send_raw("GET /big HTTP/1.1\r\nHost: h.example\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  auto r = wait(done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5071: serve tunnel: Connection timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(*body_released);
}

// A slow agent is not a stalled one. This agent takes 16 KiB every quarter of
// a second, far slower than the tunnel sends: the tunnel's socket buffer
// stays full, and the socket reports room again only once a third of it
// (some 130 KiB here) has drained, two seconds apart. Bytes still leave it at
// every read, and the tunnel goes on for as long as the agent reads. Once the
// agent stops, the tunnel is let go the stall limit later, give or take a
// sample. The agent's small receive buffer makes every read open its window.
TEST_F(TunnelTest, AnAgentThatReadsSlowlyKeepsItsTunnelUntilItStopsReading) {
  limits_.write_stall = 1s;
  RequestHandler endless = [](AgentRequest, std::shared_ptr<const std::string>) -> asio::awaitable<AgentResponse> {
    AgentResponse res = static_error_response(http::status::ok, "");
    res.body = std::make_unique<PatternBody>(std::size_t{1} << 40, false);
    co_return res;
  };
  auto done = serve("h.example", 443, endless);
  Client c(*this, "h.example", "h.example", TLS1_3_VERSION, {}, 16 * 1024);
  ASSERT_FALSE(c.handshake());
  const int tunnel_fd = descriptor_with_peer(c.stream.next_layer().local_endpoint());
  ASSERT_GE(tunnel_fd, 0);
  const int send_buffer = 200 * 1024;  // under the usual cap on what a socket may ask (wmem_max)
  ASSERT_EQ(::setsockopt(tunnel_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
  c.send_raw("GET /endless HTTP/1.1\r\nHost: h.example\r\n\r\n");

  // The records as they come off the socket: what counts is that they leave the tunnel.
  auto& raw = c.stream.next_layer();
  std::vector<char> step(16 * 1024);
  std::size_t taken = 0;
  auto last_read = std::chrono::steady_clock::now();
  for (const auto until = last_read + 5s; last_read < until;) {
    boost::system::error_code ec;
    taken += asio::read(raw, asio::buffer(step), ec);
    ASSERT_FALSE(ec) << ec.message();
    last_read = std::chrono::steady_clock::now();
    ASSERT_EQ(done.wait_for(0s), std::future_status::timeout) << "cut while reading, after " << taken << " bytes";
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const auto cut_after = std::chrono::steady_clock::now() - last_read;
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5071: serve tunnel: Connection timed out");
  EXPECT_GE(cut_after, 750ms);
  EXPECT_LT(cut_after, 3s);
}

// Accepts `count` agents on the acceptor's io_context and serves each tunnel
// on a strand of it; counts the tunnels that ended.
asio::awaitable<void> serve_count(tcp::acceptor& acceptor, int count, TunnelSetup setup, std::atomic<int>& ended) {
  for (int i = 0; i < count; ++i) {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(ex, run_tunnel(std::move(sock), "", "h.example", 443, setup),
                   [&ended](std::exception_ptr, ProxyResult<void>) { ++ended; });
  }
}

// The write watch looks every millisecond while its tunnel lives, and not
// once after it ends, even when its timer had already fired as the tunnel
// took its last step: once every tunnel has ended, the io_context that ran
// them has nothing left to do, and no tunnel's TLS state is kept.
TEST_F(TunnelTest, NoWriteWatchOutlivesItsTunnel) {
  constexpr int kTunnels = 200;
  limits_.write_stall = 4ms;  // a look every millisecond
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> ended{0};
  asio::co_spawn(io, serve_count(acceptor, kTunnels, TunnelSetup{&rt_.blocking_pool(), ca_, limits_, echo_handler}, ended),
                 asio::detached);
  std::promise<void> ran_out;
  auto out_of_work = ran_out.get_future();
  std::thread runner([&] {
    io.run();
    ran_out.set_value();
  });
  int answered = 0;
  for (int i = 0; i < kTunnels; ++i) {
    Client c(*this, "h.example", "h.example", TLS1_3_VERSION, {}, 0, acceptor.local_endpoint());
    if (c.handshake()) continue;
    if (c.request(http::verb::get, "/", {}, true).result_int() == 200) ++answered;
  }
  EXPECT_EQ(answered, kTunnels);
  for (int i = 0; i < 1000 && ended < kTunnels; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), kTunnels);
  const bool finished = out_of_work.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(finished) << "a write watch still runs after its tunnel ended";
  io.stop();
  runner.join();
}

// A request body still held when its tunnel ends (the upstream client may be
// busy writing it upstream) tells its reader, which stops.
TEST_F(TunnelTest, TheEndOfTheTunnelReachesARequestBodyStillHeld) {
  auto held = std::make_shared<std::vector<BodyStreamPtr>>();
  auto told = std::make_shared<std::atomic<int>>(0);
  RequestHandler holder = [held, told](AgentRequest req,
                                       std::shared_ptr<const std::string>) -> asio::awaitable<AgentResponse> {
    req.body->on_abandoned([told] { ++*told; });
    held->push_back(std::move(req.body));
    co_return static_error_response(http::status::ok, "early answer");
  };
  auto done = serve("h.example", 443, holder);
  {
    Client c(*this, "h.example", "h.example");
    ASSERT_FALSE(c.handshake());
    c.send_raw("POST / HTTP/1.1\r\nHost: h.example\r\nContent-Length: 100000\r\n\r\npart of it");
    EXPECT_NE(c.read_response().find("early answer"), std::string::npos);
    c.stream.next_layer().close();
  }
  (void)wait(done);
  EXPECT_EQ(*told, 1);
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A handler that answers 502 at once and never reads the request body.
RequestHandler refusing_handler(std::atomic<int>& calls) {
  return [&calls](AgentRequest, std::shared_ptr<const std::string>) -> asio::awaitable<AgentResponse> {
    ++calls;
    co_return static_error_response(http::status::bad_gateway, "refused");
  };
}

struct FramingCase {
  const char* what;
  std::string bytes;
  const char* status;
};

// Heads whose framing cannot be trusted get an answer, as an HTTP/1.1 server
// gives one, and the tunnel closes: nothing behind them is ever taken for a
// request of its own (the body text below would be one).
TEST_F(TunnelTest, RefusesRequestsWhoseFramingItCannotTrust) {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h.example\r\n\r\n";
  const std::string post = "POST /ok HTTP/1.1\r\nHost: h.example\r\n";
  const FramingCase cases[] = {
      {"coding not ending in chunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled, "400"},
      {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, "400"},
      {"length and coding", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"two lengths", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello" + smuggled, "400"},
      {"signed length", post + "Content-Length: +5\r\n\r\nhello", "400"},
      {"coding in HTTP/1.0", "POST /ok HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h.example\n\n", "400"},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : h.example\r\n\r\n", "400"},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 28), "400"},
      {"CR in a value", "GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", "400"},
      {"major version 2", "GET / HTTP/2.0\r\nHost: h.example\r\n\r\n", "505"},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(70'000, 'a') + "\r\n\r\n", "431"},
      // A coding the server does not implement, though the framing ends in
      // chunked: its body would reach the handler with its label gone.
      {"gzip then chunked", post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       "501"},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled, "501"},
      {"gzip alone", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, "400"},
      {"chunked twice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, "400"},
      // A Host that cannot name the one host the request is for.
      {"two Host lines", "GET / HTTP/1.1\r\nHost: h.example\r\nHost: h.example\r\n\r\n" + smuggled, "400"},
      {"a Host list", "GET / HTTP/1.1\r\nHost: h.example, evil.example\r\n\r\n" + smuggled, "400"},
      {"a Host with user information", "GET / HTTP/1.1\r\nHost: evil@h.example\r\n\r\n" + smuggled, "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> calls{0};
    auto done = serve("h.example", 443, refusing_handler(calls));
    Client agent(*this, "h.example", "h.example");
    ASSERT_FALSE(agent.handshake());
    agent.send_raw(c.bytes);
    bool closed = false;
    const std::string got = agent.read_to_end(closed);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::string(c.status) + " ")) << got;
    EXPECT_NE(got.find("\r\nconnection: close\r\n"), std::string::npos) << got;
    EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_TRUE(closed);
    EXPECT_EQ(calls.load(), 0);
    auto r = wait(done);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("OL-5071: serve tunnel: ")) << r.error().display();
  }
}

struct ChunkedBodyCase {
  const char* what;
  std::string body;  // behind a chunked request head
  bool handler_reads;
  const char* answer;  // the status the agent gets
  const char* ended;   // how the tunnel ends; null: it goes on
};

// Beast holds a chunk-size line, or a trailer section, whole before it takes
// any of it. One that runs on (or a chunk size that is no number) gets the
// request a 400 and the tunnel closes; read by nobody, the body's skip stops
// at it and the tunnel closes behind the answer it already has. Honest
// extensions and trailers pass. Each body below is read to its last byte
// before the refusal, so the close never cuts the answer short.
TEST_F(TunnelTest, ChunkedBodyFramingThatRunsOnIsRefused) {
  const std::string head = "POST /c HTTP/1.1\r\nHost: h.example\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string trailer;
  while (trailer.size() <= 64 * 1024) trailer += "X-Trailer: " + std::string(100, 't') + "\r\n";
  const ChunkedBodyCase cases[] = {
      {"endless extension", "5;e=" + std::string(8 * 1024, 'x'), true, "400",
       "OL-5071: serve tunnel: read request body: chunk-size line too long"},
      {"endless extension after a chunk", "5\r\nabcde\r\n5;e=" + std::string(8 * 1024, 'x'), true, "400",
       "OL-5071: serve tunnel: read request body: chunk-size line too long"},
      {"endless last-chunk extension", "0;e=" + std::string(8 * 1024, 'x'), true, "400",
       "OL-5071: serve tunnel: read request body: chunk-size line too long"},
      {"endless trailer", "5\r\nabcde\r\n0\r\n" + trailer, true, "400",
       "OL-5071: serve tunnel: read request body: trailer section too long"},
      {"a chunk size that is no number", "zz\r\nabcde\r\n0\r\n\r\n", true, "400",
       "OL-5071: serve tunnel: read request body: bad chunk"},
      {"endless extension nobody reads", "5;e=" + std::string(8 * 1024, 'x'), false, "502", ""},
      {"honest extensions and trailers", "5;name=value;q=\"a b\"\r\nabcde\r\n0;last\r\nX-A: 1\r\nX-B: 2\r\n\r\n", true,
       "200", nullptr},
      // Whole lines and sections, each read at once, are held to the same bounds.
      {"a whole line at the limit", test::chunked_with_line(kChunkLineLimit, "abcde"), true, "200", nullptr},
      {"a whole line one past it", test::chunked_with_line(kChunkLineLimit + 1, "abcde"), true, "400",
       "OL-5071: serve tunnel: read request body: chunk-size line too long"},
      {"a whole 12 KiB line", test::chunked_with_line(12 * 1024, "abcde"), true, "400",
       "OL-5071: serve tunnel: read request body: chunk-size line too long"},
      {"whole trailers at the limit", test::chunked_with_trailer(kTrailerLimit, 100, "abcde"), true, "200", nullptr},
      {"whole trailers one past it", test::chunked_with_trailer(kTrailerLimit + 1, 100, "abcde"), true, "400",
       "OL-5071: serve tunnel: read request body: trailer section too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> calls{0};
    auto done = serve("h.example", 443, c.handler_reads ? RequestHandler(echo_handler) : refusing_handler(calls));
    Client agent(*this, "h.example", "h.example");
    ASSERT_FALSE(agent.handshake());
    agent.send_raw(head + c.body);
    if (!c.ended) {
      const std::string answer = agent.read_response();
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
      EXPECT_NE(answer.find("POST /c host=h.example authority=h.example body=5\n"), std::string::npos) << answer;
      EXPECT_EQ(agent.request(http::verb::get, "/next").result_int(), 200);
      agent.stream.shutdown();
      EXPECT_TRUE(wait(done));
      continue;
    }
    bool closed = false;
    const std::string got = agent.read_to_end(closed, 5s);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::string(c.answer) + " ")) << got;
    EXPECT_EQ(count_of(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_TRUE(closed);
    auto r = wait(done);
    if (*c.ended == '\0') {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      EXPECT_NE(got.find("\r\nconnection: close\r\n"), std::string::npos) << got;
      EXPECT_EQ(r ? "no error" : r.error().display(), c.ended);
    }
  }
}

// A body the handler left unread is skipped so the tunnel can go on, but
// only within the time the next head would have: an agent that stops halfway
// no longer holds its tunnel slot for ever.
TEST_F(TunnelTest, AnUnreadBodyIsSkippedOnlyWithinTheHeadTimeout) {
  limits_.request_head = 300ms;
  std::atomic<int> calls{0};
  auto done = serve("h.example", 443, refusing_handler(calls));
  Client agent(*this, "h.example", "h.example");
  ASSERT_FALSE(agent.handshake());
  const std::string head = "POST / HTTP/1.1\r\nHost: h.example\r\nContent-Length: 1000\r\n\r\n";
  agent.send_raw(head + std::string(1000, 'x'));
  EXPECT_TRUE(agent.read_response().starts_with("HTTP/1.1 502 "));
  agent.send_raw(head + std::string(10, 'x'));  // then silence
  EXPECT_TRUE(agent.read_response().starts_with("HTTP/1.1 502 "));
  auto r = wait(done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5071: serve tunnel: read header from client timeout");
  EXPECT_EQ(calls.load(), 2);
}

// "100 Continue" only ever comes before the final response. Refused before
// its body was asked for, the agent may send the body or not, so the tunnel
// closes after the answer rather than read what follows as a request.
TEST_F(TunnelTest, NeverSendsContinueAfterTheFinalResponse) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: h.example\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  {
    std::atomic<int> calls{0};
    auto done = serve("h.example", 443, refusing_handler(calls));
    Client agent(*this, "h.example", "h.example");
    ASSERT_FALSE(agent.handshake());
    agent.send_raw(head);
    const std::string answer = agent.read_response();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 ")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    agent.send_raw("helloGET /next HTTP/1.1\r\nHost: h.example\r\n\r\n");
    bool closed = false;
    const std::string rest = agent.read_to_end(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(wait(done));
  }
  // A handler that reads the body still has it asked for.
  auto done = serve("h.example", 443);
  Client agent(*this, "h.example", "h.example");
  ASSERT_FALSE(agent.handshake());
  agent.send_raw(head);
  EXPECT_EQ(agent.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
  agent.send_raw("abcde");
  const std::string answer = agent.read_response();
  EXPECT_NE(answer.find("POST / host=h.example authority=h.example body=5"), std::string::npos) << answer;
  agent.stream.shutdown();
  EXPECT_TRUE(wait(done));
}

// HTTP/1.0 knows no chunked coding: a body of unknown length ends with the
// connection, and a known length keeps it when the agent asked to.
TEST_F(TunnelTest, AnHttp10AgentGetsBodiesItCanRead) {
  auto done = serve("h.example", 443);
  Client agent(*this, "h.example", "h.example");
  ASSERT_FALSE(agent.handshake());
  agent.send_raw("GET /download-known HTTP/1.0\r\nHost: h.example\r\nConnection: keep-alive\r\n\r\n");
  http::response_parser<http::string_body> known;
  known.body_limit(boost::none);
  http::read(agent.stream, agent.buffer, known);
  EXPECT_EQ(known.get()[http::field::content_length], "2000000");
  EXPECT_EQ(known.get()[http::field::connection], "keep-alive");
  EXPECT_EQ(known.get().body(), pattern(2'000'000));

  agent.send_raw("GET /download HTTP/1.0\r\nHost: h.example\r\nConnection: keep-alive\r\n\r\n");
  bool closed = false;
  std::string got = agent.read_to_end(closed);
  got.insert(0, static_cast<const char*>(agent.buffer.cdata().data()), agent.buffer.size());
  EXPECT_TRUE(closed);
  const auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const std::string head = got.substr(0, head_end + 2);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(got.substr(head_end + 4), pattern(2'000'000));
  EXPECT_TRUE(wait(done));
}

TEST_F(TunnelTest, AFailingResponseBodyEndsTheTunnelWithItsError) {
  auto done = serve("h.example", 443, endless_body_handler);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  http::request<http::empty_body> req(http::verb::get, "/", 11);
  http::write(c.stream, req);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read(c.stream, c.buffer, parser, ec);
  EXPECT_TRUE(ec);  // the response never completes
  auto r = wait(done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "OL-5071: serve tunnel: OL-5073: body exceeded the absolute transfer deadline; tearing down the tunnel");
}

TEST_F(TunnelTest, ABodyReadToItsLastByteButStillHeldKeepsTheTunnelOpen) {
  // As the upstream side does: every byte of the body read, the end not asked
  // for, and the body still held while the response goes back.
  auto held = std::make_shared<std::vector<BodyStreamPtr>>();
  RequestHandler holder = [held](AgentRequest req,
                                 std::shared_ptr<const std::string>) -> asio::awaitable<AgentResponse> {
    std::size_t n = 0;
    while (req.body->exact_length().value_or(1) > 0) {
      auto f = co_await req.body->next_frame();
      if (!f || f->empty()) break;
      n += f->size();
    }
    held->push_back(std::move(req.body));
    co_return static_error_response(http::status::ok, "body=" + std::to_string(n));
  };
  auto done = serve("h.example", 443, holder);
  Client c(*this, "h.example", "h.example");
  ASSERT_FALSE(c.handshake());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request(http::verb::post, "/", pattern(50'000)).body(), "body=50000\n");
  c.stream.shutdown();
  EXPECT_TRUE(wait(done));
}

TEST_F(TunnelTest, TwoPortsOfOneHostShareTheCachedLeaf) {
  auto leaf_der = [this](std::uint16_t port) {
    auto done = serve("h.example", port);
    Client c(*this, "h.example", "h.example");
    EXPECT_FALSE(c.handshake());
    X509* cert = SSL_get0_peer_certificate(c.stream.native_handle());
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    c.stream.shutdown();
    EXPECT_TRUE(wait(done));
    return out;
  };
  EXPECT_EQ(leaf_der(443), leaf_der(8443));
}

TEST_F(TunnelTest, ManyTunnelsAtOnceEachServeTheirOwnRequests) {
  constexpr int kAgents = 24;
  std::vector<std::shared_ptr<std::promise<ProxyResult<void>>>> done;
  std::vector<std::future<ProxyResult<void>>> tunnels;
  for (int i = 0; i < kAgents; ++i) {
    done.push_back(std::make_shared<std::promise<ProxyResult<void>>>());
    tunnels.push_back(done.back()->get_future());
  }
  spawn_task(rt_.executor(), accept_many(acceptor_, rt_.executor(), done,
                                         TunnelSetup{&rt_.blocking_pool(), ca_, limits_, echo_handler}));
  std::atomic<int> answered{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([this, &answered] {
      Client c(*this, "h.example", "h.example");
      if (c.handshake()) return;
      for (int r = 0; r < 3; ++r) {
        auto res = c.request(http::verb::post, "/n" + std::to_string(r), pattern(20'000 * (r + 1)));
        const std::string tail = "body=" + std::to_string(20'000 * (r + 1)) + "\n";
        if (res.body().ends_with(tail) && res.body().starts_with("POST /n" + std::to_string(r) + " ")) ++answered;
      }
      c.stream.shutdown();
    });
  }
  for (auto& t : agents) t.join();
  EXPECT_EQ(answered.load(), 3 * kAgents);
  for (auto& t : tunnels) EXPECT_TRUE(wait(t));
}

}  // namespace
}  // namespace ostrelan
