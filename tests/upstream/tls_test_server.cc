/*
 * Runs a TLS 1.3 server on a kernel-chosen loopback port, driven by its own io_context on a single
 * thread. accept_loop spawns one serve coroutine per accepted socket. Each one handshakes, records
 * the SNI name and whether the session resumed under mutex_, and then awaits the test's handler.
 * The free functions build and exchange raw HTTP/1.1 bytes on such a stream. The destructor stops
 * the io_context and joins its thread.
 */
#include "tls_test_server.h"

#include "http/beast_parser.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace ostrelan::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Only records that the client offered some protocol; returning NOACK selects none, so the
// handshake goes on without ALPN.
int note_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char*, unsigned, void* arg) {
  static_cast<std::atomic<bool>*>(arg)->store(true);
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

TlsTestServer::TlsTestServer(const CertifiedKey& leaf, Handler handler, const std::string& bind_address)
    : handler_(std::move(handler)) {
  SSL_CTX* ctx = ctx_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (SSL_CTX_use_certificate(ctx, leaf.leaf()) != 1 || SSL_CTX_use_PrivateKey(ctx, leaf.key.get()) != 1) std::abort();
  for (std::size_t i = 1; i < leaf.chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx, leaf.chain[i].get());
  SSL_CTX_set_alpn_select_cb(ctx, note_alpn, &alpn_offered_);

  // Port 0 lets the kernel pick a free port, which is read back below so tests can connect to it.
  const tcp::endpoint ep(asio::ip::make_address(bind_address), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TlsTestServer::~TlsTestServer() {
  // Stopping abandons every pending coroutine, handlers included; the join ensures the thread no
  // longer touches members before they are destroyed.
  io_.stop();
  thread_.join();
}

std::vector<bool> TlsTestServer::resumed() const {
  std::lock_guard lock(mutex_);
  return resumed_;
}

std::vector<std::string> TlsTestServer::server_names() const {
  std::lock_guard lock(mutex_);
  return server_names_;
}

asio::awaitable<void> TlsTestServer::accept_loop() {
  // index numbers accepted sockets 0, 1, …, even those whose handshake later fails.
  for (int index = 0;; ++index) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return;
    ++accepted_;
    asio::co_spawn(io_, serve(std::move(socket), index), asio::detached);
  }
}

asio::awaitable<void> TlsTestServer::serve(tcp::socket socket, int index) {
  Stream stream(std::move(socket), ctx_);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  // A failed handshake records nothing, so server_names() and resumed() list handshaken
  // connections only.
  if (ec) co_return;
  const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
  {
    std::lock_guard lock(mutex_);
    server_names_.emplace_back(name ? name : "");
    resumed_.push_back(SSL_session_reused(stream.native_handle()) == 1);
  }
  co_await handler_(stream, index);
}

asio::awaitable<std::optional<http::request<http::string_body>>> read_request(TlsTestServer::Stream& stream,
                                                                             beast::flat_buffer& buffer) {
  http::request_parser<http::string_body> parser;
  // Lifts Beast's default body limit, so large uploads parse whole.
  parser.body_limit(boost::none);
  auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (ec) co_return std::nullopt;
  co_return parser.release();
}

asio::awaitable<bool> write_raw(TlsTestServer::Stream& stream, std::string bytes) {
  // bytes lives in the coroutine frame, so the buffer stays valid until the write completes.
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !ec;
}

std::string plain_response(const std::string& body, const std::string& extra_headers) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

std::string response_of_size(std::size_t size, char fill) {
  std::string body(size, fill);
  for (;;) {
    const std::string wire = plain_response(body);
    if (wire.size() == size) return wire;
    // Shrinks the body by the head's overshoot until the total fits. Example, size 100: head 40
    // gives 140, body 60; head 39 gives 99, the unsigned difference wraps and the body grows to
    // 61, giving 100.
    body.resize(body.size() - (wire.size() - size));
  }
}

void cork(TlsTestServer::Stream& stream, bool on) {
  const int flag = on ? 1 : 0;
  ::setsockopt(stream.next_layer().native_handle(), IPPROTO_TCP, TCP_CORK, &flag, sizeof flag);
}

std::string chunked_response(const std::string& body, std::size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char line[32];
  // Example with body 10 and chunk 4: "4\r\n" plus 4 bytes, another 4, then "2\r\n" plus 2, then
  // the terminating "0\r\n\r\n".
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    const std::size_t n = std::min(chunk, body.size() - at);
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line;
    out.append(body, at, n);
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

}  // namespace ostrelan::test
