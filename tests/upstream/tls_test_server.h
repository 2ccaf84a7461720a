// A real TLS 1.3 server on loopback for the upstream client's tests: each
// accepted connection is handshaken and handed to a coroutine the test writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "ca/certified_key.h"

namespace ostrelan::test {

class TlsTestServer {
 public:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  // Serves one connection after its handshake; `index` numbers connections from 0.
  using Handler = std::function<boost::asio::awaitable<void>(Stream& stream, int index)>;

  TlsTestServer(const CertifiedKey& leaf, Handler handler, const std::string& bind_address = "127.0.0.1");
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Per handshaken connection: the server name the client sent ("" without
  // SNI), and whether it offered any ALPN protocol.
  std::vector<std::string> server_names() const;
  // Per handshaken connection: whether it resumed an earlier session.
  std::vector<bool> resumed() const;
  bool any_alpn_offered() const { return alpn_offered_.load(); }

 private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, int index);

  boost::asio::io_context io_{1};
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  Handler handler_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> alpn_offered_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> server_names_;
  std::vector<bool> resumed_;
  std::thread thread_;
};

// Reads one whole request (any size); nullopt when the peer closed or failed.
boost::asio::awaitable<std::optional<boost::beast::http::request<boost::beast::http::string_body>>> read_request(
    TlsTestServer::Stream& stream, boost::beast::flat_buffer& buffer);

// Writes raw bytes; false when the write failed.
boost::asio::awaitable<bool> write_raw(TlsTestServer::Stream& stream, std::string bytes);

// A keep-alive response with a Content-Length.
std::string plain_response(const std::string& body, const std::string& extra_headers = "");

// A plain_response of exactly `size` bytes on the wire, head and body, its
// body of `fill`.
std::string response_of_size(std::size_t size, char fill);

// Holds the stream's writes in the kernel while `on` (TCP_CORK): what is
// written meanwhile reaches the peer together, records and all.
void cork(TlsTestServer::Stream& stream, bool on);

// A chunked response, the body split into chunks of `chunk` bytes.
std::string chunked_response(const std::string& body, std::size_t chunk);

}  // namespace ostrelan::test
