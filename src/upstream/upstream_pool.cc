// The pool: idle connections kept per (host, port), handed out while fresh.
#include "upstream/upstream_pool.h"

#include <algorithm>
#include <iterator>

namespace ostrelan {

UpstreamClient::State::Shard& UpstreamClient::State::shard_of(const asio::execution_context* context) {
  // Fibonacci hashing: the address's low bits are alignment, its high bits the same for every worker.
  const auto mixed = reinterpret_cast<std::uintptr_t>(context) * std::uint64_t{0x9E3779B97F4A7C15};
  return shards_[mixed >> 60];
}

// Now and then the whole pool is checked, so connections to hosts that are
// never asked for again (or left on a worker that gets no more work) do not
// hold their sockets forever. One caller per period does it.
void UpstreamClient::State::sweep(Clock::time_point now, std::vector<ConnectionPtr>& dropped) {
  const auto at = now.time_since_epoch().count();
  auto last = last_sweep_.load(std::memory_order_relaxed);
  if (at - last < std::chrono::duration_cast<Clock::duration>(options.idle_timeout).count()) return;
  if (!last_sweep_.compare_exchange_strong(last, at, std::memory_order_relaxed)) return;
  for (auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (auto it = shard.idle.begin(); it != shard.idle.end();) {
      auto& list = it->second;
      for (auto& c : list) {
        if (expired(*c, now) || !c->reusable()) dropped.push_back(std::exchange(c, nullptr));
      }
      std::erase(list, nullptr);
      it = list.empty() ? shard.idle.erase(it) : std::next(it);
    }
  }
}

ConnectionPtr UpstreamClient::State::take(Shard& shard, const PoolKey& key, Clock::time_point now,
                                          std::vector<ConnectionPtr>& dropped) {
  std::lock_guard lock(shard.mutex);
  auto it = shard.idle.find(key);
  if (it == shard.idle.end()) return nullptr;
  ConnectionPtr found;
  auto& list = it->second;
  while (!list.empty() && !found) {
    ConnectionPtr c = std::move(list.back());  // the most recently used first
    list.pop_back();
    if (expired(*c, now) || !c->reusable()) {
      dropped.push_back(std::move(c));
    } else {
      found = std::move(c);
    }
  }
  if (list.empty()) shard.idle.erase(it);
  return found;
}

// One that already lives on the asking worker needs no move (which takes its
// socket out of one reactor and into another), so the asking worker's own
// shard comes first.
ConnectionPtr UpstreamClient::State::checkout(const PoolKey& key, const asio::any_io_executor& ex) {
  std::vector<ConnectionPtr> dropped;  // closed after the locks are released
  const auto t = now();
  sweep(t, dropped);
  Shard& own = shard_of(&asio::query(ex, asio::execution::context));
  if (auto found = take(own, key, t, dropped)) return found;
  for (auto& shard : shards_) {
    if (&shard == &own) continue;
    if (auto found = take(shard, key, t, dropped)) return found;
  }
  return nullptr;
}

void UpstreamClient::State::put_back(const PoolKey& key, ConnectionPtr conn) {
  std::vector<ConnectionPtr> dropped;
  const auto t = now();
  conn->idle_since = t;
  sweep(t, dropped);
  Shard& shard = shard_of(conn->context());
  std::lock_guard lock(shard.mutex);
  shard.idle[key].push_back(std::move(conn));
}

std::size_t UpstreamClient::State::idle_count() const {
  std::size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [key, list] : shard.idle) n += list.size();
  }
  return n;
}

}  // namespace ostrelan
