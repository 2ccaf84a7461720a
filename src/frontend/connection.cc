#include "frontend/connection.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/connect_preamble.h"
#include "platform/display_escape.h"
#include "platform/os_error.h"
#include "platform/stdio.h"
#include "platform/text.h"
#include "runtime/deadline.h"
#include "runtime/runtime.h"
#include "tunnel/tunnel.h"
#include "upstream/network_guard.h"

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its
// sized operator delete and warns; the frame is in fact freed by the matching
// aligned free inside Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kReply407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"ostrelan\"\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kReply503 = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReply403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

// The count named in the busy notice: the shipped number of slots, whatever
// the semaphore was built with.
constexpr int kTunnelSlotsInNotice = 512;

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

ProxyError failed(std::string detail) { return ProxyError{"OL-5071", std::move(detail)}; }

using Scratch = std::array<char, kPreambleReadSize>;

// One read's bytes added to the head; the parsed preamble once it is
// complete, a failure, or none while more is needed.
std::optional<ProxyResult<ConnectPreamble>> take_read(PreambleBuffer& buffer, std::string_view bytes) {
  switch (buffer.append(bytes)) {
    case PreambleBuffer::State::incomplete:
      return std::nullopt;
    case PreambleBuffer::State::too_large:
      return ProxyResult<ConnectPreamble>(failed("CONNECT preamble too large"));
    case PreambleBuffer::State::complete:
      break;
  }
  auto preamble = parse_connect_head(buffer.head());
  if (preamble) preamble->rest.assign(buffer.rest());
  return preamble;
}

// What the socket already holds, read without waiting: the head usually comes
// with the connection, and then no deadline needs arming. None when the
// socket ran dry first.
std::optional<ProxyResult<ConnectPreamble>> read_available(tcp::socket& socket, PreambleBuffer& buffer,
                                                           Scratch& scratch) {
  for (;;) {
    const ssize_t n = ::recv(socket.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n == 0) return ProxyResult<ConnectPreamble>(failed("client closed before CONNECT"));
    if (n < 0) return ProxyResult<ConnectPreamble>(failed("read CONNECT: " + os_error_text(errno)));
    if (auto done = take_read(buffer, std::string_view(scratch.data(), static_cast<std::size_t>(n)))) return done;
  }
}

// Reads until the head is complete. The caller bounds it with its limit.
asio::awaitable<ProxyResult<ConnectPreamble>> read_preamble(tcp::socket& socket, PreambleBuffer& buffer,
                                                            Scratch& scratch) {
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return failed("client closed before CONNECT");
    if (ec) co_return failed("read CONNECT: " + io_error_text(ec));
    if (auto done = take_read(buffer, std::string_view(scratch.data(), n))) co_return std::move(*done);
  }
}

