#include "upstream/upstream_client.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>

#include "http/beast_parser.h"
#include "http/chunk_framing.h"
#include "http/streaming_body.h"
#include "tls/tls_stream.h"
#include "tls/write_progress.h"
#include "upstream/request_head.h"
#include "upstream/upstream_pool.h"

namespace ostrelan {

std::string UpstreamError::display() const {
  std::string out = "client error (" + kind + ")";
  if (!detail.empty()) out += ": " + detail;
  return out;
}

void throw_exception_from_error(const UpstreamError& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked upstream failure: %s\n", e.display().c_str());
  std::abort();
}

namespace {

// ---------------------------------------------------------------------------
// One request and its response on one connection.

struct Exchange {
  std::shared_ptr<UpstreamClient::State> client;
  PoolKey key;
  ConnectionPtr conn;
  std::optional<BoundedResponseParser<InPlaceBody>> parser;
  BodyStreamPtr request_body;
  bool head_only = false;  // a HEAD request: the response has no body

  bool writing = false;  // the request body task is running
  bool head_phase_over = false;  // request() has ended: the head deadline no longer applies
  bool request_sent = false;
  bool response_done = false;
  bool torn_down = false;
  bool write_failed = false;
  std::optional<ProxyError> request_body_error;
  asio::cancellation_signal writer_cancel;
  std::optional<asio::steady_timer> writer_exit;  // cancelled when the writer ends
  // Ends the exchange for certain when the final head is late: closing the
  // connection stops whichever read is under way, where a cancellation could
  // land between two of its steps and be lost.
  std::optional<asio::steady_timer> head_timer;
  Clock::time_point head_deadline = Clock::time_point::max();
  bool head_timed_out = false;
  // Looks now and then at the request body's write: one that moved no byte
  // for the stall limit ends the exchange.
  std::optional<asio::steady_timer> write_watch;
  WriteProgress write_progress;

  // Both directions complete: a reusable connection goes back to the pool.
  void release_if_idle() {
    if (!conn || torn_down || !request_sent || !response_done) return;
    const auto& res = parser->get();
    const bool reusable =
        !write_failed && parser->keep_alive() && res.result() != http::status::switching_protocols && conn->empty();
    if (reusable) {
      conn->buffer.shrink_to_fit();  // empty: an idle connection keeps no read room
      client->put_back(key, std::move(conn));
    } else {
      conn->close();
    }
    conn.reset();
  }

