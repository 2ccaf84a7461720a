// Runs real programs (the proxy binary, openssl, curl, python) and captures them.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ostrelan::test {

struct ProcessResult {
  int exit_code = -1;    // -1 when killed by a signal
  int term_signal = 0;   // the signal that ended it, or 0
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  std::string stdin_data;
  // Environment changes on top of this process's environment; nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{60000};
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The built proxy binary (set by the build).
std::filesystem::path proxy_binary();
// Copies the built binary into `dir` as "ostrelan-proxy" (mode 0755) and returns its path.
std::filesystem::path install_proxy(const std::filesystem::path& dir);

// Debian's interpreter, which sees python3-cryptography and python3-dissononce.
inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace ostrelan::test
