/*
 * Starts real programs with fork and execve, feeds their standard input, and collects their
 * standard output and error through pipes. run_process drives one child to its end in a single
 * poll loop bounded by a deadline. ChildProcess keeps the read ends open, so a test can wait for
 * text, send signals, and later collect the exit through wait. Both build the child's environment
 * from this process's environment plus the requested changes, and both put the child in a process
 * group of its own. Every pipe is opened close-on-exec, so only the ends duplicated onto 0, 1 and
 * 2 reach the program.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// The process environment, read by build_env each time a child is spawned.
extern char** environ;

namespace ostrelan::test {
namespace {

// Copies the current environment into a sorted map, then applies the changes: a value sets or
// overrides its key, and nullopt removes the key. Entries without '=' are dropped. For example,
// {"HOME": nullopt, "LANG": "C"} yields the environment without HOME and with LANG=C, in key
// order.
std::vector<std::string> build_env(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks `argv` into a process group of its own with the given standard descriptors.
pid_t spawn(const std::vector<std::string>& argv, const ProcessOptions& options, int in, int out, int err) {
  // The pointer arrays are built before fork, so the child does no allocation between fork and
  // execve. They point into argv and env, which stay alive in the child's copy of memory.
  std::vector<std::string> env = build_env(options.env);
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The child gets the three standard descriptors only, not this test's
    // listeners and sockets (Asio opens them without close-on-exec).
    ::close_range(3, ~0U, 0);
    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    // SIGPIPE is reset first so the program starts with the default disposition. An ignored SIGINT
    // survives execve, so the program starts with SIGINT ignored.
    if (options.sigint_ignored) ::signal(SIGINT, SIG_IGN);
    // Exit code 126 marks a failed chdir and 127 an execve that returned. execve does no PATH
    // search, so argv[0] must be a path to the program.
    if (options.cwd && ::chdir(options.cwd->c_str()) != 0) ::_exit(126);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // Only the parent reaches this point. The caller owns the pid and must reap it with waitpid.
  return pid;
}

}  // namespace

// Writes stdin_data without blocking while reading both output pipes in the same poll loop, so
// neither side stalls on a full pipe. The loop ends when both outputs reach end of file or the
// timeout passes, and the child is reaped afterwards.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // A child that exits before reading all its input makes the write fail
  // (EPIPE, handled below) rather than end this test process.
  static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipe_ignored;
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The parent closes the child's pipe ends right after spawning. Without that, out and err would
  // never read end of file, because this process would still hold their write ends.
  const pid_t pid = spawn(argv, options, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  ProcessResult result;
  std::size_t written = 0;
  const std::string& input = options.stdin_data;
  int in_fd = in[1];
  // With no input, the write end is closed at once so the child reads end of file instead of
  // waiting for data.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Remaining time is recomputed each round. At zero, the negative pid sends SIGKILL to the
    // whole group spawn created, so descendants holding the pipes die too.
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // A poll error other than EINTR ends the loop with what has been gathered; EINTR just starts
    // another round.
    if (::poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A write error other than EAGAIN, such as EPIPE from a child that closed its input,
        // counts the input as sent. The pipe is then closed rather than retried.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size() || (fds[i].revents & (POLLERR | POLLHUP))) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // Reads up to 64 KiB per ready stream. A stream leaves the poll set when read returns 0 or
      // fails with anything but EINTR.
      char buf[65536];
      const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        (fds[i].fd == out[0] ? out_open : err_open) = false;
      } else {
        (fds[i].fd == out[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  // waitpid is retried after EINTR. exit_code stays -1 when a signal ended the child, matching
  // ProcessResult's default.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

// Standard input comes from /dev/null, so the child reads end of file rather than sharing the
// test's input. The read ends are kept as out_fd_ and err_fd_ for pump to drain.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn(argv, options, devnull, out[1], err[1]);
  ::close(devnull);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

// A child that was never reaped is killed and waited for, for up to ten seconds, before any
// descriptor left open is closed.
ChildProcess::~ChildProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Returns false only when both streams are already closed, which is what ends wait_for's loop. A
// poll timeout or error returns true and leaves the deadline to the caller. A stream that reads 0
// or fails with anything but EINTR is closed and set to -1.
bool ChildProcess::pump(std::chrono::milliseconds limit) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  if (::poll(fds, n, static_cast<int>(limit.count())) <= 0) return true;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buf[65536];
    const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    const bool is_out = fds[i].fd == out_fd_;
    if (r <= 0) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    } else {
      (is_out ? result_.out : result_.err).append(buf, static_cast<std::size_t>(r));
    }
  }
  return true;
}

// stream refers to result_.out or result_.err, so it sees what pump appends. The text is checked
// before each pump, so a needle that already arrived is found at once. The final check covers data
// read in the last round before the limit or end of output.
bool ChildProcess::wait_for(const std::string& stream, std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stream.find(needle) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) return stream.find(needle) != std::string::npos;
  }
}

bool ChildProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds limit) {
  return wait_for(result_.out, needle, limit);
}

bool ChildProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds limit) {
  return wait_for(result_.err, needle, limit);
}

// Signals the pid only, not its group, and only until wait has reaped it, so a pid the system has
// since reused is not signalled.
void ChildProcess::send_signal(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

// Drains output until both pipes close, sending SIGKILL if the limit passes first, then reaps the
// child once. exited_ makes later calls return the stored result without a second waitpid.
ProcessResult ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result_.timed_out = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(left);
  }
  if (!exited_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exited_ = true;
    if (WIFEXITED(status)) {
      result_.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result_.term_signal = WTERMSIG(status);
    }
  }
  return result_;
}

// OSTRELAN_PROXY_BINARY is a path the build defines.
std::filesystem::path proxy_binary() { return OSTRELAN_PROXY_BINARY; }

// The explicit chmod sets mode 0755 on the copy whatever the permissions of the built file. An
// existing file of that name is replaced.
std::filesystem::path install_proxy(const std::filesystem::path& dir) {
  const auto target = dir / "ostrelan-proxy";
  std::filesystem::copy_file(proxy_binary(), target, std::filesystem::copy_options::overwrite_existing);
  ::chmod(target.c_str(), 0755);
  return target;
}

}  // namespace ostrelan::test
