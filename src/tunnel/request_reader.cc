/*
 * Reads a tunnelled request's body from the agent's TLS stream into a reusable 16 KiB frame held
 * by the RequestReader, through the bounded parser. read_request_frame is the one path to the
 * body: it first sends a pending "100 Continue", then calls read_body_some until the parser yields
 * body bytes, finishes, or fails. A body read failure is kept in `failure`, and every later call
 * returns it. AgentRequestBody offers that path as a BodyStream and moves onto the connection's
 * strand when called from another executor. drain uses the same path to skip a body nobody read,
 * up to a size limit.
 */
#include "tunnel/request_reader.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/chunk_framing.h"

namespace ostrelan {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Frame = ProxyResult<std::span<const std::byte>>;

namespace {

// Awaits return (error_code, value) instead of throwing, so each failure is checked in place.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFrameSize = 16 * 1024;
// An unread request body up to this size is skipped so the tunnel stays open.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

// What Beast's read_some does, except that framing the parser holds back (a
// chunk-size line or the trailer section) fails the read once past its limit.
asio::awaitable<error_code> read_body_some(TunnelIo& io, BoundedRequestParser<http::buffer_body>& parser) {
  auto& buffer = io.buffer;
  for (;;) {
    error_code ec;
    // Bytes already buffered, such as those left over from the head or an earlier read, go to the
    // parser before any new read. Only need_more leads to another read; success, need_buffer or an
    // error go back to the caller.
    if (buffer.size() > 0) {
      ec = parser.put_bounded(buffer);
      if (ec != http::error::need_more) co_return ec;
    }
    buffer.reserve(kTlsReadRoom);
    // For example, 16 KiB of capacity with 1 KiB held asks for 15 KiB. Each read asks for at least
    // 512 bytes and at most 64 KiB.
    const std::size_t room = std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 512, 64 * 1024);
    auto [read_ec, n] = co_await io.tls.async_read_some(buffer.prepare(room), kTuple);
    buffer.commit(n);
    if (read_ec == asio::error::eof) {
      // ec now tells whether the parser took the close as a complete body or as a cut-short one.
      parser.put_eof(ec);  // a body cut short by the close
      co_return ec;
    }
    if (read_ec) co_return read_ec;
  }
}

class AgentRequestBody final : public BodyStream {
 public:
  explicit AgentRequestBody(std::shared_ptr<RequestReader> r) : r_(std::move(r)) {}

  asio::awaitable<Frame> next_frame() override {
    if (r_->ended) co_return std::span<const std::byte>();
    auto ex = co_await asio::this_coro::executor;
    // On the strand the frame is read directly. From any other task the read is spawned onto the
    // strand and awaited, because the stream and buffer are only touched there.
    if (ex == r_->io->strand) co_return co_await read_request_frame(r_);
    co_return co_await asio::co_spawn(r_->io->strand, read_request_frame(r_), asio::use_awaitable);
  }
  bool is_end_stream() const override { return r_->ended || r_->remaining == 0; }
  std::optional<std::uint64_t> exact_length() const override {
    // kUnknownLength becomes "no exact length". Otherwise the value is the count of declared bytes
    // not yet delivered.
    const auto left = r_->remaining.load();
    if (left == kUnknownLength) return std::nullopt;
    return left;
  }
  void abort() override { r_->io->tls.abort_reads(); }
  void on_abandoned(std::function<void()> hook) override { r_->on_abandoned = std::move(hook); }

 private:
  std::shared_ptr<RequestReader> r_;
};

}  // namespace

// Errors in the chunk-framing category count as framing faults. So do Beast HTTP errors, except
// end_of_stream and partial_message, which mean the agent went away mid-body.
bool agent_framing_fault(const error_code& ec) {
  if (ec.category() == chunk_framing_category()) return true;
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

asio::awaitable<Frame> read_request_frame(std::shared_ptr<RequestReader> r) {
  if (r->failure) co_return tunnel_error("read request body: " + r->failure.message());
  if (r->ended) co_return std::span<const std::byte>();
  // Cleared for good once the final response has begun (serve_requests
  // takes it then): a "100 Continue" after it would invite a body the server
  // no longer reads.
  if (std::exchange(r->send_continue, false)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto& io = *r->io;
    // continue_written, if present, is cancelled once the write ends, whether it succeeded or not.
    io.writing_continue = true;
    auto [ec, n] = co_await asio::async_write(io.tls, asio::buffer(kContinue), kTuple);
    io.writing_continue = false;
    if (io.continue_written) io.continue_written->cancel();
    if (ec) co_return tunnel_error("write 100 Continue: " + ec.message());
  }
  for (;;) {
    if (r->parser.is_done()) {
      r->remaining = 0;
      r->ended = true;
      co_return std::span<const std::byte>();
    }
    // Allocated without zeroing on the first body read, then reused for every later frame.
    if (!r->frame) r->frame = std::make_unique_for_overwrite<std::byte[]>(kFrameSize);
    auto& body = r->parser.get().body();
    // The parser writes into the frame and lowers body.size as it goes. If 10384 of 16384 bytes
    // are left, n is 6000.
    body.data = r->frame.get();
    body.size = kFrameSize;
    auto ec = co_await read_body_some(*r->io, r->parser);
    // need_buffer means the frame filled up, so its bytes are good rather than an error.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      r->failure = ec;
      co_return tunnel_error("read request body: " + ec.message());
    }
    const std::size_t n = kFrameSize - body.size;
    if (n == 0) continue;  // only framing (a chunk header) was parsed
    // The count drops without going below zero: 100 left with n of 300 gives 0. kUnknownLength is
    // left as it is.
    if (const auto left = r->remaining.load(); left != kUnknownLength) r->remaining = left - std::min<std::uint64_t>(left, n);
    co_return std::span<const std::byte>(r->frame.get(), n);
  }
}

BodyStreamPtr agent_request_body(std::shared_ptr<RequestReader> r) {
  return std::make_unique<AgentRequestBody>(std::move(r));
}

// The limit is checked before each read. A 256 KiB body is skipped in full (true). One more byte
// pushes `skipped` past the limit on its 17th frame, and drain gives false.
asio::awaitable<bool> drain(std::shared_ptr<RequestReader> r) {
  std::uint64_t skipped = 0;
  while (skipped <= kDrainLimit) {
    auto frame = co_await read_request_frame(r);
    if (!frame) co_return false;
    if (frame->empty()) co_return true;
    skipped += frame->size();
  }
  co_return false;
}

}  // namespace ostrelan
