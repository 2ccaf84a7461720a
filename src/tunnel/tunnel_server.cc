#include "tunnel/tunnel_server.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "http/beast_parser.h"
#include "runtime/deadline.h"
#include "tls/tls_stream.h"
#include "tls/write_progress.h"
#include "tunnel/agent_tls.h"
#include "tunnel/head_refusal.h"
#include "tunnel/request_reader.h"
#include "tunnel/request_target.h"

namespace ostrelan {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Frame = ProxyResult<std::span<const std::byte>>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The cached leaf for `host` while it is young enough to reuse, as the mint
// would hand it out, else null. Takes only the shared side of the cache lock.
CertifiedKeyHandle cached_leaf(const CaState& ca, std::string_view host) {
  std::shared_lock lock(ca.cache_mutex);
  const auto* entry = ca.leaf_cache.find(host);
  if (entry == nullptr) return nullptr;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(ca.clock() - entry->minted);
  return age < kLeafReuseAge ? entry->leaf : nullptr;
}

// Every limit of the tunnel is a Deadline that ends the agent's stream when
// it passes: abort() ends all of its traffic, abort_reads() its reads (the
// wait for a head, and the skip of a body nobody read), for every pending
// and every later operation.
Deadline::End aborts(TlsStream& tls) {
  return [&tls] { tls.abort(); };
}
Deadline::End aborts_reads(TlsStream& tls) {
  return [&tls] { tls.abort_reads(); };
}

bool bodiless(http::status_class cls, unsigned status, bool head_request) {
  return head_request || cls == http::status_class::informational || status == 204 || status == 304;
}

// The response head, then the body frame by frame: Content-Length when the
// body knows its length, else chunked, or for an HTTP/1.0 agent (which knows
// no chunked coding) up to the close of the connection. `keep_alive` comes
// back false when the connection must end after this response.
asio::awaitable<ProxyResult<void>> write_response(TunnelIo& io, AgentResponse& response, bool head_request,
                                                  unsigned agent_version, bool& keep_alive) {
  if (io.writing_continue) {
    io.continue_written.emplace(io.strand);
    co_await io.continue_written->wait();
  }
  http::response<http::buffer_body> msg(std::move(response.head));
  msg.version(11);
  const bool http10 = agent_version < 11;
  const bool no_body = bodiless(http::to_status_class(msg.result_int()), msg.result_int(), head_request);
  if (!no_body) {
    if (auto len = response.body->exact_length())
      msg.content_length(*len);
    else if (http10)
      keep_alive = false;  // the close ends the body
    else
      msg.chunked(true);
  }
  if (msg.find(http::field::date) == msg.end()) msg.set(http::field::date, http_date_now());
  msg.keep_alive(keep_alive);
  // An HTTP/1.0 agent keeps the connection only when told so.
  if (http10 && keep_alive) msg.set(http::field::connection, "keep-alive");
  msg.body().data = nullptr;
  msg.body().size = 0;
  msg.body().more = !no_body;
  http::response_serializer<http::buffer_body> sr(msg);
  if (no_body) {
    auto [ec, n] = co_await http::async_write(io.tls, sr, kTuple);
    if (ec) co_return tunnel_error("serve tunnel: " + ec.message());
    co_return boost::system::result<void, ProxyError>();
  }
  // A first frame already in hand goes out with the head, in one record and
  // one send; otherwise the head goes first, as soon as it is known.
  std::optional<Frame> first;
  if (response.body->frame_ready()) {
    auto ready = co_await response.body->next_frame();
    first.emplace(std::move(ready));
  }
  if (!first || !first->has_value()) {
    if (auto [ec, n] = co_await http::async_write_header(io.tls, sr, kTuple); ec)
      co_return tunnel_error("serve tunnel: " + ec.message());
  }
  for (;;) {
    // Each step its own statement: GCC 12 mishandles a co_await inside a conditional expression.
    Frame frame = tunnel_error("no frame");
    if (first) {
      frame = std::move(*first);
      first.reset();
    } else {
      frame = co_await response.body->next_frame();
    }
    if (!frame) co_return tunnel_error("serve tunnel: " + frame.error().display());
    const bool last = frame->empty();
    msg.body().data = last ? nullptr : const_cast<std::byte*>(frame->data());
    msg.body().size = frame->size();
    msg.body().more = !last;
    auto [ec, n] = co_await http::async_write(io.tls, sr, kTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return tunnel_error("serve tunnel: " + ec.message());
    if (last) co_return boost::system::result<void, ProxyError>();
  }
}

// Sends the closing alert without waiting for the agent's, then shuts down
// the write direction.
asio::awaitable<void> close_gracefully(TunnelIo& io, ServerLimits::duration bound) {
  SSL* ssl = io.tls.native_handle();
  // After a fatal error (an agent gone without its closing alert is one)
  // OpenSSL refuses to shut down and sends nothing: no wait to bound.
  if (!SSL_in_init(ssl)) {
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    Deadline limit(io.strand, bound, aborts(io.tls));
    co_await io.tls.async_shutdown(kTuple);
  }
  error_code ignored;
  io.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

std::string serve_error_text(const error_code& ec) {
  return "serve tunnel: " + ec.message();
}

// The answer to a head the server will not take, before it closes: 431 for a
// head over the limit, 505 for a well-formed version other than HTTP/1.0 or
// 1.1, 400 for anything else. None when the agent just went away.
std::optional<std::string_view> refusal_for(const error_code& ec, std::string_view head) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec == http::error::header_limit) return "431 Request Header Fields Too Large";
  if (ec == http::error::bad_version) {
    // The version ends the request line: "HTTP/" digit "." digit.
    const auto line = head.substr(0, head.find_first_of("\r\n"));
    const auto version = line.substr(line.rfind(' ') + 1);
    const bool well_formed = version.size() == 8 && version.starts_with("HTTP/") && version[5] >= '0' &&
                             version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
    if (well_formed && version != "HTTP/1.0" && version != "HTTP/1.1") return "505 HTTP Version Not Supported";
  }
  return "400 Bad Request";
}

asio::awaitable<void> refuse_request(TunnelIo& io, std::string_view status, ServerLimits::duration bound) {
  std::string reply = "HTTP/1.1 ";
  reply.append(status).append("\r\ncontent-length: 0\r\nconnection: close\r\ndate: ");
  reply.append(http_date_now()).append("\r\n\r\n");
  {
    Deadline limit(io.strand, bound, aborts(io.tls));
    co_await asio::async_write(io.tls, asio::buffer(reply), kTuple);
  }
  co_await close_gracefully(io, bound);
}

ProxyError head_timeout() { return tunnel_error("serve tunnel: read header from client timeout"); }

struct HeadRead {
  std::shared_ptr<RequestReader> reader;
  error_code ec;
  bool timed_out = false;
};

// Waits for the next request head within `limit`. Until the agent's next
// bytes arrive only the socket is watched: an idle tunnel holds that wait and
// its limit's, with no racing tasks, no parser and no read room.
asio::awaitable<HeadRead> read_head(std::shared_ptr<TunnelIo> io, ServerLimits::duration limit) {
  if (io->buffer.size() == 0) io->buffer.shrink_to_fit();
  // Ends the stream's reads: the socket wait below wakes, and so does
  // whichever read Beast is at, or starts next.
  Deadline head_limit(io->strand, limit, aborts_reads(io->tls));
  // Plaintext or a record already read ahead is parsed at once.
  if (io->buffer.size() == 0 && !io->tls.holds_input()) {
    co_await io->socket().async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  }
  HeadRead head;
  if (!head_limit.expired()) {
    head.reader = std::make_shared<RequestReader>(io);
    io->current = head.reader;
    auto [ec, n] = co_await http::async_read_header(io->tls, io->buffer, head.reader->parser, kTuple);
    head.ec = ec;
  }
  head.timed_out = head_limit.expired();
  co_return head;
}

// Answers one request whose head was read (or refuses the head); none when
// the tunnel goes on to the next head, else how the tunnel ends.
asio::awaitable<std::optional<ProxyResult<void>>> serve_request(std::shared_ptr<TunnelIo> io, HeadRead head,
                                                                const std::shared_ptr<const std::string>& authority,
                                                                const TunnelSetup& setup) {
  auto& reader = head.reader;
  if (const auto ec = head.ec) {
    const bool closed = ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated;
    if (closed && !reader->parser.got_some() && io->buffer.size() == 0) {
      co_await close_gracefully(*io, setup.limits.tls_handshake);
      co_return boost::system::result<void, ProxyError>();
    }
    const auto buffered = io->buffer.cdata();
    if (auto status = refusal_for(ec, std::string_view(static_cast<const char*>(buffered.data()), buffered.size())))
      co_await refuse_request(*io, *status, setup.limits.tls_handshake);
    co_return tunnel_error(serve_error_text(ec));
  }
  if (auto refusal = head_refusal(reader->parser.get().base(), reader->parser.chunked())) {
    co_await refuse_request(*io, refusal->status, setup.limits.tls_handshake);
    co_return tunnel_error("serve tunnel: " + std::string(refusal->reason));
  }

  auto& msg = reader->parser.get();
  bool keep_alive = msg.keep_alive();
  const bool head_request = msg.method() == http::verb::head;
  const unsigned version = msg.version();
  if (reader->parser.is_done()) {
    reader->remaining = 0;
    reader->ended = true;
  } else {
    if (auto len = reader->parser.content_length()) reader->remaining = *len;
    reader->send_continue = msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue");
  }
  AgentRequest request{std::move(msg.base()), agent_request_body(reader)};
  AgentResponse response = co_await setup.handler(std::move(request), authority);
  // A body the agent framed wrongly fails the request whatever the handler
  // made of it (a failed upstream exchange, most often): the request is
  // refused as a head would be, and nothing after it can be trusted.
  if (agent_framing_fault(reader->failure)) {
    response = {};
    co_await refuse_request(*io, "400 Bad Request", setup.limits.tls_handshake);
    co_return tunnel_error("serve tunnel: read request body: " + reader->failure.message());
  }

  // An agent still waiting for "100 Continue" may send its body or not:
  // whatever it sends next cannot be read as a request, so this response
  // is the last one.
  if (std::exchange(reader->send_continue, false)) keep_alive = false;
  auto written = co_await write_response(*io, response, head_request, version, keep_alive);
  if (!written) co_return written;
  response = {};  // an upstream body read to its end frees its connection now

  bool reusable = keep_alive;
  // A body whose every byte was read is done with the stream even when its
  // reader (the upstream client's task) has not asked for the end yet.
  if (reusable && !reader->ended && reader->remaining != 0) {
    // The body was not read to its end: skip the rest when nobody holds it,
    // within the time the next head would have.
    if (reader.use_count() != 1) {
      reusable = false;
    } else {
      Deadline drain_limit(io->strand, setup.limits.request_head, aborts_reads(io->tls));
      reusable = co_await drain(reader);
      if (drain_limit.expired()) co_return head_timeout();
    }
  }
  if (!reusable) {
    co_await close_gracefully(*io, setup.limits.tls_handshake);
    co_return boost::system::result<void, ProxyError>();
  }
  co_return std::nullopt;
}

// One request after another. Each wait for a head and each request runs in a
// coroutine of its own: between requests only the small frame of the wait
// stays alive.
asio::awaitable<ProxyResult<void>> serve_requests(std::shared_ptr<TunnelIo> io,
                                                  std::shared_ptr<const std::string> authority,
                                                  const TunnelSetup& setup) {
  for (;;) {
    HeadRead head = co_await read_head(io, setup.limits.request_head);
    if (head.timed_out) co_return head_timeout();
    auto ended = co_await serve_request(io, std::move(head), authority, setup);
    if (ended) co_return std::move(*ended);
  }
}

// The leaf for `host`: a leaf still in the cache is taken here; only minting
// goes to the pool.
asio::awaitable<ProxyResult<CertifiedKeyHandle>> leaf_for(const std::string& host, const TunnelSetup& setup) {
  CertifiedKeyHandle leaf = cached_leaf(*setup.ca, host);
  if (leaf) co_return leaf;
  // A named job: GCC 12 destroys a temporary closure inside a co_await twice.
  auto mint = [ca = setup.ca, host] { return mint_leaf_cert(*ca, host); };
  auto minted = co_await run_blocking(*setup.pool, std::move(mint));
  if (!minted) co_return tunnel_error("leaf mint join: " + minted.error().text);
  if (minted->has_error()) co_return minted->error();
  co_return std::move(minted->value());
}

// The TLS handshake with the agent within `bound`.
asio::awaitable<ProxyResult<void>> shake_hands(TunnelIo& io, ServerLimits::duration bound) {
  Deadline limit(io.strand, bound, aborts(io.tls));
  auto [ec] = co_await io.tls.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (limit.expired()) co_return tunnel_error("MITM handshake timed out");
  if (ec) co_return tunnel_error("MITM handshake: " + ec.message());
  co_return boost::system::result<void, ProxyError>();
}

}  // namespace

