// A gate's name, resolved on a short-lived thread of its own so that the
// call's deadline bounds the wait, and kept a minute for the next call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace ostrelan {

// Starts a lookup's thread and lets it run on its own; throws as
// std::thread does when no thread can be had. Null: a detached std::thread.
using StartLookup = std::function<void(std::function<void()>)>;

// Resolved names by "host:port", each for a minute (as libcurl kept them);
// a proxy talks to one or two gates, so a full store simply starts over.
class GateNameCache {
 public:
  static constexpr auto kTtl = std::chrono::seconds(60);
  static constexpr std::size_t kMaxKept = 64;

  std::optional<std::vector<boost::asio::ip::tcp::endpoint>> find(const std::string& key) const;
  void keep(const std::string& key, std::vector<boost::asio::ip::tcp::endpoint> endpoints);

 private:
  struct Resolved {
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    std::chrono::steady_clock::time_point expires;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Resolved> names_;
};

struct GateLookup {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  std::optional<std::string> failure;  // why there are none
  bool timed_out = false;              // the deadline came first; the thread finishes detached
};

// The addresses of `host` (a name, not a literal) at `port`, from the cache
// or from a lookup that ends by `deadline`.
GateLookup resolve_gate_name(const std::string& host, const std::string& port, GateNameCache& cache,
                             std::chrono::steady_clock::time_point deadline, const StartLookup& start);

}  // namespace ostrelan