  // Abandons the exchange: the connection is closed and the request body task told to stop.
  void tear_down() {
    if (!conn || torn_down) return;
    torn_down = true;
    if (writing) writer_cancel.emit(asio::cancellation_type::terminal);
    conn->close();
  }
};
using ExchangePtr = std::shared_ptr<Exchange>;

struct BodyFailure {
  bool from_body = false;  // the request body itself failed (else the write did)
  ProxyError error;
};

asio::awaitable<boost::system::result<void, BodyFailure>> send_body(Exchange& x, BodyPlan plan) {
  auto& stream = x.conn->stream;
  std::uint64_t remaining = plan.length;
  // A tear-down's cancellation reaches only an operation in progress; one
  // that lands while a finished write waits to resume would be lost, and the
  // next read of the body could then wait for ever. So look before each step.
  const auto abandoned = [&x] { return BodyFailure{false, ProxyError::make("OL-5070", "exchange abandoned")}; };
  for (;;) {
    if (x.torn_down) co_return abandoned();
    auto frame = co_await x.request_body->next_frame();
    if (x.torn_down) co_return abandoned();
    if (!frame) co_return BodyFailure{true, frame.error()};
    if (frame->empty()) break;
    boost::system::error_code ec;
    if (plan.framing == Framing::Length) {
      if (frame->size() > remaining) {
        co_return BodyFailure{true, ProxyError::make("OL-5070", "request body longer than its declared length")};
      }
      remaining -= frame->size();
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(frame->data(), frame->size()), kTuple);
    } else {
      // One chunk per frame: size line, data and CRLF gathered into one write.
      char size_line[20];
      auto [end, err] = std::to_chars(size_line, size_line + sizeof size_line - 2, frame->size(), 16);
      (void)err;  // 18 hex digits hold any size
      *end++ = '\r';
      *end++ = '\n';
      const std::array<asio::const_buffer, 3> chunk{
          asio::buffer(size_line, static_cast<std::size_t>(end - size_line)),
          asio::buffer(frame->data(), frame->size()), asio::buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(stream, chunk, kTuple);
    }
    if (ec) co_return BodyFailure{false, ProxyError::make("OL-5070", "write request body: " + ec.message())};
  }
  if (plan.framing == Framing::Length && remaining != 0) {
    co_return BodyFailure{true, ProxyError::make("OL-5070", "request body shorter than its declared length")};
  }
  if (plan.framing == Framing::Chunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(kLastChunk), kTuple);
    if (ec) co_return BodyFailure{false, ProxyError::make("OL-5070", "write request body: " + ec.message())};
  }
  co_return boost::system::result<void, BodyFailure>{};
}

asio::awaitable<void> write_request_body(ExchangePtr x, BodyPlan plan) {
  co_await asio::this_coro::throw_if_cancelled(false);
  boost::system::result<void, BodyFailure> sent;
  try {
    sent = co_await send_body(*x, plan);
  } catch (const std::exception& e) {
    // A library that threw while the body was read or written fails this exchange only.
    sent = BodyFailure{true, ProxyError::make("OL-5070", std::string("request body: ") + e.what())};
  }
  x->request_body.reset();  // whatever it reads from is let go at once
  x->writing = false;
  if (x->write_watch) x->write_watch->cancel();
  if (sent) {
    x->request_sent = true;
    x->release_if_idle();
  } else if (x->torn_down) {
    // Stopped because the exchange was abandoned; that failure is reported, not this one.
  } else if (sent.error().from_body) {
    // The body failed: the request cannot be completed, so neither can the exchange.
    x->request_body_error = std::move(sent.error().error);
    x->tear_down();
  } else {
    // The peer stopped reading; what it answered may still arrive.
    x->write_failed = true;
  }
  if (x->writer_exit) x->writer_exit->cancel();
}

void watch_writes(const ExchangePtr& x, Clock::duration limit) {
  x->write_watch->expires_after(write_sample_period(limit));
  x->write_watch->async_wait([x, limit](const boost::system::error_code& ec) {
    if (ec || !x->writing || !x->conn) return;
    if (x->write_progress.stalled(x->conn->stream, Clock::now(), limit)) {
      x->request_body_error = ProxyError::make("OL-5070", "the upstream took no bytes of it within the idle period");
      x->tear_down();
      return;
    }
    watch_writes(x, limit);
  });
}

UpstreamError head_timeout() { return UpstreamError{std::string(kTimeoutKind), "response header timeout"}; }

asio::awaitable<void> await_writer_exit(Exchange& x) {
  if (!x.writing) co_return;
  x.writer_exit.emplace(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await x.writer_exit->async_wait(kTuple);
}

std::string read_failure(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated || ec == asio::error::eof) {
    return "connection closed before message completed";
  }
  return ec.message();
}

// Room for a body frame: a frame that large goes to the agent in one send,
// which wakes the agent once (Beast's own read stops at 64 KiB).
constexpr std::size_t kBodyFrame = 256 * 1024;

// What Beast's read_some does, with room for a whole frame: the parse of
// what was read ahead, else of one read from the connection.
asio::awaitable<boost::system::error_code> read_body_some(Exchange& x) {
  auto& buffer = x.conn->buffer;
  auto& parser = *x.parser;
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      ec = parser.put_bounded(buffer);
      if (ec != http::error::need_more) co_return ec;
    }
    buffer.reserve(kBodyFrame);
    const std::size_t room = std::max<std::size_t>(512, buffer.capacity() - buffer.size());
    auto [read_ec, n] = co_await x.conn->stream.async_read_some(buffer.prepare(room), kTuple);
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      // The close ends a body that runs up to it, and cuts short any other.
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
}

// The response body: frames read from the connection as the reader asks.
// Each frame lies in the connection's read buffer, where the parser found it.
class ResponseBody final : public BodyStream {
 public:
  explicit ResponseBody(ExchangePtr x) : x_(std::move(x)) {}

  ~ResponseBody() override {
    if (last_frame_out_) {
      finish();
    } else if (!x_->response_done) {
      x_->tear_down();
    }
  }

