// The tunnel behind the 200 reply: the leaf certificate, TLS towards the
// agent, and HTTP/1.1 serving on the decrypted stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/result.h"
#include "tunnel/server_state.h"

namespace ostrelan {

// `rest` holds the bytes read behind the CONNECT head; `host` has no brackets.
boost::asio::awaitable<ProxyResult<void>> serve_tunnel(boost::asio::ip::tcp::socket socket, std::string rest,
                                                       std::string host, std::uint16_t port,
                                                       std::shared_ptr<const ServerState> state);

}  // namespace ostrelan
