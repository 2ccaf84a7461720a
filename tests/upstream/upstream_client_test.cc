// The upstream client against a real TLS 1.3 server on loopback, with
// certificates minted for the test by a test CA that the client trusts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "ca/ca_state.h"
#include "http/beast_parser.h"
#include "http/chunk_framing.h"
#include "support/chunked_bodies.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "tls_test_server.h"
#include "upstream/upstream_client.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using test::TlsTestServer;
using Stream = TlsTestServer::Stream;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Runs a client-side task on a strand of the runtime's workers, as a tunnel does.
template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
  auto done = asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_future);
  if (done.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "client task did not finish\n");
    std::abort();
  }
  return done.get();
}

asio::awaitable<ProxyResult<std::string>> read_all(BodyStream& body) {
  std::string out;
  for (;;) {
    auto frame = co_await body.next_frame();
    if (!frame) co_return frame.error();
    if (frame->empty()) co_return ProxyResult<std::string>(boost::system::in_place_value, std::move(out));
    out.append(reinterpret_cast<const char*>(frame->data()), frame->size());
  }
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// A request body served from memory in frames of a fixed size. It may hide
// its length, fail at a given frame, or hold a frame back until its gate opens.
class MemoryBody final : public BodyStream {
 public:
  MemoryBody(std::string data, std::size_t frame, bool length_known)
      : data_(std::move(data)), frame_(frame), length_known_(length_known) {}

  std::optional<std::size_t> fail_at_frame;
  std::optional<std::size_t> gate_before_frame;
  asio::steady_timer* gate = nullptr;  // cancelled to open
  int* frames_given = nullptr;
  bool* released = nullptr;  // set when the body is let go

  ~MemoryBody() override {
    if (released) *released = true;
  }

  void on_abandoned(std::function<void()> hook) override { abandon = std::move(hook); }
  std::function<void()> abandon;  // what the tunnel's end would call

  asio::awaitable<ProxyResult<std::span<const std::byte>>> next_frame() override {
    if (gate_before_frame && index_ == *gate_before_frame && gate) {
      co_await gate->async_wait(kTuple);
      // A reader that gives up on the body cancels the wait; the body then fails.
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return ProxyError::make("OL-5072", "abandoned");
    }
    if (fail_at_frame && index_ == *fail_at_frame) co_return ProxyError::make("OL-5072", "agent body stalled");
    if (at_ >= data_.size()) co_return std::span<const std::byte>{};
    const std::size_t n = std::min(frame_, data_.size() - at_);
    std::span<const std::byte> out(reinterpret_cast<const std::byte*>(data_.data()) + at_, n);
    at_ += n;
    ++index_;
    if (frames_given) ++*frames_given;
    co_return out;
  }
  bool is_end_stream() const override { return at_ >= data_.size(); }
  std::optional<std::uint64_t> exact_length() const override {
    if (!length_known_) return std::nullopt;
    return data_.size() - at_;
  }

 private:
  std::string data_;
  std::size_t frame_;
  bool length_known_;
  std::size_t at_ = 0;
  std::size_t index_ = 0;
};

UpstreamRequest make_request(http::verb method, const std::string& host, std::uint16_t port,
                             const std::string& target = "/") {
  UpstreamRequest req;
  req.head.method(method);
  req.head.target(target);
  req.head.version(11);
  req.host = host;
  req.port = port;
  return req;
}

// Answers every request on a connection with the connection's number.
asio::awaitable<void> numbered_connections(Stream& s, int index) {
  beast::flat_buffer buffer;
  while (auto req = co_await test::read_request(s, buffer)) {
    if (!co_await test::write_raw(s, test::plain_response("conn=" + std::to_string(index)))) co_return;
  }
}

class UpstreamClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = load_or_create_ca(ca_dir_.path());
    ASSERT_TRUE(ca) << ca.error().display();
    ca_ = *ca;
    auto tls = make_upstream_tls_context(RootSources{{ca_dir_ / "ca-cert.pem"}, {}});
    ASSERT_TRUE(tls);
    tls_ = *tls;
  }

  CertifiedKeyHandle leaf(const std::string& host, const CaState* ca = nullptr) {
    auto minted = mint_leaf_cert(ca ? *ca : *ca_, host);
    if (!minted) std::abort();
    return *minted;
  }

  std::unique_ptr<UpstreamClient> client(bool allow_private = true, UpstreamOptions options = {}) {
    return std::make_unique<UpstreamClient>(rt_.executor(), tls_, GuardedResolver(rt_.blocking_pool(), allow_private),
                                            std::move(options));
  }

  // One request whose body is read to its end: "status body" or the error.
  std::string fetch(UpstreamClient& c, UpstreamRequest req) {
    return run(rt_, [&]() -> asio::awaitable<std::string> {
      auto pending = c.request(std::move(req));
      auto res = co_await std::move(pending);
      if (!res) co_return res.error().display();
      auto body = co_await read_all(*res->body);
      if (!body) co_return "body error: " + body.error().display();
      co_return std::to_string(res->head.result_int()) + " " + *body;
    }());
  }

  Runtime rt_{2};
  test::TempDir ca_dir_;
  CaHandle ca_;
  std::shared_ptr<SSL_CTX> tls_;
};

// ---------------------------------------------------------------------------
// Pooling.

TEST_F(UpstreamClientTest, ReusesAnIdleConnection) {
  TlsTestServer server(*leaf("127.0.0.1"), numbered_connections);
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=0");
  EXPECT_EQ(c->idle_connections(), 1u);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=0");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(UpstreamClientTest, IdleConnectionIsReusedUpToTheIdleLimitOnly) {
  TlsTestServer server(*leaf("127.0.0.1"), numbered_connections);
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  UpstreamOptions options;
  options.clock = [now] { return *now; };
  auto c = client(true, options);
  const auto req = [&] { return make_request(http::verb::get, "127.0.0.1", server.port()); };
  EXPECT_EQ(fetch(*c, req()), "200 conn=0");
  *now += 90s;  // exactly the limit: still fresh
  EXPECT_EQ(fetch(*c, req()), "200 conn=0");
  *now += 90s + 1ms;  // idle for longer than the limit
  EXPECT_EQ(fetch(*c, req()), "200 conn=1");
  EXPECT_EQ(server.accepted(), 2);
}

TEST_F(UpstreamClientTest, ConnectionsArePooledPerHostAndPort) {
  TlsTestServer a(*leaf("127.0.0.1"), numbered_connections);
  TlsTestServer b(*leaf("127.0.0.1"), numbered_connections);
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", a.port())), "200 conn=0");
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", b.port())), "200 conn=0");
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", a.port())), "200 conn=0");
  EXPECT_EQ(c->idle_connections(), 2u);
  EXPECT_EQ(a.accepted(), 1);
  EXPECT_EQ(b.accepted(), 1);
}

