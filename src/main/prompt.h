// Reading secrets from standard input: one line per prompt, with the
// terminal's echo switched off while a secret is typed.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

// The stty programs tried, in order; run by path, never looked up in PATH.
inline constexpr std::array<std::string_view, 2> kSttyPrograms = {"/bin/stty", "/usr/bin/stty"};


// A failed read: the OS error's text, or "stream did not contain valid UTF-8".
struct InputError {
  std::string text;
};
[[noreturn]] void throw_exception_from_error(const InputError& e, const boost::source_location& loc);

// Lines from one descriptor through an 8,192-byte buffer, at most 65,536
// bytes a line. One reader serves every prompt of a command: input that
// arrives in one read (two piped lines) stays in the buffer for the next
// prompt instead of being dropped with a per-prompt reader.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr std::size_t kLineLimit = 65536;

  explicit LineReader(int fd = 0);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  int fd() const { return fd_; }

  // Bytes up to and including the first line feed, the end of input or the
  // limit, whichever comes first; empty at the end of input. The bytes must
  // be valid UTF-8.
  boost::system::result<ZeroizingString, InputError> read_line();

 private:
  int fd_;
  SecretBytes buf_;  // typed secrets pass through here
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Runs the first stty candidate that exists as a regular file with "echo" or
// "-echo"; true when one of them exits with status 0. Its standard input is
// ours (the terminal it acts on); its output goes to /dev/null.
bool set_terminal_echo(bool on, std::span<const std::string_view> stty = kSttyPrograms);

// Owned by one prompt: turns echo back on, and ends the operator's unechoed
// line on standard error, however the read ends. While echo is off, a signal
// that ends the process restores echo first (main/echo_signals.h).
class EchoGuard {
 public:
  enum class State { not_terminal, echo_off, switch_failed };

  EchoGuard() = default;  // not a terminal: nothing to undo
  static EchoGuard switch_off(std::span<const std::string_view> stty);
  EchoGuard(EchoGuard&& other) noexcept;
  EchoGuard& operator=(EchoGuard&&) = delete;
  EchoGuard(const EchoGuard&) = delete;
  EchoGuard& operator=(const EchoGuard&) = delete;
  ~EchoGuard() { release(); }

  State state() const { return state_; }
  // Restores echo (its result ignored) and writes "\n" to standard error, once.
  void release() noexcept;

 private:
  State state_ = State::not_terminal;
  std::span<const std::string_view> stty_;
};

// Reads one secret line from `input`, trimmed. On a terminal the prompt and a
// blank go to standard error first and echo is off while the line is typed;
// a terminal whose echo cannot be switched off is refused (OL-5004) before
// anything is read. From a pipe or file nothing is printed. The end of input
// gives an empty text.
ProxyResult<ZeroizingString> prompt_secret(std::string_view prompt, LineReader& input,
                                           std::span<const std::string_view> stty = kSttyPrograms);

}  // namespace ostrelan
