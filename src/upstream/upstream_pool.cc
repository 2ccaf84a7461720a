// The pool: idle connections kept per (host, port), handed out while fresh.
#include "upstream/upstream_pool.h"

#include <algorithm>
#include <iterator>

namespace ostrelan {

// Now and then the whole pool is checked, so connections to hosts that are
// never asked for again do not hold their sockets forever.
void UpstreamClient::State::sweep(Clock::time_point now, std::vector<ConnectionPtr>& dropped) {
  if (now - last_sweep_ < options.idle_timeout) return;
  last_sweep_ = now;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    for (auto& c : list) {
      if (expired(*c, now) || !c->peer_quiet()) dropped.push_back(std::exchange(c, nullptr));
    }
    std::erase(list, nullptr);
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
}

ConnectionPtr UpstreamClient::State::checkout(const PoolKey& key, const asio::any_io_executor& ex) {
  std::vector<ConnectionPtr> dropped;  // closed after the lock is released
  const auto t = now();
  std::lock_guard lock(mutex_);
  sweep(t, dropped);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  ConnectionPtr found;
  auto& list = it->second;
  // One that already lives on the asking worker needs no move (which takes
  // its socket out of one reactor and into another); the most recently used
  // of those first, else the most recently used of all.
  auto* const context = &asio::query(ex, asio::execution::context);
  for (auto c = list.rbegin(); c != list.rend(); ++c) {
    if ((*c)->on(context)) {
      std::rotate(c.base() - 1, c.base(), list.end());
      break;
    }
  }
  while (!list.empty() && !found) {
    ConnectionPtr c = std::move(list.back());  // the most recently used first
    list.pop_back();
    if (expired(*c, t) || !c->peer_quiet()) {
      dropped.push_back(std::move(c));
    } else {
      found = std::move(c);
    }
  }
  if (list.empty()) idle_.erase(it);
  return found;
}

void UpstreamClient::State::put_back(const PoolKey& key, ConnectionPtr conn) {
  std::vector<ConnectionPtr> dropped;
  const auto t = now();
  conn->idle_since = t;
  std::lock_guard lock(mutex_);
  sweep(t, dropped);
  idle_[key].push_back(std::move(conn));
}

std::size_t UpstreamClient::State::idle_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

}  // namespace ostrelan
