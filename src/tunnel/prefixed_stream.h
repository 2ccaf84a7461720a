// The agent's socket with the bytes that arrived behind the CONNECT head put
// back in front: reads are served from those bytes until they are used up
// (without touching the socket), then from the socket.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace ostrelan {

class PrefixedStream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;

  PrefixedStream(socket_type socket, std::string rest) : socket_(std::move(socket)), rest_(std::move(rest)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }

  // Bytes of `rest` not yet handed out.
  std::size_t replay_remaining() const noexcept { return rest_.size() - pos_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (pos_ >= rest_.size()) {
            socket_.async_read_some(bufs, std::move(handler));
            return;
          }
          const std::size_t n = boost::asio::buffer_copy(bufs, boost::asio::buffer(rest_) + pos_);
          pos_ += n;
          if (pos_ == rest_.size()) {
            std::string().swap(rest_);  // used up: give the storage back
            pos_ = 0;
          }
          auto ex = boost::asio::get_associated_executor(handler, socket_.get_executor());
          boost::asio::post(ex, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  socket_type socket_;
  std::string rest_;
  std::size_t pos_ = 0;
};

}  // namespace ostrelan
