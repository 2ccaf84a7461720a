/*
 * Keeps minted leaves in a hash map from host to its latest leaf and mint time. The map hashes
 * with keyed SipHash-2-4, so host names chosen by a peer cannot be made to collide. A deque
 * records hosts in first-insertion order. insert adds a new host to both and removes the deque's
 * front host from both, so the two hold the same hosts.
 */
#include "ca/leaf_cache.h"

#include <bit>

namespace ostrelan {
namespace {

// Little-endian, the order SipHash reads its message words in; e.g. bytes 01 02 … 08 give
// 0x0807060504030201.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

// The four state words start as the two key halves XORed with SipHash's fixed initialisation
// constants.
std::uint64_t siphash24(const SipKey& key, std::span<const std::uint8_t> data) {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
             key.k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le64(data.data() + i));

  // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes below
  // it; e.g. 11 bytes give one full word, then a final word with 0x0b on top and three data bytes.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  for (std::size_t i = whole; i < data.size(); ++i) last |= std::uint64_t{data[i]} << (8 * (i - whole));
  s.compress(last);

  // Two rounds per message word and four finalisation rounds after XORing 0xff into v2 make up the
  // 2-4 variant.
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::size_t LeafCache::KeyedHash::operator()(std::string_view s) const {
  return static_cast<std::size_t>(
      siphash24(key, {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}));
}

LeafCache::LeafCache(const SipKey& key) : map_(0, KeyedHash{key}) {}

// The transparent hash and equality let a string_view be looked up without building a std::string.
const LeafCache::Entry* LeafCache::find(std::string_view host) const {
  if (map_.empty()) return nullptr;
  const auto it = map_.find(host);
  return it == map_.end() ? nullptr : &it->second;
}

void LeafCache::insert(std::string_view host, CertifiedKeyHandle leaf, MonotonicInstant minted) {
  if (const auto it = map_.find(host); it != map_.end()) {
    it->second = Entry{std::move(leaf), minted};
    return;
  }
  // Only a new host evicts: with 1,000 hosts cached, the earliest-inserted host goes, even if its
  // entry was refreshed a moment ago.
  if (map_.size() >= kMaxHosts && !fifo_.empty()) {
    map_.erase(fifo_.front());
    fifo_.pop_front();
  }
  fifo_.emplace_back(host);
  map_.emplace(std::string(host), Entry{std::move(leaf), minted});
}

}  // namespace ostrelan
