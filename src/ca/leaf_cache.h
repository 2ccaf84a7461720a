// The cache of minted leaf certificates: at most 1,000 hosts, evicted in the
// order of their first insertion. Not synchronised: CaState guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ca/certified_key.h"

namespace ostrelan {

using MonotonicInstant = std::chrono::steady_clock::time_point;

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-2-4: host names come from agents, so the table's hash is keyed.
std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> data);

class LeafCache {
 public:
  static constexpr std::size_t kMaxHosts = 1000;

  struct Entry {
    CertifiedKeyHandle leaf;
    MonotonicInstant minted;
  };

  explicit LeafCache(const SipKey& key);

  // Hosts are matched exactly: no case folding, no trailing-dot removal.
  const Entry* find(std::string_view host) const;

  // A known host gets the new entry in place and keeps its first-insertion
  // place; a new one is appended, after evicting the oldest host when full.
  void insert(std::string_view host, CertifiedKeyHandle leaf, MonotonicInstant minted);

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Hosts in first-insertion order.
  std::vector<std::string> hosts() const { return {fifo_.begin(), fifo_.end()}; }

 private:
  struct KeyedHash {
    using is_transparent = void;
    SipKey key;
    std::size_t operator()(std::string_view s) const;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };

  std::deque<std::string> fifo_;
  std::unordered_map<std::string, Entry, KeyedHash, Equal> map_;
};

}  // namespace ostrelan
