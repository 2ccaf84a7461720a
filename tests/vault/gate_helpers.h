// Shared by the vault tests that talk to the test gate.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/secure_memory.h"
#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"
#include "vault/gate_http.h"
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

// Sanitizer builds on a loaded machine get more than the production 15 s.
inline GateExchangeOptions roomy_exchange() {
  GateExchangeOptions options;
  options.deadline = std::chrono::seconds(20);
  return options;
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

}  // namespace ostrelan::test