// The head within `limit` from now. Its buffers live in this frame only: a
// tunnel does not keep them.
asio::awaitable<ProxyResult<ConnectPreamble>> read_head(tcp::socket& socket, std::chrono::steady_clock::duration limit) {
  const auto deadline_at = saturating_after(std::chrono::steady_clock::now(), limit);
  PreambleBuffer buffer;
  Scratch scratch{};
  struct Wipe {
    Scratch& s;
    ~Wipe() { secure_wipe(s.data(), s.size()); }
  } wipe{scratch};
  if (auto done = read_available(socket, buffer, scratch)) co_return std::move(*done);
  // Closing the socket ends the read under way and every later one; the
  // connection ends with the timeout.
  Deadline preamble_limit(co_await asio::this_coro::executor, deadline_at, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto read = co_await read_preamble(socket, buffer, scratch);
  if (preamble_limit.expired()) co_return failed("CONNECT read timed out");
  co_return read;
}

// A refusal's reply; a failed write changes nothing about the outcome.
asio::awaitable<void> write_refusal(tcp::socket& socket, std::string_view reply) {
  co_await asio::async_write(socket, asio::buffer(reply), kTuple);
}

bool refused_by_guard(std::string_view host) {
  if (str_contains_byte(host, '%')) return true;
  const auto ip = parse_ip_literal(host);
  return ip && is_blocked_ip(*ip);
}

// A CONNECT granted: the 200 reply is out and the tunnel slot taken.
struct Granted {
  std::string rest;
  std::string host;
  std::uint16_t port = 0;
  AsyncSemaphore::Permit tunnel;
};

// The CONNECT front end up to the 200 reply: the tunnel granted, or how the
// connection ended. A coroutine of its own, so that none of its state stays
// in the frames that live as long as the tunnel.
asio::awaitable<std::variant<ProxyResult<void>, Granted>> grant_tunnel(tcp::socket& socket, const ServerState& state,
                                                                       AsyncSemaphore::Permit& pending) {
  auto preamble = co_await read_head(socket, state.limits.preamble_deadline);
  if (!preamble) co_return preamble.error();

  if (state.expected_auth) {
    const bool ok = preamble->proxy_authorization &&
                    proxy_auth_matches(trim_unicode_white_space(preamble->proxy_authorization->view()),
                                       state.expected_auth->view());
    if (!ok) {
      write_stderr("proxy: 407 \u2014 CONNECT rejected, bad or missing Proxy-Authorization\n");
      co_await write_refusal(socket, kReply407);
      co_return ProxyResult<void>{};
    }
  }
  preamble->proxy_authorization.reset();

  auto tunnel = co_await state.tunnel_slots->acquire_for(state.limits.tunnel_slot_wait);
  if (!tunnel) {
    write_stderr("OL-5074: all " + std::to_string(kTunnelSlotsInNotice) + " tunnel slots busy; refusing CONNECT to " +
                 escape_for_display(preamble->host) + "\n");
    co_await write_refusal(socket, kReply503);
    co_return ProxyResult<void>{};
  }
  pending.release();  // the accept loop may take the next connection
  write_stderr("CONNECT " + escape_for_display(preamble->host) + ":" + std::to_string(preamble->port) + "\n");

  if (!state.allow_private && refused_by_guard(preamble->host)) {
    write_stderr("OL-5070: refusing CONNECT to blocked IP literal " + escape_for_display(preamble->host) + "\n");
    co_await write_refusal(socket, kReply403);
    co_return ProxyResult<void>{};
  }

  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kReply200), kTuple); ec) {
    co_return failed("write 200: " + io_error_text(ec));
  }
  co_return Granted{std::move(preamble->rest), std::move(preamble->host), preamble->port, std::move(*tunnel)};
}

}  // namespace

asio::awaitable<ProxyResult<void>> handle_connection(tcp::socket socket, std::shared_ptr<const ServerState> state,
                                                     AsyncSemaphore::Permit pending) {
  auto granted = co_await grant_tunnel(socket, *state, pending);
  if (granted.index() == 0) co_return std::get<0>(std::move(granted));
  // The tunnel permit is held until the tunnel ends.
  auto& tunnel = std::get<1>(granted);
  const TunnelFn serve = state->tunnel ? state->tunnel : &serve_tunnel;
  co_return co_await serve(std::move(socket), std::move(tunnel.rest), std::move(tunnel.host), tunnel.port, state);
}

namespace {

ProxyError fault_error(std::exception_ptr fault) {
  return failed("connection task: " + exception_text(fault, "unknown exception"));
}

}  // namespace

void report_connection_fault(std::exception_ptr fault) {
  write_stderr(escape_for_display(fault_error(fault).display()) + "\n");
}

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<const ServerState> state,
                                      AsyncSemaphore::Permit pending) {
  ProxyResult<void> outcome;
  try {
    outcome = co_await handle_connection(std::move(socket), std::move(state), std::move(pending));
  } catch (...) {
    outcome = fault_error(std::current_exception());
  }
  if (!outcome) write_stderr(escape_for_display(outcome.error().display()) + "\n");
}

}  // namespace ostrelan
