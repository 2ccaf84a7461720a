/*
 * Reads secret lines from a descriptor while the terminal's echo is switched off. prompt_secret
 * prints its prompt only on a terminal, then EchoGuard::switch_off arms the signal restore and
 * runs stty "-echo" through posix_spawn. One line is read through the shared LineReader, and the
 * guard is released before the result or any error is returned. LineReader keeps unread bytes in
 * its buffer between calls, so the prompts of one command must share a single reader.
 */
#include "main/prompt.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "main/echo_signals.h"
#include "platform/os_error.h"
#include "platform/stdio.h"
#include "platform/text.h"

// Passed to posix_spawn so stty runs with this process's environment.
extern char** environ;

namespace ostrelan {
namespace {

// Destroys the file actions only if their init succeeded.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

bool run_stty(std::string_view program, const char* argument) {
  std::string path(program);
  struct stat st {};
  // A missing or non-regular candidate returns false, so set_terminal_echo tries the next one.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

  SpawnActions actions;
  // stdout and stderr go to /dev/null; stdin is inherited, so stty acts on our terminal.
  if (!actions.ok() || ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
    return false;
  }
  std::string arg(argument);
  char* argv[] = {path.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv, environ) != 0) return false;
  int status = 0;
  // Retried on EINTR; any other wait failure counts as failure.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // Only a normal exit with status 0 counts; a stty killed by a signal does not.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two candidates give "/bin/stty or /usr/bin/stty" for the refusal text.
std::string joined_programs(std::span<const std::string_view> stty) {
  std::string out;
  for (std::size_t i = 0; i < stty.size(); ++i) {
    if (i != 0) out += " or ";
    out += stty[i];
  }
  return out;
}

}  // namespace


LineReader::LineReader(int fd) : fd_(fd), buf_(kBufferSize) {}

void throw_exception_from_error(const InputError& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked standard input failure: %s\n", e.text.c_str());
  std::abort();
}

boost::system::result<ZeroizingString, InputError> LineReader::read_line() {
  ZeroizingString line;
  // A line longer than kLineLimit comes back in pieces, the rest arriving on later calls.
  while (line.size() < kLineLimit) {
    if (pos_ == end_) {
      ssize_t n = 0;
      do {
        n = ::read(fd_, buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      // A read error drops any bytes already gathered for this line.
      if (n < 0) return InputError{os_error_text(errno)};
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      // At the end of input the loop stops, leaving a partial line or an empty one.
      if (n == 0) break;
    }
    const char* start = reinterpret_cast<const char*>(buf_.data()) + pos_;
    const std::size_t avail = std::min(end_ - pos_, kLineLimit - line.size());
    const void* newline = std::memchr(start, '\n', avail);
    // The newline byte is included: with "ab\ncd" buffered, take is 3 and pos_ moves to 3, so "cd"
    // stays for the next call.
    const std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : avail;
    line.append(std::string_view(start, take));
    pos_ += take;
    if (newline) break;
  }
  if (!is_valid_utf8(line.view())) return InputError{"stream did not contain valid UTF-8"};
  return line;
}

bool set_terminal_echo(bool on, std::span<const std::string_view> stty) {
  const char* argument = on ? "echo" : "-echo";
  // any_of stops at the first candidate that succeeds, so later ones never run.
  return std::any_of(stty.begin(), stty.end(), [&](std::string_view program) { return run_stty(program, argument); });
}

EchoGuard EchoGuard::switch_off(std::span<const std::string_view> stty) {
  EchoGuard guard;
  guard.stty_ = stty;
  // Armed first: a signal while stty runs must not leave echo off either.
  arm_echo_restore_on_signal();
  guard.state_ = set_terminal_echo(false, stty) ? State::echo_off : State::switch_failed;
  // Echo never went off, so the signal restore is dropped again.
  if (guard.state_ == State::switch_failed) disarm_echo_restore_on_signal();
  return guard;
}

EchoGuard::EchoGuard(EchoGuard&& other) noexcept
    : state_(std::exchange(other.state_, State::not_terminal)), stty_(other.stty_) {}

void EchoGuard::release() noexcept {
  // Only echo_off acts, so the explicit call and the later destructor call restore echo once.
  if (state_ != State::echo_off) return;
  state_ = State::not_terminal;
  (void)set_terminal_echo(true, stty_);
  write_stderr("\n");  // the operator's Enter was not echoed
  disarm_echo_restore_on_signal();
}

ProxyResult<ZeroizingString> prompt_secret(std::string_view prompt, LineReader& input,
                                           std::span<const std::string_view> stty) {
  const bool terminal = ::isatty(input.fd()) == 1;
  if (terminal) write_stderr(std::string(prompt) + " ");
  // A non-terminal gets the default guard, which has nothing to undo.
  EchoGuard guard = terminal ? EchoGuard::switch_off(stty) : EchoGuard();
  if (guard.state() == EchoGuard::State::switch_failed) {
    return ProxyError{"OL-5004",
                      "refusing to prompt: terminal echo could not be disabled (no working stty at " +
                          joined_programs(stty) +
                          "), so your input would be visible on screen, in scrollback, and to a screen-share. "
                          "Pipe the value in instead (echo is not involved on a non-TTY stdin), e.g. "
                          "`ostrelan-proxy init < token.txt`"};
  }
  auto line = input.read_line();
  // Releasing here rather than at scope end puts echo and the newline back before any error text
  // is written.
  guard.release();  // echo is back before anything else is shown
  if (!line) return ProxyError{"OL-5004", "read stdin: " + line.error().text};
  // The result is a trimmed copy, so surrounding blanks and the newline are dropped.
  return ZeroizingString(trim_unicode_white_space(line->view()));
}

}  // namespace ostrelan