  asio::awaitable<ProxyResult<std::span<const std::byte>>> next_frame() override {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (failed_) co_return *failed_;
    auto& x = *x_;
    if (last_frame_out_) finish();
    while (!x.response_done) {
      auto& body = x.parser->get().body();
      body = {};
      auto ec = co_await read_body_some(x);
      if (ec == http::error::need_buffer) ec = {};
      if (!ec && x.torn_down) ec = asio::error::operation_aborted;
      if (ec) {
        failed_ = ProxyError::make("OL-5070", "error reading a body from connection: " + body_failure(ec));
        x.tear_down();
        co_return *failed_;
      }
      if (x.parser->is_done()) {
        // The last frame lies in the connection's buffer: the connection is
        // let go once the frame has been taken.
        if (body.size == 0) {
          finish();
        } else {
          last_frame_out_ = true;
        }
      }
      if (body.size > 0) co_return std::span<const std::byte>(body.data, body.size);
    }
    co_return std::span<const std::byte>{};
  }

  bool is_end_stream() const override { return x_->response_done || last_frame_out_; }

  // Bytes already read ahead make a frame without a read, unless they may be
  // no more than part of a chunk's framing.
  bool frame_ready() const override {
    if (x_->response_done || last_frame_out_ || failed_) return true;
    return x_->conn && !x_->parser->chunked() && x_->conn->buffer.size() > 0;
  }

  // Closing the connection ends whichever read is under way, and every later one.
  void abort() override { x_->tear_down(); }

  std::optional<std::uint64_t> exact_length() const override {
    if (x_->response_done || last_frame_out_) return 0;
    if (auto left = x_->parser->content_length_remaining()) return *left;
    return std::nullopt;
  }

 private:
  void finish() {
    last_frame_out_ = false;
    x_->response_done = true;
    x_->release_if_idle();
  }

  std::string body_failure(const boost::system::error_code& ec) const {
    if (x_->request_body_error) return "request body: " + x_->request_body_error->display();
    return read_failure(ec);
  }

  ExchangePtr x_;
  std::optional<ProxyError> failed_;
  bool last_frame_out_ = false;  // the parser is done; the frame it ended with is still in use
};

asio::awaitable<boost::system::result<void, UpstreamError>> read_response_head(Exchange& x) {
  // Interim heads count against one head's limit together: a peer that
  // sends them without end is no longer read, and its exchange waits out
  // the head deadline like one that sends nothing.
  std::size_t interim = 0;
  for (;;) {
    x.parser.emplace();
    x.parser->header_limit(kResponseHeadLimit);
    x.parser->body_limit(boost::none);  // bounded by the caller's deadlines
    if (x.head_only) x.parser->skip(true);
    x.conn->buffer.reserve(kTlsReadRoom);
    auto [ec, n] = co_await http::async_read_header(x.conn->stream, x.conn->buffer, *x.parser, kTuple);
    if (!ec && x.torn_down) ec = asio::error::operation_aborted;
    if (x.head_timed_out) co_return head_timeout();
    if (ec) co_return send_error(read_failure(ec));
    const unsigned status = x.parser->get().result_int();
    // Nothing an agent could act on; Beast takes any three digits.
    if (status < 100 || status > 599) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%03u", status);
      co_return send_error(std::string("invalid response status ") + digits);
    }
    // No upgrade was asked for (the tunnel speaks HTTP/1.1 only), so a switch
    // of protocols is no answer to relay.
    if (status == 101) co_return send_error("unexpected 101 Switching Protocols");
    // Informational answers come before the real one.
    if (status >= 100 && status < 200) {
      interim += n;
      if (interim > kResponseHeadLimit) {
        x.tear_down();
        if (x.head_deadline == Clock::time_point::max()) co_return send_error("interim responses exceed the head limit");
        asio::steady_timer until(co_await asio::this_coro::executor, x.head_deadline);
        co_await until.async_wait(kTuple);
        co_return head_timeout();
      }
      continue;
    }
    co_return boost::system::result<void, UpstreamError>{};
  }
}

}  // namespace

