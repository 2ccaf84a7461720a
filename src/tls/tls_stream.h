// TLS straight over a TCP socket: OpenSSL reads the socket itself (through a
// small BIO) and its records go out from one buffer, several to a send. Asio's
// own TLS stream keeps two 17 KiB staging buffers and a BIO pair per
// connection for as long as it lives and copies every byte twice; here an
// idle connection holds no buffer at all, and OpenSSL's own record buffers
// are given back whenever they are empty.
//
// Bytes that arrived before the TLS began (behind a CONNECT head) are put back
// in front: OpenSSL reads them first.
//
// Reads and writes may be pending at the same time, but every operation on one
// stream must run on one strand. An operation cancelled through its
// cancellation slot ends with operation_aborted; a cancellation that lands
// between two of an operation's own steps is seen before its next wait.
//
// A one-shot cancellation can still miss a read that a composed operation
// (Beast's) starts after it: deadlines therefore end a stream's reads, or all
// of its traffic, with abort_reads() and abort(), which hold for every later
// operation too.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream_base.hpp>

namespace ostrelan {

class TlsStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;
  using error_code = boost::system::error_code;

  // `ctx` gives the SSL its settings; the stream owns the SSL.
  TlsStream(socket_type socket, SSL_CTX* ctx, std::string prefix = {});
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;  // the BIO points at this object
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() noexcept { return ssl_.get(); }
  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }

  // Whether anything the peer sent waits inside the stream, where the socket
  // no longer shows it: bytes put back in front, plaintext OpenSSL decrypted
  // but has not handed out, a record it read ahead but has not decrypted, or
  // a closing alert already taken in. No system call.
  bool holds_input() const noexcept {
    const SSL* ssl = ssl_.get();
    return prefix_pos_ < prefix_.size() || SSL_pending(ssl) > 0 || SSL_has_pending(ssl) == 1 ||
           (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(ReadOp<MutableBuffers>(*this, buffers),
                                                                            token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(WriteOp<ConstBuffers>(*this, buffers),
                                                                            token, socket_);
  }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(StepOp(*this, type == boost::asio::ssl::stream_base::client ? Step::Connect : Step::Accept),
                                                               token, socket_);
  }

  // Sends the closing alert and, unless SSL_RECEIVED_SHUTDOWN is already set,
  // waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(StepOp(*this, Step::Shutdown), token, socket_);
  }

  // Ends every pending and later read with `timed_out`; writes go on. The
  // socket's receive side is shut, which wakes a read waiting on it.
  void abort_reads() noexcept;
  // Ends every pending and later operation with `timed_out`.
  void abort() noexcept;
  bool reads_aborted() const noexcept { return reads_aborted_; }

  // For a watch on stalled writes: bytes handed to the socket so far, and
  // whether a write is waiting for the socket to take more.
  std::uint64_t bytes_sent() const noexcept { return bytes_sent_; }
  bool write_waiting() const noexcept { return write_waiting_; }

 private:
  enum class Step { Connect, Accept, Shutdown };
  enum class Want { Nothing, Read, Write, Fail };
  // Plaintext taken by one write: sixteen full records, sent together (a
  // body frame in one send wakes its reader once).
  static constexpr std::size_t kMaxWrite = 256 * 1024;
  // A full record's plaintext, and room enough for what a record adds to it
  // (header, content type, tag).
  static constexpr std::size_t kRecordPlaintext = 16 * 1024;
  static constexpr std::size_t kRecordOverhead = 64;

  friend struct TlsStreamBio;

  // The outcome of an SSL call that returned `ret`: what to wait for, or the error.
  Want classify(int ret, error_code& ec);
  // Sends what OpenSSL wrote; true when nothing is left, false when the
  // socket is full (ec clear) or failed (ec set).
  bool send_pending(error_code& ec);
  void release_idle_storage();
  int bio_read(char* out, int len);
  int bio_write(const char* in, int len);

  // Completes `self` with `args`, by way of the executor when no wait came
  // between the start and the end (a handler is never run from its initiation).
  template <class Self, class... Args>
  static void finish(Self& self, bool waited, Args... args) {
    if (waited) {
      self.complete(args...);
      return;
    }
    auto ex = boost::asio::get_associated_executor(self);
    boost::asio::post(ex, [self = std::move(self), args...]() mutable { self.complete(args...); });
  }

  template <class MutableBuffers>
  struct ReadOp {
    ReadOp(TlsStream& stream, const MutableBuffers& b) : s(stream), buffers(b) {}
    TlsStream& s;
    MutableBuffers buffers;
    bool waited = false;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!ec) ec = s.read_refusal(self);
      if (ec) return finish(self, waited, ec, std::size_t{0});
      boost::asio::mutable_buffer room;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        room = boost::asio::mutable_buffer(*it);
        if (room.size() != 0) break;
      }
      if (room.size() == 0) return finish(self, waited, error_code{}, std::size_t{0});
      // Everything OpenSSL can decrypt without waiting: a read-ahead buffer
      // may hold several records. Once some plaintext is in hand, a socket
      // that the last read drained is not read again: that read would almost
      // always fail to find more, and the next operation reads it anyway.
      std::size_t total = 0;
      Want want = Want::Nothing;
      while (total < room.size()) {
        ERR_clear_error();
        std::size_t n = 0;
        s.hold_drained_ = total > 0;
        const int ret = SSL_read_ex(s.ssl_.get(), static_cast<char*>(room.data()) + total, room.size() - total, &n);
        if (ret != 1) {
          want = s.classify(ret, ec);
          break;
        }
        total += n;
      }
      s.hold_drained_ = false;
      error_code ignored;
      s.send_pending(ignored);  // an alert or a key update answer, if any; a write op sends any rest
      if (total > 0) return finish(self, waited, error_code{}, total);
      if (want == Want::Read || want == Want::Write) {
        waited = true;
        s.release_idle_storage();
        s.socket_.async_wait(want == Want::Read ? socket_type::wait_read : socket_type::wait_write, std::move(self));
        return;
      }
      finish(self, waited, ec, std::size_t{0});
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    WriteOp(TlsStream& stream, const ConstBuffers& b) : s(stream), buffers(b) {}
    TlsStream& s;
    ConstBuffers buffers;
    bool waited = false;
    bool encrypted = false;
    std::size_t taken = 0;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      s.write_waiting_ = false;
      if (!ec) ec = s.write_refusal(self);
      if (ec) return fail(self, ec);
      if (!encrypted) {
        encrypted = true;
        boost::asio::const_buffer first;
        std::size_t pieces = 0;
        std::size_t total = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
          const boost::asio::const_buffer b(*it);
          if (b.size() == 0) continue;
          if (pieces++ == 0) first = b;
          total += b.size();
        }
        if (total == 0) return finish(self, waited, error_code{}, std::size_t{0});
        const void* data = first.data();
        std::size_t size = std::min(first.size(), kMaxWrite);
        // Small pieces (a chunk's size line, a head's fields) are gathered so
        // that they go out as one record, not one each.
        if (pieces > 1 && first.size() < kMaxWrite) {
          s.gather_.resize(std::min(total, kMaxWrite));
          size = boost::asio::buffer_copy(boost::asio::buffer(s.gather_), buffers);
          data = s.gather_.data();
        }
        // A partial write returns after each record: the records of one
        // write are all taken before the send, so they leave together, from
        // storage sized once for all of them.
        s.out_.reserve(s.out_.size() + size + (size / kRecordPlaintext + 1) * kRecordOverhead);
        while (taken < size) {
          ERR_clear_error();
          std::size_t n = 0;
          const int ret = SSL_write_ex(s.ssl_.get(), static_cast<const char*>(data) + taken, size - taken, &n);
          if (ret == 1) {
            taken += n;
            continue;
          }
          if (taken > 0) break;  // what was taken goes out; the next write meets the failure again
          s.classify(ret, ec);
          if (!ec) ec = boost::asio::error::operation_not_supported;  // a TLS 1.3 write never waits to read
          error_code ignored;
          s.send_pending(ignored);
          return finish(self, waited, ec, std::size_t{0});
        }
      }
      if (!s.send_pending(ec)) {
        if (ec) return fail(self, ec);
        waited = true;
        s.write_waiting_ = true;
        s.socket_.async_wait(socket_type::wait_write, std::move(self));
        return;
      }
      s.release_idle_storage();
      finish(self, waited, error_code{}, taken);
    }

    // Records sealed from this write may be out already, or half out: the
    // stream cannot take the same bytes again, so it fails for good, and the
    // caller learns how much of its data the failed write took.
    template <class Self>
    void fail(Self& self, error_code ec) {
      if (taken > 0 && !s.broken_) s.broken_ = ec;
      finish(self, waited, ec, taken);
    }
  };

  struct StepOp {
    StepOp(TlsStream& stream, Step st) : s(stream), step(st) {}
    TlsStream& s;
    Step step;
    bool waited = false;
    bool flushing = false;  // the step ran; what it wrote is being sent
    bool again = false;     // the step is to be taken once more after the send
    Want want = Want::Nothing;
    error_code failure;

    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!ec) ec = s.write_refusal(self);
      if (!ec && step != Step::Shutdown && s.reads_aborted_) ec = boost::asio::error::timed_out;
      if (ec) return finish(self, waited, ec);
      for (;;) {
        if (!flushing) {
          ERR_clear_error();
          SSL* ssl = s.ssl_.get();
          const int ret = step == Step::Connect  ? SSL_connect(ssl)
                          : step == Step::Accept ? SSL_accept(ssl)
                                                 : SSL_shutdown(ssl);
          // A first SSL_shutdown that sent the alert returns 0: it is called
          // again, once the alert is out, to read the peer's.
          again = step == Step::Shutdown && ret == 0;
          if (again) {
            want = Want::Nothing;
            flushing = true;
            continue;
          }
          want = ret == 1 ? Want::Nothing : s.classify(ret, failure);
          flushing = true;
        }
        error_code send_ec;
        if (!s.send_pending(send_ec)) {
          if (send_ec) return finish(self, waited, want == Want::Fail ? failure : send_ec);
          waited = true;
          s.socket_.async_wait(socket_type::wait_write, std::move(self));
          return;
        }
        flushing = false;
        switch (want) {
          case Want::Nothing:
            if (std::exchange(again, false)) continue;
            s.release_idle_storage();
            return finish(self, waited, error_code{});
          case Want::Read:
          case Want::Write:
            waited = true;
            s.socket_.async_wait(want == Want::Read ? socket_type::wait_read : socket_type::wait_write,
                                 std::move(self));
            return;
          case Want::Fail:
            return finish(self, waited, failure);
        }
      }
    }
  };

  // Why an operation may not go on (or wait again): the stream was aborted or
  // broken, or the operation was cancelled while it was between two steps.
  template <class Self>
  error_code write_refusal(Self& self) const {
    if (aborted_) return boost::asio::error::timed_out;
    if (broken_) return broken_;
    if (self.cancelled() != boost::asio::cancellation_type::none) return boost::asio::error::operation_aborted;
    return {};
  }
  template <class Self>
  error_code read_refusal(Self& self) const {
    if (reads_aborted_) return boost::asio::error::timed_out;
    if (self.cancelled() != boost::asio::cancellation_type::none) return boost::asio::error::operation_aborted;
    return {};
  }

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  socket_type socket_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string prefix_;
  std::size_t prefix_pos_ = 0;
  std::vector<char> out_;  // records OpenSSL wrote, not yet sent
  std::size_t out_sent_ = 0;
  std::vector<char> gather_;  // small pieces of one write, gathered
  int last_errno_ = 0;
  std::uint64_t bytes_sent_ = 0;
  error_code broken_;  // a write failed after sealing records: nothing more goes out
  bool aborted_ = false;
  bool reads_aborted_ = false;
  bool write_waiting_ = false;
  bool eof_ = false;
  bool drained_ = false;       // the last socket read found less than it asked for
  bool hold_drained_ = false;  // a drained socket is not read (it reports "retry")
};

}  // namespace ostrelan
