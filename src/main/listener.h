// Where serve listens: the loopback rule and the bind, as the runtime's TCP
// listener binds an address text.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "errors/result.h"

namespace ostrelan {

inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";
inline constexpr std::string_view kDefaultListenPort = "1983";

// By the text alone: "127.0.0.1", "::1", "localhost", any 127.0.0.0/8
// literal, and ::1 in any IPv6 spelling. Never resolves.
bool is_loopback_host(std::string_view host);

struct ListenAddress {
  std::string host;
  std::string port;
  std::string text() const { return host + ":" + port; }
};

// OSTRELAN_PROXY_LISTEN and OSTRELAN_PROXY_PORT, or the defaults; used as given.
ListenAddress listen_address_from_env();

// Refuses a host that carries a port, and a host that is not loopback
// without the opt-in (OL-5010), warns
// when the opt-in lets one through, then binds the address text: a literal
// socket address, else the system resolver; SO_REUSEADDR, backlog 128; the
// first address that binds wins.
ProxyResult<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::io_context& io, const ListenAddress& address,
                                                           bool allow_private);

}  // namespace ostrelan
