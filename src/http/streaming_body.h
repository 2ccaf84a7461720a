// A body that Beast's parser reads without copying it anywhere: the parser
// notes where the next run of body bytes lies in its own read buffer, and the
// reader takes the run from there as a frame. Framing (Content-Length,
// chunked, up to the close) and its accounting stay the parser's own.
//
// A run is valid only until the read buffer is next consumed, grown or
// written to; the parser takes one run per read and leaves the rest of the
// buffer for the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

namespace ostrelan {

struct InPlaceBody {
  struct value_type {
    const std::byte* data = nullptr;  // the run taken by the last read, if any
    std::size_t size = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    // Takes the first buffer as the run; any more body bytes wait (the
    // parser reports need_buffer and leaves them unconsumed).
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer b(*it);
        if (b.size() == 0) continue;
        if (body_.size != 0) {
          ec = boost::beast::http::error::need_buffer;
          return 0;
        }
        body_.data = static_cast<const std::byte*>(b.data());
        body_.size = b.size();
        return b.size();
      }
      return 0;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace ostrelan
