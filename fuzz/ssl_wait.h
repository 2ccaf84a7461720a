// Reads, and readiness waits, for OpenSSL on a non-blocking descriptor that Asio
// watches: the tunnel target's agent and upstream run as coroutines on the
// proxy's own worker, so that no step of an input hands off between threads.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrelan::fuzz {

// Waits until `socket` is readable (when `read`) or writable (when `write`),
// whichever comes first; false when the wait failed (the descriptor was shut
// or closed under it).
template <class Socket>
boost::asio::awaitable<bool> wait_ready(Socket& socket, bool read, bool write) {
  using namespace boost::asio::experimental::awaitable_operators;
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  if (read && write) {
    auto either = co_await (socket.async_wait(Socket::wait_read, kTuple) ||
                            socket.async_wait(Socket::wait_write, kTuple));
    co_return std::visit([](const auto& done) { return !std::get<0>(done); }, either);
  }
  auto [ec] = co_await socket.async_wait(read ? Socket::wait_read : Socket::wait_write, kTuple);
  co_return !ec;
}

// The wait an OpenSSL call that returned `ret` on `ssl` asks for; false when
// it asks for none (it failed for good) or the wait failed.
template <class Socket>
boost::asio::awaitable<bool> wait_for_ssl(Socket& socket, SSL* ssl, int ret) {
  const int e = SSL_get_error(ssl, ret);
  ERR_clear_error();  // the thread's queue is the proxy's too
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) co_return false;
  co_return co_await wait_ready(socket, e == SSL_ERROR_WANT_READ, e == SSL_ERROR_WANT_WRITE);
}

// One SSL_read_ex on `ssl`, what it gives appended to `out`; its return, for
// SSL_get_error or wait_for_ssl when it gave nothing.
inline int read_into(SSL* ssl, std::string& out) {
  char buf[16384];
  std::size_t n = 0;
  ERR_clear_error();
  const int r = SSL_read_ex(ssl, buf, sizeof buf, &n);
  if (r == 1) out.append(buf, n);
  return r;
}

}  // namespace ostrelan::fuzz