TEST_F(UpstreamClientTest, ExpiredConnectionsOfOtherHostsAreSweptAway) {
  TlsTestServer a(*leaf("127.0.0.1"), numbered_connections);
  TlsTestServer b(*leaf("127.0.0.1"), numbered_connections);
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  UpstreamOptions options;
  options.clock = [now] { return *now; };
  auto c = client(true, options);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", a.port())), "200 conn=0");
  *now += 91s;
  // Only b is asked for, yet a's connection, idle for too long, is closed too.
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", b.port())), "200 conn=0");
  EXPECT_EQ(c->idle_connections(), 1u);
}

TEST_F(UpstreamClientTest, ConnectionThePeerClosedIsNotReused) {
  std::atomic<bool> closed{false};
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int index) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (!co_await test::read_request(s, buffer)) co_return;
    co_await test::write_raw(s, test::plain_response("conn=" + std::to_string(index)));
    boost::system::error_code ec;
    s.next_layer().close(ec);  // while the client holds the connection idle
    closed = true;
  });
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=0");
  for (int i = 0; i < 5000 && !closed; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(closed);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=1");
}

TEST_F(UpstreamClientTest, ConnectionCloseResponseIsNotPooled) {
  TlsTestServer server(*leaf("127.0.0.1"), [](Stream& s, int index) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (!co_await test::read_request(s, buffer)) co_return;
    co_await test::write_raw(s, test::plain_response("conn=" + std::to_string(index), "Connection: close\r\n"));
  });
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=0");
  EXPECT_EQ(c->idle_connections(), 0u);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=1");
}

TEST_F(UpstreamClientTest, BodyReleasedBeforeItsEndClosesTheConnection) {
  const std::string big = random_bytes(1 << 20, 1);
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int index) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (auto req = co_await test::read_request(s, buffer)) {
      const std::string body = req->target() == "/big" ? big : "conn=" + std::to_string(index);
      if (!co_await test::write_raw(s, test::plain_response(body))) co_return;
    }
  });
  auto c = client();
  const auto first = run(rt_, [&]() -> asio::awaitable<std::size_t> {
    auto pending = c->request(make_request(http::verb::get, "127.0.0.1", server.port(), "/big"));
    auto res = co_await std::move(pending);
    if (!res) co_return 0;
    auto frame = co_await res->body->next_frame();
    co_return frame ? frame->size() : 0;  // the body is released here, unread
  }());
  EXPECT_GT(first, 0u);
  EXPECT_EQ(c->idle_connections(), 0u);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=1");
}

TEST_F(UpstreamClientTest, NewConnectionResumesTheServersSession) {
  TlsTestServer server(*leaf("localhost"), [](Stream& s, int index) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (!co_await test::read_request(s, buffer)) co_return;
    co_await test::write_raw(s, test::plain_response("conn=" + std::to_string(index), "Connection: close\r\n"));
  });
  TlsTestServer other(*leaf("localhost"), numbered_connections);
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "localhost", server.port())), "200 conn=0");
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "localhost", server.port())), "200 conn=1");
  EXPECT_EQ(server.resumed(), (std::vector<bool>{false, true}));
  // A session is only offered back to the server (host and port) that issued it.
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "localhost", other.port())), "200 conn=0");
  EXPECT_EQ(other.resumed(), std::vector<bool>{false});
}

// ---------------------------------------------------------------------------
// Names, addresses and certificates.

TEST_F(UpstreamClientTest, NameThatResolvesOnlyToLoopbackIsRefused) {
  TlsTestServer server(*leaf("localhost"), numbered_connections);
  auto c = client(false);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "localhost", server.port())),
            "client error (Connect): OL-5070: localhost resolves only to blocked (private/link-local/IMDS) addresses");
  EXPECT_EQ(server.accepted(), 0);
}

TEST_F(UpstreamClientTest, NameIsAllowedWithThePrivateOptIn) {
  TlsTestServer server(*leaf("localhost"), numbered_connections);
  auto c = client(true);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "localhost", server.port())), "200 conn=0");
  // A name goes out as SNI; no ALPN protocol is offered.
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
  EXPECT_FALSE(server.any_alpn_offered());
}

TEST_F(UpstreamClientTest, IpLiteralIsVerifiedAsAnAddressWithoutSni) {
  TlsTestServer server(*leaf("127.0.0.1"), numbered_connections);
  auto c = client(false);  // literals are not resolved, so the guard does not apply here
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=0");
  EXPECT_EQ(server.server_names(), std::vector<std::string>{""});
}

struct CertCase {
  const char* name;
  const char* connect_host;  // what the client asks for
  const char* cert_host;     // what the certificate names
  bool other_ca;             // signed by another CA with the trusted one's name
  const char* reason;        // in the error text
  friend void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }
};

class UpstreamCertificateTest : public UpstreamClientTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(UpstreamCertificateTest, CertificateThatDoesNotVerifyIsRefused) {
  const auto& p = GetParam();
  test::TempDir other_dir;
  auto other = load_or_create_ca(other_dir.path());
  ASSERT_TRUE(other);
  TlsTestServer server(*leaf(p.cert_host, p.other_ca ? other->get() : nullptr), numbered_connections);
  auto c = client(true);
  const std::string got = fetch(*c, make_request(http::verb::get, p.connect_host, server.port()));
  EXPECT_TRUE(got.starts_with("client error (Connect): tls handshake: ")) << got;
  EXPECT_NE(got.find(p.reason), std::string::npos) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, UpstreamCertificateTest,
    // The leaf names its issuer's key, so the impostor's own certificate is the one found, and it is not a root.
    ::testing::Values(CertCase{"ImpostorIssuer", "localhost", "localhost", true,
                               "self-signed certificate in certificate chain"},
                      CertCase{"OtherName", "localhost", "other.example.test", false, "hostname mismatch"},
                      CertCase{"OtherAddress", "127.0.0.1", "127.0.0.2", false, "IP address mismatch"},
                      CertCase{"NameForAnAddress", "127.0.0.1", "localhost", false, "IP address mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpstreamClientTest, WithoutRootsNothingVerifies) {
  TlsTestServer server(*leaf("localhost"), numbered_connections);
  auto no_roots = make_upstream_tls_context(RootSources{});
  ASSERT_TRUE(no_roots);
  UpstreamClient c(rt_.executor(), *no_roots, GuardedResolver(rt_.blocking_pool(), true));
  const std::string got = fetch(c, make_request(http::verb::get, "localhost", server.port()));
  EXPECT_TRUE(got.starts_with("client error (Connect): tls handshake: ")) << got;
  EXPECT_NE(got.find("certificate verify failed"), std::string::npos) << got;
}

TEST_F(UpstreamClientTest, RefusedConnectionIsAConnectError) {
  std::uint16_t port;
  {
    TlsTestServer gone(*leaf("127.0.0.1"), numbered_connections);
    port = gone.port();
  }
  auto c = client();
  const std::string got = fetch(*c, make_request(http::verb::get, "127.0.0.1", port));
  EXPECT_EQ(got, "client error (Connect): tcp connect error: Connection refused");
}

// ---------------------------------------------------------------------------
// The request as written.

// Answers with the request head exactly as the server parsed it.
asio::awaitable<void> echo_head(Stream& s, int) {
  beast::flat_buffer buffer;
  while (auto req = co_await test::read_request(s, buffer)) {
    std::string head;
    for (const auto& f : req->base()) head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    head += "body=" + req->body();
    if (!co_await test::write_raw(s, test::plain_response(head))) co_return;
  }
}

TEST_F(UpstreamClientTest, HostHeaderIsAddedFromTheAuthorityOnlyWhenAbsent) {
  TlsTestServer server(*leaf("127.0.0.1"), echo_head);
  auto c = client();
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port(), "/a?b=c")),
            "200 host: 127.0.0.1:" + port + "\nbody=");
  auto with_host = make_request(http::verb::get, "127.0.0.1", server.port());
  with_host.head.set("X-First", "1");
  with_host.head.set(http::field::host, "API.Example:443");
  EXPECT_EQ(fetch(*c, std::move(with_host)), "200 X-First: 1\nHost: API.Example:443\nbody=");
}

