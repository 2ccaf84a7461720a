// Leaf minting: a cache miss (key generation and a signature) against a hit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ca/ca_state.h"
#include "scratch_ca.h"

namespace {

// Each iteration mints for a name not used before ("host0.example", "host1.example", ...), so
// every call misses and pays for a new key and a signature.
void BM_MintLeafMiss(benchmark::State& state) {
  const auto ca = ostrelan::bench::scratch_ca();
  if (!ca) {
    state.SkipWithError("cannot create the CA");
    return;
  }
  std::size_t n = 0;
  for (auto _ : state) {
    auto leaf = ostrelan::mint_leaf_cert(*ca, "host" + std::to_string(n++) + ".example");
    if (!leaf) {
      state.SkipWithError(leaf.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_MintLeafMiss);

void BM_MintLeafHit(benchmark::State& state) {
  const auto ca = ostrelan::bench::scratch_ca();
  // The name is minted once before timing, so every timed call for the same name is a hit.
  if (!ca || !ostrelan::mint_leaf_cert(*ca, "cached.example")) {
    state.SkipWithError("cannot mint the first leaf");
    return;
  }
  for (auto _ : state) {
    auto leaf = ostrelan::mint_leaf_cert(*ca, "cached.example");
    benchmark::DoNotOptimize(leaf);
  }
}
// The hit path also runs from 1 up to 8 threads at once against the same CA.
BENCHMARK(BM_MintLeafHit)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
