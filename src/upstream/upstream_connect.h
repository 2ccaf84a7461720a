// TCP connection set-up for the upstream client: the addresses of the first
// address family are tried one after the other, and the other family joins
// after a short delay (happy eyeballs). The first connection made wins.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

namespace ostrelan {

struct ConnectTimings {
  // Shared out between the addresses of one family: each attempt gets its part.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
  // How long the second family waits for the first before it starts too.
  std::chrono::steady_clock::duration fallback_delay = std::chrono::milliseconds(300);
};

// The connected socket, or the text of the last failure. Awaited on a strand;
// cancelling the wait abandons every attempt.
boost::asio::awaitable<boost::system::result<boost::asio::ip::tcp::socket, std::string>> connect_happy_eyeballs(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints, ConnectTimings timings);

}  // namespace ostrelan