TEST_F(UpstreamClientTest, HeaderValueThatCannotBeWrittenIsRefusedWithoutShowingIt) {
  TlsTestServer server(*leaf("127.0.0.1"), echo_head);
  auto c = client();
  auto req = make_request(http::verb::get, "127.0.0.1", server.port());
  req.head.set(http::field::authorization, "Bearer secret\r\nX-Evil: 1");
  EXPECT_EQ(fetch(*c, std::move(req)), "client error (SendRequest): invalid value for header Authorization");
  EXPECT_EQ(server.accepted(), 0);
}

// Answers one request on each connection with fixed bytes, then reads on
// until the client goes.
TlsTestServer::Handler answers(std::string bytes) {
  return [bytes = std::move(bytes)](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (!co_await test::read_request(s, buffer)) co_return;
    if (!co_await test::write_raw(s, bytes)) co_return;
    while (co_await test::read_request(s, buffer)) {
    }
  };
}

struct AnswerCase {
  const char* name;
  std::string response;
  std::string outcome;  // what fetch() reports
};

// Answers the client cannot take are a failed exchange, never an exception:
// Beast's fields throw for a name or value over 65,533 bytes.
TEST_F(UpstreamClientTest, AnswersTheClientCannotTakeFailTheExchange) {
  const std::string big_value(65'534, 'v');
  const std::string ok_value(65'533, 'v');
  const AnswerCase cases[] = {
      {"value over the field limit", "HTTP/1.1 200 OK\r\nX-Big: " + big_value + "\r\nContent-Length: 0\r\n\r\n",
       "client error (SendRequest): header limit exceeded"},
      {"name over the field limit", "HTTP/1.1 200 OK\r\nX-" + std::string(70'000, 'n') + ": 1\r\n\r\n",
       "client error (SendRequest): header limit exceeded"},
      {"value at the field limit", "HTTP/1.1 200 OK\r\nX-Big: " + ok_value + "\r\nContent-Length: 2\r\n\r\nok",
       "200 ok"},
      // The trailer section's own bound comes first.
      {"trailer over the field limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: " + big_value + "\r\n\r\n",
       "body error: OL-5070: error reading a body from connection: trailer section too long"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
       "client error (SendRequest): unexpected 101 Switching Protocols"},
      {"informational then final", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "200 ok"},
      // A status outside 100-599 means nothing an agent could act on.
      {"status 000", "HTTP/1.1 000 None\r\nContent-Length: 2\r\n\r\nok",
       "client error (SendRequest): invalid response status 000"},
      {"status 099", "HTTP/1.1 099 Low\r\nContent-Length: 2\r\n\r\nok",
       "client error (SendRequest): invalid response status 099"},
      {"status 600", "HTTP/1.1 600 High\r\nContent-Length: 2\r\n\r\nok",
       "client error (SendRequest): invalid response status 600"},
      {"status 999", "HTTP/1.1 999 High\r\nContent-Length: 2\r\n\r\nok",
       "client error (SendRequest): invalid response status 999"},
      {"status 100 then 000", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 000 None\r\nContent-Length: 2\r\n\r\nok",
       "client error (SendRequest): invalid response status 000"},
      {"status 599", "HTTP/1.1 599 Edge\r\nContent-Length: 2\r\n\r\nok", "599 ok"},
      {"status 199 then final", "HTTP/1.1 199 Edge\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "200 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(*leaf("127.0.0.1"), answers(c.response));
    auto client_ = client();
    EXPECT_EQ(fetch(*client_, make_request(http::verb::get, "127.0.0.1", server.port())), c.outcome);
  }
}

struct EndlessCase {
  const char* name;
  std::string first;  // written at once: the head and the framing's start
  std::string more;   // then written again and again
  const char* outcome;
};

// A chunk-size line or a trailer section without end fails the exchange once
// it passes its limit, long before the upstream gets through 64 MiB; then the
// connection closes and its writes fail. Framing in the head's own read still
// fails the call itself, before anything reaches the caller.
TEST_F(UpstreamClientTest, ChunkFramingWithoutEndFailsTheExchangeWithinItsBound) {
  constexpr std::size_t kCap = 64 << 20;
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string extension(64 * 1024, 'x');
  std::string trailer;
  while (trailer.size() < 64 * 1024) trailer += "X-Trailer: " + std::string(100, 't') + "\r\n";
  const EndlessCase cases[] = {
      {"extension in the head's read", head + "5;e=" + extension, extension,
       "client error (SendRequest): error reading a body from connection: chunk-size line too long"},
      {"extension after a chunk", head + "2\r\nok\r\n5;e=", extension,
       "body error: OL-5070: error reading a body from connection: chunk-size line too long"},
      {"trailer", head + "2\r\nok\r\n0\r\n", trailer,
       "body error: OL-5070: error reading a body from connection: trailer section too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::size_t> written;
    auto sent = written.get_future();
    TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      std::size_t n = 0;
      if (co_await test::read_request(s, buffer) && co_await test::write_raw(s, c.first)) {
        n = c.first.size();
        while (n < kCap && co_await test::write_raw(s, c.more)) n += c.more.size();
      }
      written.set_value(n);
    });
    auto client_ = client();
    EXPECT_EQ(fetch(*client_, make_request(http::verb::get, "127.0.0.1", server.port())), c.outcome);
    ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
    EXPECT_LT(sent.get(), kCap);
  }
}

struct WholeFramingCase {
  const char* name;
  std::string body;  // after the head, sent with it in one write
  const char* outcome;
};

// A chunk-size line or trailer section that arrives whole is held to the same
// bounds as one that trickles in: one byte past either fails the exchange,
// before the response goes out when it came with the head.
TEST_F(UpstreamClientTest, WholeChunkFramingIsHeldToItsBounds) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const char* line_in_head = "client error (SendRequest): error reading a body from connection: chunk-size line too long";
  const char* trailer_in_body = "body error: OL-5070: error reading a body from connection: trailer section too long";
  const WholeFramingCase cases[] = {
      {"a line at the limit", test::chunked_with_line(kChunkLineLimit, "ok"), "200 ok"},
      {"a line one past it", test::chunked_with_line(kChunkLineLimit + 1, "ok"), line_in_head},
      {"a 16,000-byte line", test::chunked_with_line(16000, "ok"), line_in_head},
      {"trailers at the limit", test::chunked_with_trailer(kTrailerLimit, 100, "ok"), "200 ok"},
      {"trailers one past it", test::chunked_with_trailer(kTrailerLimit + 1, 100, "ok"), trailer_in_body},
      {"500,000 bytes of trailers", test::chunked_with_trailer(500000, 100, "ok"), trailer_in_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      if (co_await test::read_request(s, buffer)) co_await test::write_raw(s, head + c.body);
    });
    auto client_ = client();
    EXPECT_EQ(fetch(*client_, make_request(http::verb::get, "127.0.0.1", server.port())), c.outcome);
  }
}

TEST_F(UpstreamClientTest, AnHttp10RequestGoesOutAsHttp10) {
  std::string seen;
  TlsTestServer server(*leaf("127.0.0.1"), [&seen](Stream& s, int) -> asio::awaitable<void> {
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n")) {
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), kTuple);
      if (ec) co_return;
      head += c;
    }
    seen = head;
    co_await test::write_raw(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  auto c = client();
  auto req = make_request(http::verb::get, "127.0.0.1", server.port(), "/old");
  req.head.version(10);
  EXPECT_EQ(fetch(*c, std::move(req)), "200 ok");
  EXPECT_TRUE(seen.starts_with("GET /old HTTP/1.0\r\n")) << seen;
}

struct FramingCase {
  const char* name;
  bool length_known;       // the body reports its exact length
  const char* declared;    // a Content-Length in the head, or null
  const char* seen;        // the framing header the server receives
  int lines = 1;           // how many times the head declares it
  friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class UpstreamFramingTest : public UpstreamClientTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(UpstreamFramingTest, BodyIsFramedByItsLength) {
  const auto& p = GetParam();
  TlsTestServer server(*leaf("127.0.0.1"), echo_head);
  auto c = client();
  auto req = make_request(http::verb::post, "127.0.0.1", server.port());
  req.head.set(http::field::host, "h");
  for (int i = 0; p.declared && i < p.lines; ++i) req.head.insert(http::field::content_length, p.declared);
  req.head.set(http::field::transfer_encoding, "gzip");  // never forwarded: the framing is the client's
  req.body = std::make_unique<MemoryBody>("hello world", 4, p.length_known);
  EXPECT_EQ(fetch(*c, std::move(req)), std::string("200 Host: h\n") + p.seen + "\nbody=hello world");
}

INSTANTIATE_TEST_SUITE_P(
    Framing, UpstreamFramingTest,
    ::testing::Values(FramingCase{"KnownLength", true, nullptr, "content-length: 11"},
                      FramingCase{"UnknownLength", false, nullptr, "transfer-encoding: chunked"},
                      // The head's own lines never go out: an upstream may read "11, 11" or
                      // "011" otherwise than the proxy did, and frame the body otherwise.
                      FramingCase{"DeclaredLength", false, "11", "content-length: 11"},
                      FramingCase{"DeclaredList", true, "11, 11", "content-length: 11"},
                      FramingCase{"DeclaredTwice", true, "11", "content-length: 11", 2},
                      FramingCase{"DeclaredWithZeros", true, "011", "content-length: 11"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpstreamClientTest, RequestWithoutBodySendsNone) {
  TlsTestServer server(*leaf("127.0.0.1"), echo_head);
  auto c = client();
  auto req = make_request(http::verb::post, "127.0.0.1", server.port());
  req.head.set(http::field::host, "h");
  req.body = std::make_unique<MemoryBody>("", 4, false);  // already at its end
  EXPECT_EQ(fetch(*c, std::move(req)), "200 Host: h\nbody=");
  // The same connection serves the next request: nothing stray was sent.
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())),
            "200 host: 127.0.0.1:" + std::to_string(server.port()) + "\nbody=");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(UpstreamClientTest, AnEmptyBodysLengthGoesOutAsAPlainZero) {
  TlsTestServer server(*leaf("127.0.0.1"), echo_head);
  auto c = client();
  auto req = make_request(http::verb::post, "127.0.0.1", server.port());
  req.head.set(http::field::host, "h");
  req.head.insert(http::field::content_length, "000");
  req.head.insert(http::field::content_length, "0");
  EXPECT_EQ(fetch(*c, std::move(req)), "200 Host: h\ncontent-length: 0\nbody=");
}

TEST_F(UpstreamClientTest, BodyLongerThanItsDeclaredLengthFailsTheCall) {
  TlsTestServer server(*leaf("127.0.0.1"), echo_head);
  auto c = client();
  auto req = make_request(http::verb::post, "127.0.0.1", server.port());
  req.head.set(http::field::content_length, "3");
  req.body = std::make_unique<MemoryBody>("hello world", 4, false);
  EXPECT_EQ(fetch(*c, std::move(req)),
            "client error (SendRequest): request body: OL-5070: request body longer than its declared length");
  EXPECT_EQ(c->idle_connections(), 0u);
}

// ---------------------------------------------------------------------------
// Streaming.

struct StreamCase {
  const char* name;
  bool request_length_known;
  bool chunked_response;
  friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

class UpstreamStreamingTest : public UpstreamClientTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(UpstreamStreamingTest, SeveralMegabytesEachWayArriveIntact) {
  const auto& p = GetParam();
  const std::string upload = random_bytes(6 << 20, 7);
  const std::string download = random_bytes(5 << 20, 8);
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (auto req = co_await test::read_request(s, buffer)) {
      const std::string verdict = req->body() == upload ? "intact" : "damaged";
      const std::string body = verdict + download;
      const std::string wire = p.chunked_response ? test::chunked_response(body, 100'000) : test::plain_response(body);
      if (!co_await test::write_raw(s, wire)) co_return;
    }
  });
  auto c = client();
  for (int round = 0; round < 2; ++round) {
    auto req = make_request(http::verb::put, "127.0.0.1", server.port());
    req.body = std::make_unique<MemoryBody>(upload, 65'536 + 17, p.request_length_known);
    const std::string got = fetch(*c, std::move(req));
    ASSERT_EQ(got.size(), 4 + 6 + download.size()) << got.substr(0, 200);
    EXPECT_EQ(got.substr(0, 10), "200 intact");
    EXPECT_TRUE(got.compare(10, std::string::npos, download) == 0);
  }
  EXPECT_EQ(server.accepted(), 1);
}

INSTANTIATE_TEST_SUITE_P(Bodies, UpstreamStreamingTest,
                         ::testing::Values(StreamCase{"LengthBoth", true, false}, StreamCase{"ChunkedBoth", false, true},
                                           StreamCase{"LengthUpChunkedDown", true, true},
                                           StreamCase{"ChunkedUpLengthDown", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames as large as the TLS records that carry them: reading a few hundred
// bytes at a time costs a read, a hand-off and a write per few hundred bytes.
TEST_F(UpstreamClientTest, ResponseBodyFramesHoldWholeRecords) {
  const std::string download = random_bytes(2 << 20, 9);
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (auto req = co_await test::read_request(s, buffer)) {
      if (!co_await test::write_raw(s, test::plain_response(download))) co_return;
    }
  });
  auto c = client();
  const auto [bytes, frames] = run(rt_, [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto pending = c->request(make_request(http::verb::get, "127.0.0.1", server.port()));
    auto res = co_await std::move(pending);
    std::size_t bytes = 0, frames = 0;
    while (res) {
      auto frame = co_await res->body->next_frame();
      if (!frame || frame->empty()) break;
      bytes += frame->size();
      ++frames;
    }
    co_return std::pair{bytes, frames};
  }());
  ASSERT_EQ(bytes, download.size());
  EXPECT_LE(frames, bytes / 8192) << "frames of " << bytes / frames << " bytes on average";
}

// Frames are handed out where the parser found them in the connection's read
// buffer. Whatever records the body comes in, and however they arrive, every
// byte must come out once and in order, the framing must be counted exactly
// (the next response on the connection parses), and the last frame must stay
// intact while it is read, though the connection goes back to the pool.
struct SplitCase {
  const char* name;
  std::size_t body_size;
  enum Framing { Length, Chunked, UntilClose } framing;
  std::size_t chunk = 0;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }
};

class UpstreamRecordSplitTest : public UpstreamClientTest, public ::testing::WithParamInterface<SplitCase> {};

// Writes `wire` in records of uneven sizes, pausing now and then so that the
// client's reads end at arbitrary places.
asio::awaitable<bool> write_in_odd_records(Stream& s, const std::string& wire) {
  static constexpr std::array<std::size_t, 10> kSizes{1, 2, 5, 17, 4093, 16384, 16385, 9000, 70001, 333};
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::size_t at = 0;
  for (std::size_t i = 0; at < wire.size(); ++i) {
    const std::size_t n = std::min(kSizes[i % kSizes.size()], wire.size() - at);
    if (!co_await test::write_raw(s, wire.substr(at, n))) co_return false;
    at += n;
    if (i % 4 == 3) {
      pause.expires_after(1ms);
      co_await pause.async_wait(kTuple);
    }
  }
  co_return true;
}

TEST_P(UpstreamRecordSplitTest, EveryByteArrivesOnceWhateverTheRecordSplits) {
  const auto& p = GetParam();
  const std::string first = random_bytes(p.body_size, 11);
  const std::string second = random_bytes(p.body_size / 3 + 1, 12);
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    for (const std::string* body : {&first, &second}) {
      if (!co_await test::read_request(s, buffer)) co_return;
      std::string wire;
      switch (p.framing) {
        case SplitCase::Length:
          wire = test::plain_response(*body);
          break;
        case SplitCase::Chunked:
          wire = test::chunked_response(*body, p.chunk);
          break;
        case SplitCase::UntilClose:
          wire = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + *body;
          break;
      }
      if (!co_await write_in_odd_records(s, wire)) co_return;
      if (p.framing == SplitCase::UntilClose) {
        co_await s.async_shutdown(kTuple);
        co_return;
      }
    }
  });
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 " + first);
  if (p.framing == SplitCase::UntilClose) {
    EXPECT_EQ(c->idle_connections(), 0u);
    return;
  }
  EXPECT_EQ(c->idle_connections(), 1u);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 " + second);
  EXPECT_EQ(server.accepted(), 1);
}

// Bodies several times the largest frame, chunks larger than a frame and
// chunks of a few bytes.
INSTANTIATE_TEST_SUITE_P(
    Splits, UpstreamRecordSplitTest,
    ::testing::Values(SplitCase{"Length", 1'000'003, SplitCase::Length},
                      SplitCase{"LengthOneByte", 1, SplitCase::Length},
                      SplitCase{"ChunksLargerThanAFrame", 1'000'003, SplitCase::Chunked, 300'007},
                      SplitCase{"ChunksOfARecordAndABit", 200'000, SplitCase::Chunked, 16'390},
                      SplitCase{"TinyChunks", 30'001, SplitCase::Chunked, 7},
                      SplitCase{"UntilClose", 700'001, SplitCase::UntilClose}),
    [](const auto& info) { return std::string(info.param.name); });

// The tunnel reads a body without racing its deadline, and sends its first
// frame with the head, only when the body says a frame needs no read: bytes
// that may be no more than part of a chunk's framing must not count.
struct ReadyCase {
  const char* name;
  const char* answer;  // written in one record; the server then stalls
  bool ready;
  const char* first_frame;  // read when ready
};

class UpstreamFrameReadyTest : public UpstreamClientTest, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(UpstreamFrameReadyTest, FrameIsReadyOnlyWhenItNeedsNoRead) {
  const ReadyCase& tc = GetParam();
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (!co_await test::read_request(s, buffer)) co_return;
    if (!co_await test::write_raw(s, tc.answer)) co_return;
    co_await test::read_request(s, buffer);  // until the client goes
  });
  auto c = client();
  const auto [ready, frame] = run(rt_, [&]() -> asio::awaitable<std::pair<bool, std::string>> {
    auto pending = c->request(make_request(http::verb::get, "127.0.0.1", server.port()));
    auto res = co_await std::move(pending);
    if (!res) co_return std::pair{false, "error: " + res.error().display()};
    const bool ready = res->body->frame_ready();
    std::string first;
    if (ready) {
      auto f = co_await res->body->next_frame();
      first = f ? std::string(reinterpret_cast<const char*>(f->data()), f->size()) : "error";
    }
    co_return std::pair{ready, first};
  }());
  EXPECT_EQ(ready, tc.ready);
  EXPECT_EQ(frame, tc.first_frame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpstreamFrameReadyTest,
    ::testing::Values(
        ReadyCase{"LengthBodyWithTheHead", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", true, "hello"},
        ReadyCase{"LengthBodyStillToCome", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n", false, ""},
        ReadyCase{"EmptyBodyIsItsEnd", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", true, ""},
        ReadyCase{"PartOfAChunkSizeLine", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r", false, ""},
        ReadyCase{"WholeChunkIsNotTrustedEither", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\nabcd\r\n",
                  false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpstreamClientTest, ResponseHeadArrivesWhileBothBodiesAreStillStreaming) {
  // The server answers as soon as it has the request head, then echoes the
  // request body back chunk by chunk as it arrives.
  TlsTestServer server(*leaf("127.0.0.1"), [](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    auto [ec, n] = co_await http::async_read_header(s, buffer, parser, kTuple);
    if (ec) co_return;
    if (!co_await test::write_raw(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) co_return;
    std::array<char, 4096> chunk;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [rec, rn] = co_await http::async_read_some(s, buffer, parser, kTuple);
      if (rec && rec != http::error::need_buffer) co_return;
      const std::size_t got = chunk.size() - parser.get().body().size;
      if (got == 0) continue;
      char line[32];
      std::snprintf(line, sizeof line, "%zx\r\n", got);
      if (!co_await test::write_raw(s, line + std::string(chunk.data(), got) + "\r\n")) co_return;
    }
    co_await test::write_raw(s, "0\r\n\r\n");
  });
  auto c = client();
  const std::string got = run(rt_, [&]() -> asio::awaitable<std::string> {
    asio::steady_timer gate(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    int frames_given = 0;
    auto body = std::make_unique<MemoryBody>("first-second", 6, false);
    body->gate_before_frame = 1;  // "second" waits until the response head is here
    body->gate = &gate;
    body->frames_given = &frames_given;
    auto req = make_request(http::verb::post, "127.0.0.1", server.port());
    req.body = std::move(body);
    auto pending = c->request(std::move(req));
    auto res = co_await std::move(pending);
    if (!res) co_return res.error().display();
    // The first frame comes back before the second one is even produced.
    auto echoed = co_await res->body->next_frame();
    if (!echoed) co_return echoed.error().display();
    std::string log = std::string(reinterpret_cast<const char*>(echoed->data()), echoed->size()) + " with " +
                      std::to_string(frames_given) + " frame sent;";
    gate.cancel();
    auto rest = co_await read_all(*res->body);
    co_return rest ? log + *rest : rest.error().display();
  }());
  EXPECT_EQ(got, "first- with 1 frame sent;second");
}

TEST_F(UpstreamClientTest, RequestBodyFailureBeforeTheHeadFailsTheCall) {
  TlsTestServer server(*leaf("127.0.0.1"), echo_head);  // answers only after the whole body
  auto c = client();
  auto req = make_request(http::verb::post, "127.0.0.1", server.port());
  auto body = std::make_unique<MemoryBody>("0123456789", 4, false);
  body->fail_at_frame = 1;
  req.body = std::move(body);
  EXPECT_EQ(fetch(*c, std::move(req)),
            "client error (SendRequest): request body: OL-5072: agent body stalled");
  EXPECT_EQ(c->idle_connections(), 0u);
}

TEST_F(UpstreamClientTest, ServerClosingWhileTheRequestBodyWaitsIsReportedAsTheClose) {
  TlsTestServer server(*leaf("127.0.0.1"), [](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    co_await http::async_read_header(s, buffer, parser, kTuple);
    co_await s.async_shutdown(kTuple);
  });
  auto c = client();
  const std::string got = run(rt_, [&]() -> asio::awaitable<std::string> {
    asio::steady_timer gate(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    auto body = std::make_unique<MemoryBody>("never sent", 4, false);
    body->gate_before_frame = 0;  // stays shut
    body->gate = &gate;
    auto req = make_request(http::verb::post, "127.0.0.1", server.port());
    req.body = std::move(body);
    auto pending = c->request(std::move(req));
    auto res = co_await std::move(pending);
    co_return res ? std::string("answered") : res.error().display();
  }());
  // The body stops because the exchange was abandoned; the close is what failed.
  EXPECT_EQ(got, "client error (SendRequest): connection closed before message completed");
}

TEST_F(UpstreamClientTest, AbandonedCallLetsGoOfItsBodyAndClosesItsConnection) {
  std::atomic<bool> server_saw_close{false};
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int index) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (index == 0) {
      co_await test::read_request(s, buffer);  // never answered; ends when the client closes
      server_saw_close = true;
      co_return;
    }
    co_await numbered_connections(s, index);
  });
  auto c = client();
  const std::string got = run(rt_, [&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer gate(ex, std::chrono::steady_clock::time_point::max());
    asio::steady_timer limit(ex, 50ms);  // the caller's deadline for the response head
    bool released = false;
    auto body = std::make_unique<MemoryBody>("first-second", 6, false);
    body->gate_before_frame = 1;
    body->gate = &gate;
    body->released = &released;
    auto req = make_request(http::verb::post, "127.0.0.1", server.port());
    req.body = std::move(body);
    auto call = c->request(std::move(req));
    auto deadline = limit.async_wait(kTuple);
    auto race = std::move(call) || std::move(deadline);
    auto outcome = co_await std::move(race);
    // Once the abandoned call has ended, its request body is no longer in use.
    co_return std::string(outcome.index() == 1 ? "deadline" : "answered") + (released ? ", body released" : "");
  }());
  EXPECT_EQ(got, "deadline, body released");
  EXPECT_EQ(c->idle_connections(), 0u);
  for (int i = 0; i < 5000 && !server_saw_close; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(server_saw_close);
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=1");
}

// ---------------------------------------------------------------------------
// Deadlines that end an exchange whatever its reads and writes are doing.

// Informational heads without end: the client stops reading them once they
// pass the head limit together, and the exchange waits out its head deadline.
// A slow stream of them meets the same deadline.
TEST_F(UpstreamClientTest, InformationalHeadsWithoutEndMeetTheHeadDeadline) {
  for (const auto pause : {0ms, 20ms}) {
    SCOPED_TRACE(pause.count());
    std::atomic<bool> server_stopped{false};
    std::atomic<std::size_t> written{0};
    std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
    TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      if (!co_await test::read_request(s, buffer)) co_return;
      std::string heads;
      for (int i = 0; i < (pause == 0ms ? 1000 : 1); ++i) heads += "HTTP/1.1 100 Continue\r\n\r\n";
      asio::steady_timer wait(s.get_executor());
      while (co_await test::write_raw(s, heads)) {
        written += heads.size();
        wait.expires_after(pause);
        co_await wait.async_wait(kTuple);
      }
      stopped_at = std::chrono::steady_clock::now();
      server_stopped = true;
    });
    auto c = client();
    auto req = make_request(http::verb::get, "127.0.0.1", server.port());
    const auto started = std::chrono::steady_clock::now();
    req.head_deadline = started + 4s;
    EXPECT_EQ(fetch(*c, std::move(req)), "client error (Timeout): response header timeout");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 15s);
    // The connection is closed, the server's writes fail; a flood of heads
    // is cut off at the limit, long before the deadline (reading a few
    // hundred KiB of heads takes milliseconds).
    for (int i = 0; i < 500 && !server_stopped; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(server_stopped);
    if (pause == 0ms) {
      EXPECT_LT(stopped_at.load() - started, 2s) << written << " bytes written";
    }
    EXPECT_EQ(c->idle_connections(), 0u);
  }
}

// A head that stops half-way: the deadline ends the read it is in, whatever
// step of the read that is.
TEST_F(UpstreamClientTest, AHeadLeftUnfinishedMeetsTheHeadDeadline) {
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (!co_await test::read_request(s, buffer)) co_return;
    if (!co_await test::write_raw(s, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Half: ")) co_return;
    asio::steady_timer wait(s.get_executor(), 30s);
    co_await wait.async_wait(kTuple);
  });
  auto c = client();
  auto req = make_request(http::verb::get, "127.0.0.1", server.port());
  const auto started = std::chrono::steady_clock::now();
  req.head_deadline = started + 300ms;
  EXPECT_EQ(fetch(*c, std::move(req)), "client error (Timeout): response header timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // not when the server gives up, 30 s on
  EXPECT_EQ(c->idle_connections(), 0u);
}

// Posts 64 MiB that the server takes slowly or not at all, reads its early
// answer, then waits up to `patience` for the client to let the body go.
// `answered` runs once the answer is in.
asio::awaitable<std::string> post_until_let_go(UpstreamClient& c, std::uint16_t port, bool& released,
                                               std::chrono::milliseconds patience,
                                               std::function<void(MemoryBody&)> answered = {}) {
  auto body = std::make_unique<MemoryBody>(std::string(64 << 20, 'x'), 64 * 1024, true);
  body->released = &released;
  auto* held = body.get();
  auto req = make_request(http::verb::post, "127.0.0.1", port);
  req.body = std::move(body);
  auto pending = c.request(std::move(req));
  auto res = co_await std::move(pending);
  if (!res) co_return res.error().display();
  auto answer = co_await read_all(*res->body);
  if (!answer) co_return answer.error().display();
  res->body.reset();
  if (answered && !released) answered(*held);
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (auto waited = 0ms; waited < patience && !released; waited += 10ms) {
    poll.expires_after(10ms);
    co_await poll.async_wait(kTuple);
  }
  co_return *answer + (released ? ", body let go" : ", still writing");
}

// A server that answers at once, then neither reads the request body nor
// closes: the exchange ends when the body's source goes away (its tunnel
// ends), or when the write has moved no byte for the stall limit.
TEST_F(UpstreamClientTest, AWriteTheServerNeverTakesEndsTheExchange) {
  for (const bool tunnel_ends : {true, false}) {
    SCOPED_TRACE(tunnel_ends ? "the tunnel ends" : "the write stalls");
    TlsTestServer server(*leaf("127.0.0.1"), [](Stream& s, int) -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      http::request_parser<http::buffer_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(s, buffer, parser, kTuple);
      if (ec) co_return;
      if (!co_await test::write_raw(s, test::plain_response("early"))) co_return;
      asio::steady_timer wait(s.get_executor(), 30s);
      co_await wait.async_wait(kTuple);
    });
    UpstreamOptions options;
    options.write_stall = tunnel_ends ? std::chrono::duration_cast<std::chrono::nanoseconds>(1h) : 300ms;
    auto c = client(true, options);
    // Outlives the runtime's tasks, which may hold the body as long as they run.
    static bool released_flags[2];
    bool& released = released_flags[tunnel_ends ? 0 : 1];
    const std::string got = run(rt_, post_until_let_go(*c, server.port(), released, 5000ms, [&](MemoryBody& held) {
      if (tunnel_ends) held.abandon();
    }));
    EXPECT_EQ(got, "early, body let go");
    EXPECT_EQ(c->idle_connections(), 0u);
  }
}

// The descriptor in this process whose own address is `local`: the upstream
// client's side of a test server's connection. -1 when there is none.
int descriptor_with_local(const asio::ip::tcp::endpoint& local) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    asio::ip::tcp::endpoint ep;
    if (len > ep.capacity()) continue;
    std::memcpy(ep.data(), &addr, len);
    ep.resize(len);
    if (ep == local) return fd;
  }
  return -1;
}

// A slow upstream is not a stalled one. This server answers at once, then
// takes the request body 16 KiB every quarter of a second: the client's
// socket buffer stays full and reports room only once a third of it has
// drained, two seconds apart, yet bytes leave it at every read. The write goes
// on for as long as the server reads, and ends the stall limit after it stops.
// The server's small receive buffer makes every read open its window.
TEST_F(UpstreamClientTest, AnUpstreamThatTakesTheBodySlowlyIsCutOnlyOnceItStops) {
  using SteadyClock = std::chrono::steady_clock;
  std::atomic<SteadyClock::rep> last_read{0};
  std::atomic<bool> reading{true};
  std::atomic<bool> read_failed{false};
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
    auto& raw = s.next_layer();
    const int client_fd = descriptor_with_local(raw.remote_endpoint());
    const int send_buffer = 200 * 1024;  // under the usual cap on what a socket may ask (wmem_max)
    if (client_fd < 0 || ::setsockopt(client_fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) != 0) {
      read_failed = true;
      co_return;
    }
    beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(s, buffer, parser, kTuple);
    if (ec) co_return;
    if (!co_await test::write_raw(s, test::plain_response("early"))) co_return;
    // The records as they come off the socket: what counts is that they leave the client.
    std::vector<char> step(16 * 1024);
    asio::steady_timer pause(s.get_executor());
    for (const auto until = SteadyClock::now() + 5s; SteadyClock::now() < until;) {
      auto [read_ec, got] = co_await asio::async_read(raw, asio::buffer(step), kTuple);
      if (read_ec) {
        read_failed = true;
        break;
      }
      last_read = SteadyClock::now().time_since_epoch().count();
      pause.expires_after(250ms);
      co_await pause.async_wait(kTuple);
    }
    reading = false;
    pause.expires_after(30s);
    co_await pause.async_wait(kTuple);
  });
  // Accepted sockets take the listener's receive buffer, from their first byte.
  const int listener = descriptor_with_local({asio::ip::make_address("127.0.0.1"), server.port()});
  ASSERT_GE(listener, 0);
  const int receive_buffer = 16 * 1024;
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer), 0);
  UpstreamOptions options;
  options.write_stall = 1s;
  auto c = client(true, options);
  static bool released;  // outlives the runtime's tasks, which may hold the body as long as they run
  released = false;
  std::atomic<SteadyClock::rep> released_at{0};
  bool released_while_reading = false;
  const std::string got = run(rt_, [&]() -> asio::awaitable<std::string> {
    auto outcome = co_await post_until_let_go(*c, server.port(), released, 15000ms);
    released_while_reading = reading;
    released_at = SteadyClock::now().time_since_epoch().count();
    co_return outcome;
  }());
  EXPECT_EQ(got, "early, body let go");
  EXPECT_FALSE(read_failed);
  EXPECT_FALSE(released_while_reading);
  const auto cut_after = SteadyClock::duration(released_at - last_read);
  EXPECT_GE(cut_after, 750ms);
  EXPECT_LT(cut_after, 3s);
  EXPECT_EQ(c->idle_connections(), 0u);
}

// A server that completes TCP on both loopback families, on one port, and
// never says a word: the kernel queues the connections, nobody accepts them.
struct SilentOnBothFamilies {
  SilentOnBothFamilies() {
    for (int tries = 0; tries < 50 && port == 0; ++tries) {
      boost::system::error_code ec;
      v6 = tcp::acceptor(io);
      v4 = tcp::acceptor(io);
      v6.open(tcp::v6(), ec);
      if (!ec) v6.set_option(asio::ip::v6_only(true), ec);
      if (!ec) v6.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
      if (!ec) v6.listen(64, ec);
      if (ec) return;
      const auto candidate = v6.local_endpoint().port();
      v4.open(tcp::v4(), ec);
      if (!ec) v4.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), candidate), ec);
      if (!ec) v4.listen(64, ec);
      if (!ec) port = candidate;
    }
  }
  asio::io_context io;
  tcp::acceptor v6{io}, v4{io};
  std::uint16_t port = 0;
};

