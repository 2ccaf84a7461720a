// Shared by the vault tests that talk to the test gate.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/secure_memory.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"
#include "vault/wire_token.h"

namespace ostrelan::test {

inline ZeroizingString mint_for(const GateIdentity& id) {
  const auto l2 = id.l2();
  const auto agent = id.agent_id();
  auto t = mint_wire_token(id.vault_id(), std::span<const std::uint8_t, 8>(l2.data(), 8),
                           std::span<const std::uint8_t, 16>(agent));
  if (!t) throw std::runtime_error("mint failed in test set-up");
  return std::move(*t);
}

// The detail of a failure reported through the catalogue record OL-2047.
inline std::string via_2047(const std::string& text) { return "OL-2047: " + text; }

// Redirects this process's standard error into a file while alive.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_ / "stderr") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() const { return read_file(file_); }
  void restore() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  TempDir dir_;
  std::filesystem::path file_;
  int saved_ = -1;
};

inline std::size_t live_thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A Runtime whose blocking-pool threads have really ended once it is gone.
// The pool detaches its threads and only waits for their jobs; a process
// that exits while such a thread is still running its thread-exit handlers
// loses OpenSSL's per-thread state, which the leak checker then reports.
class SettledRuntime {
 public:
  explicit SettledRuntime(std::size_t workers) : baseline_(live_thread_count()) { rt_.emplace(workers); }
  ~SettledRuntime() {
    rt_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (live_thread_count() > baseline_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  Runtime& operator*() { return *rt_; }
  Runtime* operator->() { return &*rt_; }

 private:
  std::size_t baseline_;
  std::optional<Runtime> rt_;
};

}  // namespace ostrelan::test
