// Gate calls on many threads at once share one root store, its TLS context,
// its kept sessions and its resolved names: each call must still get its own
// reply, and the shared parts must hold up under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/test_gate.h"
#include "vault/gate_exchange.h"
#include "vault/gate_helpers.h"

namespace ostrelan {
namespace {

TEST(GateHttpConcurrency, ManyThreadsShareOneRootStoreAndEachGetsItsReply) {
  test::TestGate gate;
  GateExchangeOptions options = test::roomy_exchange();
  options.roots = GateRoots::load(gate.ca_file().string(), "");
  // By name and by address: the name goes through the shared resolved-name
  // store, the address does not; each has sessions of its own.
  const std::string by_name = "https://localhost:" + std::to_string(gate.port()) + "/gate";
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto token = test::mint_for(gate.identity());
        const std::string url = (t + i) % 2 == 0 ? gate.gate_url() : by_name;
        auto r = vault_call("system.ping", token.view(), nullptr, url, gate.public_key(), options);
        if (!r || *r != "pong") ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(gate.wait_for_requests(kThreads * kCallsEach));
}

}  // namespace
}  // namespace ostrelan