// The client starts nothing of its own: each exchange runs on the strand of
// the task that asks for it, over these workers.
UpstreamClient::UpstreamClient([[maybe_unused]] asio::any_io_executor ex, std::shared_ptr<SSL_CTX> tls,
                               GuardedResolver resolver, UpstreamOptions options)
    : state_(std::make_shared<State>(std::move(tls), resolver, std::move(options))) {}

UpstreamClient::~UpstreamClient() = default;

std::size_t UpstreamClient::idle_connections() const { return state_->idle_count(); }

asio::awaitable<UpstreamResult> UpstreamClient::request(UpstreamRequest req) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (auto bad = invalid_head(req.head)) co_return send_error(std::move(*bad));
  const auto ex = co_await asio::this_coro::executor;

  auto x = std::make_shared<Exchange>();
  x->client = state_;
  x->key = PoolKey{req.host, req.port};
  x->head_only = req.head.method() == http::verb::head;
  x->head_deadline = req.head_deadline;
  if (x->head_deadline != Clock::time_point::max()) {
    x->head_timer.emplace(ex, x->head_deadline);
    x->head_timer->async_wait([x](const boost::system::error_code& timer_ec) {
      if (timer_ec || x->head_phase_over) return;
      x->head_timed_out = true;
      x->tear_down();
    });
  }
  // Whatever way request() ends, the head timer lets go of the exchange.
  struct StopHeadTimer {
    Exchange& x;
    ~StopHeadTimer() {
      x.head_phase_over = true;
      if (x.head_timer) x.head_timer->cancel();
    }
  } stop_head_timer{*x};

  x->conn = state_->checkout(x->key, ex);
  if (x->conn && !x->conn->move_to(ex)) x->conn.reset();
  if (!x->conn) {
    auto made = co_await state_->connect(req.host, req.port);
    if (!made) co_return made.error();
    x->conn = std::move(*made);
    if (x->head_timed_out) {
      x->conn->close();
      co_return head_timeout();
    }
  }

  const BodyPlan plan = plan_body(req.head, req.body.get());
  const std::string head = serialize_head(req, plan);
  auto [ec, n] = co_await asio::async_write(x->conn->stream, asio::buffer(head), kTuple);
  if (x->head_timed_out) co_return head_timeout();
  if (ec) {
    x->tear_down();
    co_return send_error("write request head: " + ec.message());
  }

  if (plan.framing == Framing::None) {
    x->request_sent = true;
  } else {
    x->request_body = std::move(req.body);
    x->writing = true;
    // The body's source gone (its tunnel ended), the exchange ends with it,
    // even while the writer waits for the upstream to take more.
    x->request_body->on_abandoned([weak = std::weak_ptr<Exchange>(x)] {
      if (auto held = weak.lock()) held->tear_down();
    });
    x->write_watch.emplace(ex);
    x->write_progress.moved_at = Clock::now();
    watch_writes(x, state_->options.write_stall);
    asio::co_spawn(ex, write_request_body(x, plan),
                   asio::bind_cancellation_slot(x->writer_cancel.slot(), [](std::exception_ptr e) {
                     if (e) std::abort();  // the writer turns every failure into a value
                   }));
  }

  auto got_head = co_await read_response_head(*x);
  // The first chunk's framing, when the head's read brought it along, is
  // parsed at once (nothing is waited for): framing already past its limit,
  // or broken, fails the call before any of the response goes to the agent.
  if (got_head && x->parser->chunked() && !x->parser->is_done() && x->conn->buffer.size() > 0) {
    const auto framing = x->parser->put_bounded(x->conn->buffer);
    if (framing && framing != http::error::need_more)
      got_head = send_error("error reading a body from connection: " + read_failure(framing));
  }
  if (!got_head) {
    UpstreamError failure = std::move(got_head.error());
    x->tear_down();
    co_await await_writer_exit(*x);
    if (x->request_body_error && !x->head_timed_out)
      failure = send_error("request body: " + x->request_body_error->display());
    co_return failure;
  }

  UpstreamResponse response;
  // Moved out: the parser reads the body on from its own state, not the head.
  response.head = std::move(x->parser->get().base());
  if (x->parser->is_done()) {
    x->response_done = true;
    x->release_if_idle();
  }
  response.body = std::make_unique<ResponseBody>(std::move(x));
  co_return response;
}

}  // namespace ostrelan
