// The pooled HTTPS client that forwards the agents' requests upstream: HTTP/1.1
// over TLS 1.3, connections kept per (host, port) and reused while fresh,
// bodies streamed frame by frame in both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/result.hpp>

#include "http/body_stream.h"
#include "upstream/network_guard.h"
#include "upstream/upstream_tls.h"

namespace ostrelan {

struct UpstreamOptions {
  using Clock = std::chrono::steady_clock;
  Clock::duration idle_timeout = std::chrono::seconds(90);  // an idle connection older than this is not reused
  Clock::duration connect_timeout = std::chrono::seconds(15);
  Clock::duration tls_handshake_timeout = std::chrono::seconds(10);  // from the TCP connection to the finished handshake
  Clock::duration fallback_delay = std::chrono::milliseconds(300);  // between address families
  Clock::duration write_stall = std::chrono::seconds(60);  // a request body write that moves no byte
  std::function<Clock::time_point()> clock;                         // null: the steady clock
};

struct UpstreamRequest {
  boost::beast::http::request_header<> head;  // method, origin-form target, fields as forwarded
  std::string host;                           // the connect host, without brackets
  std::uint16_t port = 443;
  BodyStreamPtr body;  // null: no body
  // The final response head must have arrived by then, or the exchange ends
  // with a kTimeoutKind error; the maximum sets no deadline.
  std::chrono::steady_clock::time_point head_deadline = std::chrono::steady_clock::time_point::max();
};

struct UpstreamResponse {
  boost::beast::http::response_header<> head;
  // Streams from the connection. Read to its end, a reusable connection goes
  // back to the pool; released earlier, or failed, the connection is closed.
  BodyStreamPtr body;
};

// The kind of the error of an exchange whose head deadline passed.
inline constexpr std::string_view kTimeoutKind = "Timeout";

struct UpstreamError {
  std::string kind;    // Connect (resolution, TCP, TLS), SendRequest (everything after) or kTimeoutKind
  std::string detail;  // never holds a header value
  std::string display() const;  // "client error (<kind>): <detail>"
};
[[noreturn]] void throw_exception_from_error(const UpstreamError& e, const boost::source_location& loc);

using UpstreamResult = boost::system::result<UpstreamResponse, UpstreamError>;

// Shared by every tunnel; the pool is internally synchronised.
//
// One exchange runs on the strand of the task that calls request(): the
// response body must be read, and released, on that strand too. The request
// body is read by a task of the client on the same strand until it ends,
// fails or the exchange is torn down, so it must keep alive whatever it reads
// from. When request() yields an error, the request body is no longer in use.
class UpstreamClient {
 public:
  UpstreamClient(boost::asio::any_io_executor ex, std::shared_ptr<SSL_CTX> tls, GuardedResolver resolver,
                 UpstreamOptions options = {});
  ~UpstreamClient();
  UpstreamClient(const UpstreamClient&) = delete;
  UpstreamClient& operator=(const UpstreamClient&) = delete;

  // Yields once the response head has arrived, the body still streaming.
  // Connects (or reuses a pooled connection), verifies the certificate
  // against `host` (as an IP address for literals), writes the head and
  // streams the request body.
  boost::asio::awaitable<UpstreamResult> request(UpstreamRequest req);

  // Connections waiting in the pool.
  std::size_t idle_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrelan
