#include "vault/gate_hop.h"

#include <unistd.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "http/beast_parser.h"
#include "platform/descriptor.h"
#include "runtime/runtime.h"
#include "tls/peer_name.h"

namespace ostrelan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The status line has no limit of its own; this bound (its line end
// included) only keeps memory in check, and says so when it is passed.
constexpr std::size_t kStatusLineBound = 100 * 1024;
constexpr std::size_t kGateHeadLimit = kStatusLineBound + kGateHeaderLimit + 2;
// The read buffer holds what the parser has not taken yet: a head, or a
// chunk's framing (the body goes to its capped storage). Room for a whole head
// and one more read of Beast's keeps the head's own limits in charge of it; a
// chunk-size line or trailer section that runs past that ends the read.
constexpr std::size_t kGateReadBound = kGateHeadLimit + 64 * 1024;

// The response body, held to the cap: bytes are taken up to 1,048,576 and
// one more is an error, so memory never grows past the cap. A declared length
// reserves nothing.
struct CappedBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        const std::size_t room = kGateBodyLimit - body_.size();
        if (b.size() > room) {
          body_.append(static_cast<const char*>(b.data()), room);
          ec = http::error::body_limit;
          return taken + room;
        }
        body_.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      ec = {};
      return taken;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The bounded parser that also keeps the length of the status line as it
// came in. Beast's message hands back the standard reason phrase when the
// received one is empty, so the line cannot be measured from the message.
class GateResponseParser : public BoundedResponseParser<CappedBody> {
 public:
  GateResponseParser() {
    header_limit(static_cast<std::uint32_t>(kGateHeadLimit));
    body_limit(boost::none);
  }
  std::size_t status_line_size() const { return status_line_size_; }

 private:
  void on_response_impl(int code, beast::string_view reason, int version, beast::error_code& ec) override {
    // Beast reads only "HTTP/d.d SP ddd SP reason CRLF": 13 bytes, the reason and 2.
    status_line_size_ = 13 + reason.size() + 2;
    get().result(static_cast<unsigned>(code));
    get().version(version);
    get().reason(reason);
    ec = {};
  }
  std::size_t status_line_size_ = 0;
};

enum class Phase { head, body };

std::string failure_prefix(Phase phase) { return phase == Phase::head ? "POST /gate: " : "read reply: "; }

// Which part of a head too large to parse overflowed: the status line when
// its line end is not within its bound, else the header lines.
std::string head_overflow(const beast::flat_buffer& buffer) {
  const std::string_view seen(static_cast<const char*>(buffer.data().data()),
                              std::min(buffer.size(), kStatusLineBound));
  if (seen.find("\r\n") == std::string_view::npos) {
    return "response status line exceeds " + std::to_string(kStatusLineBound) + " bytes";
  }
  return "response header lines exceed " + std::to_string(kGateHeaderLimit) + " bytes";
}

std::string request_text(const GateTarget& t, bool post, std::string_view body) {
  std::string r;
  r.reserve(body.size() + t.path.size() + t.host_header.size() + 96);
  r.append(post ? "POST " : "GET ").append(t.path).append(" HTTP/1.1\r\nHost: ").append(t.host_header);
  if (post) {
    r.append("\r\nContent-Type: text/plain\r\nContent-Length: ").append(std::to_string(body.size()));
  }
  r.append("\r\n\r\n");
  if (post) r.append(body);
  return r;
}

// Writes the request and reads the response: heads until a final one, each
// measured on its own; then a 2xx's body.
template <class Stream>
asio::awaitable<void> talk(Stream& stream, const std::string& request, GateHop& hop, Phase& phase) {
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), kTuple); ec) {
    hop.failure = "POST /gate: send: " + ec.message();
    co_return;
  }
  beast::flat_buffer buffer(kGateReadBound);
  std::optional<GateResponseParser> parser;
  for (;;) {  // informational heads come before the final one
    parser.emplace();
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, kTuple);
    if (ec == http::error::header_limit) {
      hop.failure = "POST /gate: " + head_overflow(buffer);
      co_return;
    }
    if (ec) {
      hop.failure = "POST /gate: read response head: " + ec.message();
      co_return;
    }
    // Each header line counts with two bytes for its end: the head less the
    // status line and the blank line that ends the head.
    const std::size_t status_line = parser->status_line_size();
    if (status_line > kStatusLineBound) {
      hop.failure = "POST /gate: response status line exceeds " + std::to_string(kStatusLineBound) + " bytes";
      co_return;
    }
    if (n < status_line + 2 || n - status_line - 2 > kGateHeaderLimit) {
      hop.failure = "POST /gate: response header lines exceed " + std::to_string(kGateHeaderLimit) + " bytes";
      co_return;
    }
    hop.status = static_cast<int>(parser->get().result_int());
    if (hop.status >= 100 && hop.status < 200) continue;
    break;
  }
  if (hop.status < 200 || hop.status > 299) {  // a refusal or a redirect: its body is never read
    if (auto it = parser->get().find(http::field::location); it != parser->get().end()) {
      hop.location = std::string(it->value());
    }
    co_return;
  }
  phase = Phase::body;
  auto [ec, n] = co_await http::async_read(stream, buffer, *parser, kTuple);
  if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
    parser->put_eof(ec);  // a body that ends with the connection, closed without a TLS close
  }
  if (ec == http::error::body_limit) {
    hop.failure = "gate reply exceeds " + std::to_string(kGateBodyLimit) + "-byte cap";
    co_return;
  }
  if (ec) {
    hop.failure = "read reply: " + ec.message();
    co_return;
  }
  hop.body = std::move(parser->get().body());
}