// The leaf and the handshake run in coroutines of their own: the frame that
// lives as long as the tunnel keeps none of their state.
asio::awaitable<ProxyResult<void>> run_tunnel(asio::ip::tcp::socket socket, std::string rest, std::string host,
                                              std::uint16_t port, TunnelSetup setup) {
  auto ex = co_await asio::this_coro::executor;
  auto leaf = co_await leaf_for(host, setup);
  if (!leaf) co_return leaf.error();

  // A response head and its first frame are written one after the other:
  // Nagle would hold the second until the agent's delayed ACK.
  error_code nodelay_ec;
  socket.set_option(asio::ip::tcp::no_delay(true), nodelay_ec);
  auto io = std::make_shared<TunnelIo>(ex, std::move(socket), std::move(rest));
  // A request body still held elsewhere must not keep the agent's socket
  // open, nor its reader (the upstream client) go on writing upstream.
  struct CloseAtEnd {
    TunnelIo& io;
    ~CloseAtEnd() {
      error_code ignored;
      io.socket().close(ignored);
      if (auto reader = io.current.lock(); reader && reader->on_abandoned) std::exchange(reader->on_abandoned, {})();
    }
  } close_at_end{*io};

  const auto presented = present_leaf(io->tls.native_handle(), **leaf);
  leaf->reset();  // the SSL holds its own references
  if (!presented) co_return tunnel_error("MITM handshake: " + presented.error());

  // The handshake deadline starts once the leaf is ready.
  if (auto shaken = co_await shake_hands(*io, setup.limits.tls_handshake); !shaken) co_return shaken;

  auto authority = std::make_shared<const std::string>(tunnel_authority(host, port));
  // The writes to the agent, for as long as the tunnel serves: it ends
  // before CloseAtEnd runs, and holds nothing of the tunnel.
  Deadline write_stall(ex, aborts(io->tls));
  watch_writes(write_stall, io->tls, setup.limits.write_stall);
  co_return co_await serve_requests(io, std::move(authority), setup);
}

std::string http_date_now() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    // The C locale's names; strftime's %a/%b follow the process locale.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

}  // namespace ostrelan
