// Runs real programs (the proxy binary, openssl, curl, python) and captures them.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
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
  // Starts the child with SIGINT ignored, as a shell without job control
  // starts a command run in the background (`cmd &` in a script).
  bool sigint_ignored = false;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A long-running child (e.g. `serve`): its output is collected while the test
// waits for a text, signals it, and ends it. Every wait is bounded; a child
// still running when this is destroyed is killed.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Collects output until the stream holds `needle` (or the child exits, or the limit passes).
  bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(30));

  void send_signal(int sig);
  // Waits for the exit (killing the child at the limit) and returns everything it wrote.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  const std::string& out() const { return result_.out; }
  const std::string& err() const { return result_.err; }
  pid_t pid() const { return pid_; }

 private:
  // Reads what is available for at most `limit`; false once both streams are closed.
  bool pump(std::chrono::milliseconds limit);
  bool wait_for(const std::string& stream, std::string_view needle, std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  ProcessResult result_;
};

// The built proxy binary (set by the build).
std::filesystem::path proxy_binary();
// Copies the built binary into `dir` as "ostrelan-proxy" (mode 0755) and returns its path.
std::filesystem::path install_proxy(const std::filesystem::path& dir);

// Debian's interpreter, which sees python3-cryptography and python3-dissononce.
inline constexpr const char* kPython = "/usr/bin/python3";

}  // namespace ostrelan::test
