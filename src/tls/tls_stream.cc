#include "tls/tls_stream.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>

namespace ostrelan {

namespace {

// What a connection keeps of its send and gather storage between writes: a
// small response goes out without a new allocation, a large one gives its
// room back.
constexpr std::size_t kKeptStorage = 4096;
// OpenSSL reads ahead into a buffer this large: several records per read.
// Room for four full TLS 1.3 records (16 KiB of plaintext, its content type,
// a 16-byte tag and the 5-byte header) after the 3 bytes OpenSSL skips to
// align the payload: a full read then ends where a record ends, instead of
// needing a second read for the rest of one.
constexpr std::size_t kFullRecord = 16 * 1024 + 1 + 16 + 5;
constexpr std::size_t kReadAhead = 4 * kFullRecord + 3;

}  // namespace

// The BIO between OpenSSL and the stream: reads come from the put-back bytes,
// then the socket; writes are queued for the stream to send.
struct TlsStreamBio {
  static TlsStream& stream(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }

  static int read(BIO* b, char* out, int len) {
    BIO_clear_retry_flags(b);
    const int n = stream(b).bio_read(out, len);
    if (n == -1) BIO_set_retry_read(b);
    return n < 0 ? -1 : n;
  }

  static int write(BIO* b, const char* in, int len) {
    BIO_clear_retry_flags(b);
    return stream(b).bio_write(in, len);
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return stream(b).eof_ ? 1 : 0;
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static const BIO_METHOD* const m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrelan tls socket");
      if (made == nullptr || BIO_meth_set_read(made, read) != 1 || BIO_meth_set_write(made, write) != 1 ||
          BIO_meth_set_ctrl(made, ctrl) != 1 || BIO_meth_set_create(made, create) != 1) {
        std::fprintf(stderr, "fatal: TLS socket BIO\n");
        std::abort();
      }
      return made;
    }();
    return m;
  }
};

TlsStream::TlsStream(socket_type socket, SSL_CTX* ctx, std::string prefix)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)), prefix_(std::move(prefix)) {
  BIO* bio = ssl_ ? BIO_new(TlsStreamBio::method()) : nullptr;
  if (bio == nullptr) {
    std::fprintf(stderr, "fatal: out of memory for a TLS connection\n");
    std::abort();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);  // one BIO both ways: the SSL holds one reference
  SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_.get(), 1);
  SSL_set_default_read_buffer_len(ssl_.get(), kReadAhead);
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsStream::~TlsStream() = default;

int TlsStream::bio_read(char* out, int len) {
  if (len <= 0) return 0;
  if (prefix_pos_ < prefix_.size()) {
    const std::size_t n = std::min(prefix_.size() - prefix_pos_, static_cast<std::size_t>(len));
    std::memcpy(out, prefix_.data() + prefix_pos_, n);
    prefix_pos_ += n;
    if (prefix_pos_ == prefix_.size()) {
      std::string().swap(prefix_);  // used up: give the storage back
      prefix_pos_ = 0;
    }
    return static_cast<int>(n);
  }
  if (hold_drained_ && drained_) return -1;
  for (;;) {
    const ssize_t n = ::recv(socket_.native_handle(), out, static_cast<std::size_t>(len), MSG_DONTWAIT);
    if (n > 0) {
      drained_ = n < len;
      return static_cast<int>(n);
    }
    if (n == 0) {
      eof_ = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      drained_ = true;
      return -1;
    }
    last_errno_ = errno;
    return -2;  // a failure: no retry
  }
}

int TlsStream::bio_write(const char* in, int len) {
  if (len <= 0) return 0;
  out_.insert(out_.end(), in, in + len);
  return len;
}

bool TlsStream::send_pending(error_code& ec) {
  ec = {};
  while (out_sent_ < out_.size()) {
    const ssize_t n =
        ::send(socket_.native_handle(), out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_sent_ += static_cast<std::size_t>(n);
      bytes_sent_ += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    ec = error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
    return false;
  }
  out_.clear();
  out_sent_ = 0;
  return true;
}

void TlsStream::abort_reads() noexcept {
  if (reads_aborted_) return;
  reads_aborted_ = true;
  // Readable from now on: a read waiting on the socket wakes and sees the flag.
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RD);
}

void TlsStream::abort() noexcept {
  aborted_ = true;
  reads_aborted_ = true;
  // Both directions become ready: every waiting operation wakes and sees the flag.
  if (socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void TlsStream::release_idle_storage() {
  if (out_.empty() && out_.capacity() > kKeptStorage) std::vector<char>().swap(out_);
  if (gather_.capacity() > kKeptStorage) std::vector<char>().swap(gather_);
}

TlsStream::Want TlsStream::classify(int ret, error_code& ec) {
  ec = {};
  const int err = SSL_get_error(ssl_.get(), ret);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Want::Read;
    case SSL_ERROR_WANT_WRITE:
      return Want::Write;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;  // the peer's closing alert
      return Want::Fail;
    case SSL_ERROR_SSL: {
      const unsigned long e = ERR_peek_error();
      // The connection ended without a closing alert.
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        ec = boost::asio::ssl::error::stream_truncated;
      else
        ec = error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
      ERR_clear_error();
      return Want::Fail;
    }
    case SSL_ERROR_SYSCALL:
      if (const unsigned long e = ERR_get_error(); e != 0)
        ec = error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
      else if (last_errno_ != 0 && !eof_)
        ec = error_code(last_errno_, boost::system::system_category());
      else
        ec = boost::asio::ssl::error::stream_truncated;
      ERR_clear_error();
      return Want::Fail;
    default:
      ec = error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
      ERR_clear_error();
      if (!ec) ec = boost::asio::error::operation_not_supported;
      return Want::Fail;
  }
}

}  // namespace ostrelan
