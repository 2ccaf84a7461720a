// A VaultClient test double: answers from tables, records every call in
// order, and suspends once per call so callers really await it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vault/vault_client.h"

namespace ostrelan::test {

struct VaultCall {
  std::string op;  // "search", "match_url" or "decrypt"
  std::string arg;
  std::string arg2;  // decrypt: the ciphertext
  friend bool operator==(const VaultCall&, const VaultCall&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const VaultCall& c) {
  return os << c.op << "(" << c.arg << (c.arg2.empty() ? "" : ", " + c.arg2) << ")";
}

class FakeVault final : public VaultClient {
 public:
  // By title; a title missing here finds nothing (an empty list).
  std::map<std::string, ProxyResult<SearchResponse>> searches;
  ProxyResult<std::vector<Entry>> matches = std::vector<Entry>{};
  // By ciphertext; a ciphertext missing here does not open.
  std::map<std::string, std::string> plaintexts;

  mutable std::vector<VaultCall> calls;

  boost::asio::awaitable<ProxyResult<SearchResponse>> search(std::string_view query) const override {
    calls.push_back({"search", std::string(query), ""});
    co_await suspend();
    const auto it = searches.find(std::string(query));
    if (it == searches.end()) co_return SearchResponse(SearchList{});
    co_return it->second;
  }

  boost::asio::awaitable<ProxyResult<std::vector<Entry>>> match_url(std::string_view url) const override {
    calls.push_back({"match_url", std::string(url), ""});
    co_await suspend();
    co_return matches;
  }

  boost::asio::awaitable<ProxyResult<ZeroizingString>> decrypt(std::string_view label,
                                                               std::string_view ciphertext) const override {
    calls.push_back({"decrypt", std::string(label), std::string(ciphertext)});
    co_await suspend();
    const auto it = plaintexts.find(std::string(ciphertext));
    if (it == plaintexts.end()) {
      co_return ProxyError{"OL-5036", "decrypt " + std::string(label) + ": OstrelanError { code: \"OL-0003\" }"};
    }
    co_return ZeroizingString(it->second);
  }

 private:
  static boost::asio::awaitable<void> suspend() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
};

// Runs one operation to its end on a private io_context.
template <class T>
T run_to_end(boost::asio::awaitable<T> operation) {
  boost::asio::io_context ctx;
  std::optional<T> out;
  boost::asio::co_spawn(ctx, std::move(operation), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  ctx.run();
  return std::move(*out);
}

inline Field field(std::string label, std::string value, std::uint8_t tier = 1) {
  Field f;
  f.label = std::move(label);
  f.value = std::move(value);
  f.tier = tier;
  return f;
}

inline Entry entry(std::vector<std::string> urls, std::vector<Field> fields, std::string id = "e1") {
  Entry e;
  e.entry_id = std::move(id);
  e.data.emplace();
  e.data->urls = std::move(urls);
  e.data->fields = std::move(fields);
  return e;
}

inline SearchResponse found(std::vector<Entry> entries) { return SearchList{std::move(entries)}; }

}  // namespace ostrelan::test
