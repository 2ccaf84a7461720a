// Header clean-up between the agent and the upstream server.
#pragma once

#include <array>
#include <string_view>

#include <boost/beast/http/fields.hpp>

namespace ostrelan {

// Removed from both directions, in this order.
inline constexpr std::array<std::string_view, 9> kHopByHopHeaders = {
    "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
    "te",         "trailers",   "transfer-encoding",  "upgrade"};

// Removes the names listed in Connection (other than "close" and "keep-alive"),
// then the hop-by-hop headers, each with all its values.
void strip_hop_by_hop(boost::beast::http::fields& headers);

}  // namespace ostrelan
