// A new connection: resolution through the guard, TCP with fallback between
// address families, then TLS 1.3 with the certificate checked against the host.
#include "upstream/upstream_pool.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/deadline.h"
#include "tls/peer_name.h"
#include "upstream/upstream_connect.h"

namespace ostrelan {

namespace {

std::string tls_failure(const boost::system::error_code& ec, SSL* ssl) {
  std::string text = "tls handshake: " + ec.message();
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
  return text;
}

}  // namespace

asio::awaitable<boost::system::result<ConnectionPtr, UpstreamError>> UpstreamClient::State::connect(
    std::string host, std::uint16_t port, Dial& dial) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto abandoned = [] { return connect_error("connect abandoned"); };
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  const bool is_literal = !literal_ec;

  std::vector<tcp::endpoint> endpoints;
  if (is_literal) {
    // A literal target was checked by the CONNECT front end already.
    endpoints.emplace_back(literal, port);
  } else {
    auto resolving = resolver.resolve(host, port);
    auto resolved = co_await std::move(resolving);
    if (dial.ended) co_return abandoned();
    if (!resolved) co_return connect_error(resolved.error().display());
    endpoints = std::move(*resolved);
  }

  const ConnectTimings timings{options.connect_timeout, options.fallback_delay};
  auto connecting = connect_happy_eyeballs(std::move(endpoints), timings);
  auto socket = co_await std::move(connecting);
  if (dial.ended) co_return abandoned();
  if (!socket) co_return connect_error("tcp connect error: " + socket.error());
  boost::system::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);  // heads and frames go out at once

  PoolKey key{host, port};
  SessionPtr resume = sessions.take(key);
  auto conn = std::make_shared<Connection>(std::move(*socket), ssl_ctx, &sessions, std::move(key));
  SSL* ssl = conn->stream.native_handle();
  if (resume && SSL_SESSION_is_resumable(resume.get())) SSL_set_session(ssl, resume.get());
  if (auto refused = require_peer_name(ssl, host, is_literal)) co_return connect_error(std::string(*refused));
  // Aborting the stream ends the handshake for certain, at its own limit or when the dial is ended.
  Deadline limit(co_await asio::this_coro::executor, options.tls_handshake_timeout,
                 [&tls = conn->stream] { tls.abort(); });
  dial.handshake = &conn->stream;
  auto [hs_ec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::client, kTuple);
  dial.handshake = nullptr;
  if (dial.ended) co_return abandoned();
  if (limit.expired()) co_return connect_error("tls handshake timed out");
  if (hs_ec) co_return connect_error(tls_failure(hs_ec, ssl));
  co_return conn;
}

}  // namespace ostrelan
