// A bounded wait for a condition another thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace ostrelan::testing_support {

// Polls `done` until it holds or `bound` has passed; true when it held.
template <class Predicate>
bool wait_until(Predicate done, std::chrono::steady_clock::duration bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace ostrelan::testing_support
