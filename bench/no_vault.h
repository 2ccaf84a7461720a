// A vault that answers every search and URL match with nothing and never
// calls a gate: what the proxy costs around the gate call, apart from it.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vault/vault_client.h"

namespace ostrelan::bench {

class NoVault final : public VaultClient {
 public:
  boost::asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view) const override {
    co_return SearchResponse(SearchList{});
  }
  boost::asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view) const override {
    co_return std::vector<Entry>{};
  }
  boost::asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view, std::string_view) const override {
    co_return ProxyError{"OL-5036", "nothing is sealed here"};
  }
};

}  // namespace ostrelan::bench