// A name with an address of each family, IPv6 first.
GuardedResolver::Lookup both_families() {
  return [](const std::string&) -> boost::system::result<std::vector<asio::ip::address>, std::string> {
    return std::vector<asio::ip::address>{asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.1")};
  };
}

asio::awaitable<void> request_into(UpstreamClient& c, UpstreamRequest req, std::optional<UpstreamResult>& out) {
  auto pending = c.request(std::move(req));
  out.emplace(co_await std::move(pending));
}

// The head deadline ends the exchange wherever it lands: in the resolution,
// while the two families race and the loser winds down, in the TLS
// handshake. The exchange is stepped one handler at a time, and the deadline
// passes after k of them, for every k until nothing more happens.
TEST_F(UpstreamClientTest, TheHeadDeadlineEndsTheExchangeWhereverItLands) {
  SilentOnBothFamilies silent;
  ASSERT_NE(silent.port, 0);
  UpstreamOptions options;
  options.tls_handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(1h);  // only the head deadline ends it
  options.fallback_delay = 20ms;
  UpstreamClient c(rt_.executor(), tls_, GuardedResolver(rt_.blocking_pool(), true, both_families()), options);
  constexpr auto kLimit = 150ms;
  bool ran_out = false;
  for (int k = 0; !ran_out && k < 400; ++k) {
    asio::io_context io;
    std::optional<UpstreamResult> result;
    auto req = make_request(http::verb::get, "both.test", silent.port);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    req.head_deadline = deadline;
    asio::co_spawn(asio::make_strand(io), request_into(c, std::move(req), result), asio::detached);
    for (int i = 0; i < k; ++i) {
      if (io.run_one_until(deadline) == 0) {
        ran_out = true;  // nothing more happens before the deadline
        break;
      }
    }
    std::this_thread::sleep_until(deadline);
    while (!result && std::chrono::steady_clock::now() < deadline + 5s) io.run_one_for(100ms);
    ASSERT_TRUE(result) << "still pending 5 s after the deadline, which passed after " << k << " handlers";
    ASSERT_FALSE(*result) << k;
    EXPECT_EQ(result->error().kind, kTimeoutKind) << k << ": " << result->error().display();
    io.run_for(20ms);  // what the exchange let go winds down
  }
  EXPECT_TRUE(ran_out);
}

// A server that takes the connection and never answers the ClientHello: the
// upstream handshake has a limit of its own.
TEST_F(UpstreamClientTest, ASilentServerAfterTheConnectIsLetGoAtTheHandshakeLimit) {
  SilentOnBothFamilies silent;
  ASSERT_NE(silent.port, 0);
  UpstreamOptions options;
  options.tls_handshake_timeout = 200ms;
  auto c = client(true, options);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", silent.port)),
            "client error (Connect): tls handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(UpstreamClientTest, InformationalResponsesAreSkipped) {
  TlsTestServer server(*leaf("127.0.0.1"), [](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (auto req = co_await test::read_request(s, buffer)) {
      if (!co_await test::write_raw(s, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                                           test::plain_response("final")))
        co_return;
    }
  });
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 final");
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 final");
  EXPECT_EQ(server.accepted(), 1);
}

TEST_F(UpstreamClientTest, HeadResponseHasNoBodyAndTheConnectionIsReused) {
  TlsTestServer server(*leaf("127.0.0.1"), [](Stream& s, int index) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    while (auto req = co_await test::read_request(s, buffer)) {
      const std::string wire = req->method() == http::verb::head
                                   ? "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"
                                   : test::plain_response("conn=" + std::to_string(index));
      if (!co_await test::write_raw(s, wire)) co_return;
    }
  });
  auto c = client();
  const auto head_result = run(rt_, [&]() -> asio::awaitable<std::string> {
    auto pending = c->request(make_request(http::verb::head, "127.0.0.1", server.port()));
    auto res = co_await std::move(pending);
    if (!res) co_return res.error().display();
    const bool ended = res->body->is_end_stream() && res->body->exact_length() == 0u;
    co_return std::string(res->head[http::field::content_length]) + (ended ? " ended" : " open");
  }());
  EXPECT_EQ(head_result, "1000 ended");
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 conn=0");
}

