// One request's body as the tunnel reads it from the agent: the parser and
// body frames a request shares with whoever reads its body (the upstream
// client, most often), the skip of a body nobody read, and what the
// connection and its bodies share of the agent's stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/system/error_code.hpp>

#include "errors/result.h"
#include "http/beast_parser.h"
#include "http/body_stream.h"
#include "runtime/deadline.h"
#include "tls/tls_stream.h"
#include "tunnel/agent_tls.h"
#include "tunnel/tunnel_server.h"

namespace ostrelan {

// Larger than Beast's 8 KiB default: agents send long bearer tokens and cookies.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
inline constexpr std::uint64_t kUnknownLength = std::numeric_limits<std::uint64_t>::max();

inline ProxyError tunnel_error(std::string detail) { return ProxyError{kTunnelCode, std::move(detail)}; }

struct RequestReader;

// What the connection and its request bodies share. Every operation on the
// stream and the buffer runs on `strand`, the connection task's executor.
struct TunnelIo {
  TunnelIo(boost::asio::any_io_executor ex, boost::asio::ip::tcp::socket socket, std::string rest)
      : strand(std::move(ex)), tls(std::move(socket), agent_tls_context().native_handle(), std::move(rest)) {}

  boost::asio::ip::tcp::socket& socket() { return tls.next_layer(); }

  boost::asio::any_io_executor strand;
  TlsStream tls;
  // Room for a whole record only while a body is read: an idle tunnel waits
  // for its next head with no read room reserved.
  boost::beast::flat_buffer buffer;
  // A "100 Continue" on its way out; a response waits for it to finish.
  bool writing_continue = false;
  std::optional<Latch> continue_written;
  // The request whose body may still be read after the tunnel ends (by the
  // upstream client): told when it does.
  std::weak_ptr<RequestReader> current;
};

// One request's parser and body frames, shared by the connection and the
// request body handed to the handler (whoever reads it, from any task).
struct RequestReader {
  explicit RequestReader(std::shared_ptr<TunnelIo> io) : io(std::move(io)) {
    parser.body_limit(boost::none);  // the body deadlines bound it instead
    parser.header_limit(kHeaderLimit);
  }

  std::shared_ptr<TunnelIo> io;
  BoundedRequestParser<boost::beast::http::buffer_body> parser;
  bool send_continue = false;  // the agent waits for "100 Continue" before its body
  std::atomic<bool> ended{false};
  std::atomic<std::uint64_t> remaining{kUnknownLength};
  // The first error of the body's read: every later read ends with it too.
  boost::system::error_code failure;
  // Taken when the body is first read: a request without one never needs it.
  std::unique_ptr<std::byte[]> frame;
  std::function<void()> on_abandoned;  // the body's reader, told when the tunnel ends
};

// A body the agent framed wrongly, rather than one cut short by its going
// away: its request is answered 400.
bool agent_framing_fault(const boost::system::error_code& ec);

// The next frame of the request's body; an empty one at its end. Runs on the
// connection's strand.
boost::asio::awaitable<ProxyResult<std::span<const std::byte>>> read_request_frame(std::shared_ptr<RequestReader> r);

// The request body handed to the handler, read through `r` from any task.
BodyStreamPtr agent_request_body(std::shared_ptr<RequestReader> r);

// Reads what is left of a request body that nobody consumed, so the next
// request can be read; false when it is too long to skip.
boost::asio::awaitable<bool> drain(std::shared_ptr<RequestReader> r);

}  // namespace ostrelan
