#include "server/tunnel.h"

namespace ostrelan {
namespace {

ProxyResult<void> close_connection(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return {};
}

}  // namespace

// Placeholder until TLS serving is built: the connection simply closes.
boost::asio::awaitable<ProxyResult<void>> serve_tunnel(boost::asio::ip::tcp::socket socket, std::string, std::string,
                                                       std::uint16_t, std::shared_ptr<const ServerState>) {
  co_return close_connection(socket);
}

}  // namespace ostrelan