struct CutCase {
  const char* name;
  const char* head;      // the response head sent
  const char* partial;   // the part of the body sent before the connection ends
  bool close_notify;     // a clean TLS close, or the TCP connection just dropped
  friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class UpstreamCutTest : public UpstreamClientTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(UpstreamCutTest, ConnectionClosedMidBodyIsAnErrorNotAnEnd) {
  const auto& p = GetParam();
  TlsTestServer server(*leaf("127.0.0.1"), [&](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (!co_await test::read_request(s, buffer)) co_return;
    if (!co_await test::write_raw(s, std::string(p.head) + p.partial)) co_return;
    if (p.close_notify) co_await s.async_shutdown(kTuple);
    boost::system::error_code ec;
    s.next_layer().close(ec);
  });
  auto c = client();
  const std::string got = fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port()));
  EXPECT_TRUE(got.starts_with("body error: OL-5070: error reading a body from connection: ")) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, UpstreamCutTest,
    ::testing::Values(
        CutCase{"LengthCleanClose", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "only ten b", true},
        CutCase{"LengthDropped", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "only ten b", false},
        CutCase{"ChunkedCleanClose", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\nonly", true},
        CutCase{"ChunkedDropped", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nabcde\r\n", false},
        // A body that runs to the end of the connection ends only with a clean TLS close.
        CutCase{"UntilCloseDropped", "HTTP/1.1 200 OK\r\n\r\n", "some bytes", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpstreamClientTest, BodyUntilACleanCloseEndsNormally) {
  TlsTestServer server(*leaf("127.0.0.1"), [](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    if (!co_await test::read_request(s, buffer)) co_return;
    if (!co_await test::write_raw(s, "HTTP/1.1 200 OK\r\n\r\nall of it")) co_return;
    co_await s.async_shutdown(kTuple);
  });
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())), "200 all of it");
  EXPECT_EQ(c->idle_connections(), 0u);
}

TEST_F(UpstreamClientTest, ServerClosingBeforeAnsweringIsASendRequestError) {
  TlsTestServer server(*leaf("127.0.0.1"), [](Stream& s, int) -> asio::awaitable<void> {
    beast::flat_buffer buffer;
    co_await test::read_request(s, buffer);
    co_await s.async_shutdown(kTuple);
  });
  auto c = client();
  EXPECT_EQ(fetch(*c, make_request(http::verb::get, "127.0.0.1", server.port())),
            "client error (SendRequest): connection closed before message completed");
}

}  // namespace
}  // namespace ostrelan
