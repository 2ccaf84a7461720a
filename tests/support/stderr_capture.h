// Standard error into a file while a test runs, so that what the code under
// test prints can be read back. KEEP_STDERR leaves standard error alone.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace ostrelan::test {

class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    if (std::getenv("KEEP_STDERR")) return;
    saved_ = UniqueFd(::dup(2));
    UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::dup2(file.get(), 2);
  }
  ~StderrCapture() {
    if (saved_) ::dup2(saved_.get(), 2);
  }

  std::string text() const { return read_file(path_); }

  // Waits (bounded) until the captured text contains `needle`.
  bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  TempDir dir_;
  std::filesystem::path path_;
  UniqueFd saved_;
};

}  // namespace ostrelan::test
