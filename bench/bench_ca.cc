// Leaf minting: a cache miss (key generation and a signature) against a hit.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ca/ca_state.h"

namespace {

// One CA for the whole run, in a private temporary directory.
ostrelan::CaHandle bench_ca() {
  static const ostrelan::CaHandle ca = [] {
    std::string dir = std::filesystem::temp_directory_path() / "ostrelan-bench-ca-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return ostrelan::CaHandle();
    auto loaded = ostrelan::load_or_create_ca(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return loaded ? *loaded : ostrelan::CaHandle();
  }();
  return ca;
}

void BM_MintLeafMiss(benchmark::State& state) {
  const auto ca = bench_ca();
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
  const auto ca = bench_ca();
  if (!ca || !ostrelan::mint_leaf_cert(*ca, "cached.example")) {
    state.SkipWithError("cannot mint the first leaf");
    return;
  }
  for (auto _ : state) {
    auto leaf = ostrelan::mint_leaf_cert(*ca, "cached.example");
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_MintLeafHit)->ThreadRange(1, 8);

}  // namespace

BENCHMARK_MAIN();