// Each address in turn, on a socket marked close-on-exec before it connects,
// as every socket of serve is: no child process inherits the gate's connection.
asio::awaitable<boost::system::error_code> connect_any(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  boost::system::error_code ec = asio::error::host_not_found;
  for (const auto& ep : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    socket.open(ep.protocol(), ec);
    if (!ec && !set_close_on_exec(socket.native_handle())) ec.assign(errno, boost::system::system_category());
    if (ec) continue;
    std::tie(ec) = co_await socket.async_connect(ep, kTuple);
    if (!ec) co_return ec;
  }
  co_return ec;
}

std::string tls_failure(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return ec.message();
}

}  // namespace

GateHop run_gate_hop(const GateTarget& t, bool post, std::string_view body, const GateRoots::Impl& roots,
                     std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds budget,
                     const GateExchangeOptions& options) {
  GateHop hop;
  const std::string timed_out = "timed out after " + std::to_string(budget.count()) + " ms";
  std::vector<tcp::endpoint> endpoints;
  if (options.connected_socket) {
    // The caller's socket stands in for the connection; nothing to resolve.
  } else if (t.literal) {
    endpoints.emplace_back(*t.literal, static_cast<unsigned short>(std::stoul(t.port)));
  } else {
    GateLookup found = resolve_gate_name(t.host, t.port, roots.names, deadline, options.start_lookup);
    if (found.timed_out) {
      hop.failure = "POST /gate: " + timed_out;
      return hop;
    }
    if (found.failure) {
      hop.failure = "POST /gate: " + *found.failure;
      return hop;
    }
    endpoints = std::move(found.endpoints);
  }

  asio::io_context ioc(1);
  asio::ssl::stream<tcp::socket> stream(ioc, roots.tls);
  SSL* ssl = stream.native_handle();
  const std::string request = request_text(t, post, body);
  Phase phase = Phase::head;
  bool finished = false;

  auto exchange = [&]() -> asio::awaitable<void> {
    const std::string where = t.host + " port " + t.port;
    if (options.connected_socket) {
      const int fd = options.connected_socket();
      boost::system::error_code ec = asio::error::connection_refused;
      if (fd >= 0) stream.next_layer().assign(tcp::v4(), fd, ec);
      if (ec) {
        if (fd >= 0) ::close(fd);
        hop.failure = "POST /gate: connect to " + where + ": " + ec.message();
        co_return;
      }
    } else if (auto ec = co_await connect_any(stream.next_layer(), endpoints); ec) {
      hop.failure = "POST /gate: connect to " + where + ": " + ec.message();
      co_return;
    }
    if (!t.tls) {
      co_await talk(stream.next_layer(), request, hop, phase);
      co_return;
    }
    // The gate's certificate must name the host of the URL.
    if (auto refused = require_peer_name(ssl, t.host, t.literal.has_value())) {
      hop.failure = "POST /gate: " + std::string(*refused) + ": " + t.host;
      co_return;
    }
    KeptSessions sessions(roots, ssl, t.host + ":" + t.port);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple); ec) {
      hop.failure = "POST /gate: TLS handshake with " + t.host + ": " + tls_failure(ssl, ec);
      co_return;
    }
    co_await talk(stream, request, hop, phase);
    // A clean exchange counts as shut down, so freeing the connection does
    // not mark its sessions unresumable; a failed one does.
    if (!hop.failure) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  };
  asio::co_spawn(ioc, exchange(), [&](std::exception_ptr e) {
    finished = true;
    if (e) hop.failure = failure_prefix(phase) + exception_text(e, "unexpected failure");
  });
  ioc.run_until(deadline);
  if (!finished) {
    // Closing the socket ends every operation still waiting on it at once.
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    ioc.restart();
    ioc.run();
    hop.failure = failure_prefix(phase) + timed_out;
  }
  ERR_clear_error();  // nothing of a failed handshake stays in this thread's error queue
  return hop;  // the connection closes here, whatever the outcome
}

}  // namespace ostrelan
