// Secret prompts: the shared line reader, the stty runner and its guard, and
// the terminal path on a real pseudo-terminal (forkpty), both in a child
// process calling the prompt functions and with the real binary.
#include "main/prompt.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "main/enrolment.h"
#include "platform/stdio.h"
#include "support/enrolment.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::TempDir;

// ---------------------------------------------------------------------------
// Helpers

// Standard error of this process, redirected into a pipe for a while.
class CapturedStderr {
 public:
  CapturedStderr() {
    if (::pipe(pipe_) != 0) std::abort();
    saved_ = ::dup(2);
    ::dup2(pipe_[1], 2);
    ::close(pipe_[1]);
  }
  ~CapturedStderr() { finish(); }
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(pipe_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
      ::close(pipe_[0]);
    }
    return text_;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  std::string text_;
};

// A directory of fake stty programs that log each run (name, arguments, and
// where their standard output and error lead) and exit with a given status.
class FakeStty {
 public:
  std::string add(const std::string& name, int status) {
    const fs::path p = dir_ / name;
    test::write_file(p,
                     "#!/bin/sh\n"
                     "echo \"$(basename \"$0\") $* $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" >> \"" +
                         log().string() + "\"\nexit " + std::to_string(status) + "\n",
                     0755);
    return p.string();
  }
  std::string missing(const std::string& name) const { return (dir_ / name).string(); }
  fs::path log() const { return dir_ / "log"; }
  std::string runs() const { return fs::exists(log()) ? test::read_file(log()) : ""; }

 private:
  TempDir dir_;
};

// A child process on a fresh pseudo-terminal: its standard descriptors and
// controlling terminal are the pty's slave side. Where no pseudo-terminal can
// be opened (a chroot without /dev/pts), nothing is started and the test skips.
class Pty {
 public:
  explicit Pty(const std::function<int()>& child) {
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) {
      failure_ = std::strerror(errno);
      return;
    }
    if (pid_ == 0) ::_exit(child());
    slave_ = ::ptsname(master_);
  }
  ~Pty() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_exit();
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  void type(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(master_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Collects output until `needle` has appeared.
  bool wait_for(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (output_.find(needle) == std::string::npos) {
      // A quiet moment is not the end: a loaded machine may start the child slowly.
      if (std::chrono::steady_clock::now() > deadline || (!read_some(100) && closed_)) return false;
    }
    return true;
  }

  // The slave side's echo flag, as the terminal reports it.
  bool echo_on() const {
    const int fd = ::open(slave_.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    const bool ok = fd >= 0 && ::tcgetattr(fd, &t) == 0;
    if (fd >= 0) ::close(fd);
    return ok && (t.c_lflag & ECHO) != 0;
  }

  bool wait_echo(bool on) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (echo_on() != on) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ::usleep(5000);
    }
    return true;
  }

  // Drains the output and returns the exit status (-1 for a signal). A child
  // still running after the patience is killed, and timed_out() says so.
  int wait_exit() {
    if (pid_ <= 0) return status_;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    for (;;) {
      if (!read_some(50)) ::usleep(10'000);  // quiet, or the slave is closed already
      const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
      if (reaped == pid_ || (reaped < 0 && errno != EINTR)) break;
      if (!timed_out_ && std::chrono::steady_clock::now() > deadline) {
        timed_out_ = true;
        ::kill(pid_, SIGKILL);
      }
    }
    pid_ = -1;
    while (read_some(0)) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    term_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return status_;
  }
  bool timed_out() const { return timed_out_; }
  // The signal that ended the child, or 0; after wait_exit.
  int term_signal() const { return term_signal_; }

  // Everything the child wrote, with the terminal's carriage returns removed.
  std::string output() const {
    std::string out;
    for (const char c : output_) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }

 private:
  static constexpr auto kPatience = std::chrono::seconds(30);

  // False at the end of output (EIO once the child has closed the slave) or on timeout.
  bool read_some(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  int term_signal_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;  // the child closed the slave side
  std::string failure_;
  std::string slave_;
  std::string output_;
};

#define SKIP_WITHOUT_PTY(pty) \
  if (!(pty).started()) GTEST_SKIP() << "no pseudo-terminal can be opened here: " << (pty).failure()

// ---------------------------------------------------------------------------
// The line reader

class LineReaderTest : public ::testing::Test {
 protected:
  // A reader over a file holding `content`.
  LineReader& reader_over(std::string_view content) {
    test::write_file(dir_ / "input", content);
    fd_ = ::open((dir_ / "input").c_str(), O_RDONLY);
    reader_.emplace(fd_);
    return *reader_;
  }
  ~LineReaderTest() override {
    if (fd_ >= 0) ::close(fd_);
  }

  static std::string line(LineReader& r) {
    auto l = r.read_line();
    return l ? std::string(l->view()) : "(error: " + l.error().text + ")";
  }

  TempDir dir_;
  int fd_ = -1;
  std::optional<LineReader> reader_;
};

// Two piped lines that arrive in one read both reach their prompts.
TEST_F(LineReaderTest, KeepsTheSecondLineOfOnePipeWrite) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string both = "blob-text\nkey-text\n";
  ASSERT_EQ(::write(p[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  ::close(p[1]);
  LineReader r(p[0]);
  EXPECT_EQ(line(r), "blob-text\n");
  EXPECT_EQ(line(r), "key-text\n");
  EXPECT_EQ(line(r), "");
  ::close(p[0]);
}

TEST_F(LineReaderTest, ReadsLinesLongerThanItsBuffer) {
  const std::string long_line(20000, 'b');
  LineReader& r = reader_over(long_line + "\nlast");
  EXPECT_EQ(line(r), long_line + "\n");
  EXPECT_EQ(line(r), "last");
  EXPECT_EQ(line(r), "");
}

TEST_F(LineReaderTest, CutsALineAt65536Bytes) {
  const std::string head(LineReader::kLineLimit, 'a');
  LineReader& r = reader_over(head + "tail\nnext\n");
  EXPECT_EQ(line(r), head);
  EXPECT_EQ(line(r), "tail\n");
  EXPECT_EQ(line(r), "next\n");
}

TEST_F(LineReaderTest, RefusesInvalidUtf8) {
  LineReader& r = reader_over("ok\nbad\xc3(\n");
  EXPECT_EQ(line(r), "ok\n");
  EXPECT_EQ(line(r), "(error: stream did not contain valid UTF-8)");
}

TEST_F(LineReaderTest, ReportsAReadFailure) {
  const int dir_fd = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir_fd, 0);
  LineReader r(dir_fd);
  EXPECT_EQ(line(r), "(error: Is a directory (os error 21))");
  ::close(dir_fd);
}

// ---------------------------------------------------------------------------
// stty and the echo guard (the fakes ignore the terminal, so no pty is needed)

TEST(SetTerminalEcho, RunsTheFirstCandidateThatWorks) {
  FakeStty fake;
  const std::string failing = fake.add("failing", 1);
  const std::string working = fake.add("working", 0);
  const std::string later = fake.add("later", 0);
  const std::string absent = fake.missing("absent");
  const std::string directory = fake.missing("");  // the fakes' directory itself
  const std::string_view candidates[] = {absent, directory, failing, working, later};
  EXPECT_TRUE(set_terminal_echo(false, candidates));
  EXPECT_TRUE(set_terminal_echo(true, candidates));
  EXPECT_EQ(fake.runs(),
            "failing -echo /dev/null /dev/null\n"
            "working -echo /dev/null /dev/null\n"
            "failing echo /dev/null /dev/null\n"
            "working echo /dev/null /dev/null\n");
}

TEST(SetTerminalEcho, IsFalseWhenNoCandidateWorks) {
  FakeStty fake;
  const std::string failing = fake.add("failing", 3);
  const std::string absent = fake.missing("absent");
  const std::string_view candidates[] = {absent, failing};
  EXPECT_FALSE(set_terminal_echo(false, candidates));
  const std::string_view nothing[] = {absent};
  EXPECT_FALSE(set_terminal_echo(true, nothing));
}

TEST(EchoGuard, RestoresEchoAndEndsTheLineOnce) {
  FakeStty fake;
  const std::string working = fake.add("stty", 0);
  const std::string_view candidates[] = {working};
  CapturedStderr err;
  {
    EchoGuard guard = EchoGuard::switch_off(candidates);
    EXPECT_EQ(guard.state(), EchoGuard::State::echo_off);
    guard.release();
    guard.release();
  }
  EXPECT_EQ(err.finish(), "\n");
  EXPECT_EQ(fake.runs(), "stty -echo /dev/null /dev/null\nstty echo /dev/null /dev/null\n");
}

TEST(EchoGuard, HasNothingToUndoAfterAFailedSwitch) {
  FakeStty fake;
  const std::string failing = fake.add("stty", 1);
  const std::string_view candidates[] = {failing};
  CapturedStderr err;
  {
    EchoGuard guard = EchoGuard::switch_off(candidates);
    EXPECT_EQ(guard.state(), EchoGuard::State::switch_failed);
  }
  { EchoGuard not_a_terminal; }
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(fake.runs(), "stty -echo /dev/null /dev/null\n");
}

// From a pipe or file: no prompt text and no stty at all.
TEST_F(LineReaderTest, PromptFromAFileIsSilentAndTrimmed) {
  FakeStty fake;
  const std::string stty = fake.add("stty", 0);
  const std::string_view candidates[] = {stty};
  LineReader& r = reader_over("  the-blob \r\n\tthe-key\n");
  CapturedStderr err;
  auto blob = prompt_secret("Paste enrollment blob, then press Enter:", r, candidates);
  auto key = prompt_secret("Enrollment key:", r, candidates);
  auto none = prompt_secret("Enrollment key:", r, candidates);
  EXPECT_EQ(err.finish(), "");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(key);
  ASSERT_TRUE(none);
  EXPECT_EQ(blob->view(), "the-blob");
  EXPECT_EQ(key->view(), "the-key");
  EXPECT_EQ(none->view(), "");
  EXPECT_EQ(fake.runs(), "");
}

TEST_F(LineReaderTest, PromptReportsUnreadableInput) {
  LineReader& r = reader_over("\xff\n");
  auto got = prompt_secret("Enrollment key:", r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "OL-5004: read stdin: stream did not contain valid UTF-8");
}

// ---------------------------------------------------------------------------
// On a terminal

TEST(TerminalPrompt, RefusesWhenNoSttyCanSwitchEchoOff) {
  FakeStty fake;
  const std::string failing = fake.add("stty", 1);
  const std::string missing = fake.missing("stty2");
  Pty pty([&] {
    const std::string_view candidates[] = {failing, missing};
    LineReader in(0);
    auto got = prompt_secret("Enrollment key:", in, candidates);
    termios t{};
    ::tcgetattr(0, &t);
    write_stdout(got ? "read a line" : "[" + got.error().display() + "]");
    write_stdout((t.c_lflag & ECHO) ? " echo=on\n" : " echo=off\n");
    return got ? 0 : 1;
  });
  SKIP_WITHOUT_PTY(pty);
  EXPECT_EQ(pty.wait_exit(), 1);
  EXPECT_EQ(pty.output(),
            "Enrollment key: [OL-5004: refusing to prompt: terminal echo could not be disabled (no working stty at " +
                failing + " or " + missing +
                "), so your input would be visible on screen, in scrollback, and to a screen-share. Pipe the value "
                "in instead (echo is not involved on a non-TTY stdin), e.g. `ostrelan-proxy init < token.txt`] "
                "echo=on\n");
  EXPECT_EQ(fake.runs(), "stty -echo /dev/null /dev/null\n");
}

TEST(TerminalPrompt, ReadsTheSecretWithEchoOffAndRestoresIt) {
  Pty pty([] {
    LineReader in(0);
    auto got = prompt_secret("Enrollment key:", in);
    termios t{};
    ::tcgetattr(0, &t);
    write_stdout(got ? "[" + std::string(got->view()) + "]" : "[" + got.error().display() + "]");
    write_stdout((t.c_lflag & ECHO) ? " echo=on\n" : " echo=off\n");
    return got ? 0 : 1;
  });
  SKIP_WITHOUT_PTY(pty);
  ASSERT_TRUE(pty.wait_for("Enrollment key: "));
  ASSERT_TRUE(pty.wait_echo(false));
  pty.type("  s3cret-value \n");
  EXPECT_EQ(pty.wait_exit(), 0);
  // The typed text never appears; the guard's line feed ends the prompt line.
  EXPECT_EQ(pty.output(), "Enrollment key: \n[s3cret-value] echo=on\n");
}

// A signal while stty is still at work: the process waits for it only so
// long, then ends by the signal all the same.
TEST(TerminalPrompt, ASignalWhileSttyHangsStillEndsTheProcess) {
  TempDir fakes;
  const fs::path hanging = fakes / "stty";
  const fs::path started = fakes / "started";
  test::write_file(hanging, "#!/bin/sh\n: > " + started.string() + "\nexec sleep 600\n", 0755);
  Pty pty([&] {
    const std::string program = hanging.string();
    const std::string_view candidates[] = {program};
    LineReader in(0);
    (void)prompt_secret("Enrollment key:", in, candidates);
    return 0;
  });
  SKIP_WITHOUT_PTY(pty);
  ASSERT_TRUE(pty.wait_for("Enrollment key: "));
  // The prompt is in its wait for the child once the child runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) ::usleep(10'000);
  ASSERT_TRUE(fs::exists(started));
  pty.signal(SIGTERM);
  EXPECT_EQ(pty.wait_exit(), -1);
  EXPECT_FALSE(pty.timed_out());
  EXPECT_EQ(pty.term_signal(), SIGTERM);
}

struct Answer {
  const char* name;
  std::string typed;  // "\x04" is the end of input
  bool accepted;
  friend void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }
};

class TerminalConfirmation : public ::testing::TestWithParam<Answer> {};

TEST_P(TerminalConfirmation, AcceptsOnlyYes) {
  Pty pty([] {
    // On a terminal the variable is not consulted, even when it names the host.
    ::setenv(kConfirmVaultEnv, "vault.example.test", 1);
    LineReader in(0);
    auto r = confirm_vault_host("https://vault.example.test", in);
    write_stdout(r ? "[accepted]\n" : "[" + r.error().display() + "]\n");
    return r ? 0 : 1;
  });
  SKIP_WITHOUT_PTY(pty);
  ASSERT_TRUE(pty.wait_for("[yes/no] "));
  EXPECT_TRUE(pty.echo_on());
  pty.type(GetParam().typed);
  const int status = pty.wait_exit();
  const std::string out = pty.output();
  EXPECT_THAT(out, ::testing::StartsWith(
                       "\n  This token enrolls the agent against vault:\n\n      vault.example.test\n\n"
                       "  Your key authenticated the blob \u2014 NOT this host. If you did not get\n"
                       "  this blob from your own vault operator, answering yes hands your\n"
                       "  agent's credential resolution to whoever did.\n"
                       "  Enroll against vault.example.test? [yes/no] "));
  if (GetParam().accepted) {
    EXPECT_EQ(status, 0);
    EXPECT_THAT(out, ::testing::EndsWith("[accepted]\n"));
  } else {
    EXPECT_EQ(status, 1);
    EXPECT_THAT(out, ::testing::EndsWith("[OL-5005: enrollment declined; nothing was written. Vault "
                                         "'vault.example.test' was not trusted.]\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, TerminalConfirmation,
                         ::testing::Values(Answer{"y", "y\n", true}, Answer{"Y", "Y\n", true},
                                           Answer{"YES", "YES\n", true}, Answer{"yEs", "yEs\n", true},
                                           Answer{"Padded", "  yes \t\n", true}, Answer{"No", "no\n", false},
                                           Answer{"Empty", "\n", false},
                                           Answer{"MoreWords", "yes please\n", false},
                                           Answer{"Yess", "yess\n", false},
                                           Answer{"EndOfInput", "\x04", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole of `init` on a terminal, with the real binary and the real stty.
class TerminalInit : public ::testing::Test {
 protected:
  TerminalInit() : binary_(test::install_proxy(dir_.path())) {}

  // `ignored`: a signal the binary inherits as ignored, as under nohup.
  std::unique_ptr<Pty> start(int ignored = 0) const {
    const std::string binary = binary_.string();
    return std::make_unique<Pty>([binary, ignored] {
      ::unsetenv(kConfirmVaultEnv);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);  // SIGQUIT would dump one
      if (ignored != 0) ::signal(ignored, SIG_IGN);
      ::execl(binary.c_str(), "ostrelan-proxy", "init", static_cast<char*>(nullptr));
      return 127;
    });
  }

  // Types the blob and the key, each only once echo is off.
  static void type_secrets(Pty& pty, const test::Enrolment& e) {
    ASSERT_TRUE(pty.wait_for("Paste enrollment blob, then press Enter: "));
    ASSERT_TRUE(pty.wait_echo(false));
    pty.type(e.blob + "\n");
    ASSERT_TRUE(pty.wait_for("Enrollment key: "));
    ASSERT_TRUE(pty.wait_echo(false));
    pty.type(e.key + "\n");
    ASSERT_TRUE(pty.wait_for("[yes/no] "));
    EXPECT_TRUE(pty.echo_on());
  }

  static constexpr const char* kWarning =
      "\n  This token enrolls the agent against vault:\n\n      vault.example.test\n\n"
      "  Your key authenticated the blob \u2014 NOT this host. If you did not get\n"
      "  this blob from your own vault operator, answering yes hands your\n"
      "  agent's credential resolution to whoever did.\n"
      "  Enroll against vault.example.test? [yes/no] ";

  TempDir dir_;
  fs::path binary_;
};

TEST_F(TerminalInit, EnrolsAfterTheOperatorSaysYes) {
  const test::Enrolment e = test::mint_enrolment();
  auto pty = start();
  SKIP_WITHOUT_PTY(*pty);
  type_secrets(*pty, e);
  pty->type("y\n");
  ASSERT_EQ(pty->wait_exit(), 0) << pty->output();
  EXPECT_EQ(pty->output(), std::string("Paste enrollment blob, then press Enter: \nEnrollment key: \n") + kWarning +
                               "y\n"
                               "Enrolled against vault https://vault.example.test\n"
                               "Vault ID 0123456789abcdef\n"
                               "Config " + (dir_ / "ostrelan.conf").string() + "\n"
                               "Try: ostrelan-proxy ca > ca.pem   then   ostrelan-proxy serve\n");
  EXPECT_EQ(test::file_mode(dir_ / "ostrelan.conf"), 0600u);
}

TEST_F(TerminalInit, WritesNothingWhenTheOperatorDeclines) {
  const test::Enrolment e = test::mint_enrolment();
  auto pty = start();
  SKIP_WITHOUT_PTY(*pty);
  type_secrets(*pty, e);
  pty->type("nope\n");
  EXPECT_EQ(pty->wait_exit(), 1);
  EXPECT_EQ(pty->output(), std::string("Paste enrollment blob, then press Enter: \nEnrollment key: \n") + kWarning +
                               "nope\n"
                               "OL-5005: enrollment declined; nothing was written. Vault 'vault.example.test' was "
                               "not trusted.\n");
  EXPECT_FALSE(fs::exists(dir_ / "ostrelan.conf"));
}

// A signal that ends `init` while echo is off for a secret: echo is back on,
// the blind line is ended, and the process ends by that very signal.
struct EndingSignal {
  const char* name;
  int sig;
  const char* key;  // typed on the terminal; null: sent with kill
  friend void PrintTo(const EndingSignal& e, std::ostream* os) { *os << e.name; }
};

class TerminalInitSignal : public TerminalInit, public ::testing::WithParamInterface<EndingSignal> {};

TEST_P(TerminalInitSignal, RestoresEchoAndEndsByTheSignal) {
  auto pty = start();
  SKIP_WITHOUT_PTY(*pty);
  ASSERT_TRUE(pty->wait_for("Paste enrollment blob, then press Enter: "));
  ASSERT_TRUE(pty->wait_echo(false));
  if (GetParam().key != nullptr) {
    // Typed keys reach the line discipline in order, so the half-typed secret
    // is taken in with echo off before the key raises the signal.
    pty->type("half a blob");
    pty->type(GetParam().key);
  } else {
    // A pseudo-terminal takes typed bytes in later, on a kernel worker: text
    // typed right before a kill could be taken in after echo is back on.
    pty->signal(GetParam().sig);
  }
  EXPECT_EQ(pty->wait_exit(), -1) << pty->output();
  EXPECT_EQ(pty->term_signal(), GetParam().sig);
  EXPECT_TRUE(pty->echo_on());
  const std::string out = pty->output();
  EXPECT_THAT(out, ::testing::StartsWith("Paste enrollment blob, then press Enter: "));
  EXPECT_THAT(out, ::testing::EndsWith("\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("half a blob")));
  EXPECT_FALSE(fs::exists(dir_ / "ostrelan.conf"));
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalInitSignal,
                         ::testing::Values(EndingSignal{"Interrupt", SIGINT, nullptr},
                                           EndingSignal{"Terminate", SIGTERM, nullptr},
                                           EndingSignal{"HangUp", SIGHUP, nullptr},
                                           EndingSignal{"Quit", SIGQUIT, nullptr},
                                           EndingSignal{"CtrlC", SIGINT, "\x03"},
                                           EndingSignal{"CtrlBackslash", SIGQUIT, "\x1c"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A hang-up the binary was started to ignore does not end it, and the prompt
// goes on as before.
TEST_F(TerminalInit, AnIgnoredHangUpStaysIgnored) {
  const test::Enrolment e = test::mint_enrolment();
  auto pty = start(SIGHUP);
  SKIP_WITHOUT_PTY(*pty);
  ASSERT_TRUE(pty->wait_for("Paste enrollment blob, then press Enter: "));
  ASSERT_TRUE(pty->wait_echo(false));
  pty->signal(SIGHUP);
  type_secrets(*pty, e);
  pty->type("y\n");
  EXPECT_EQ(pty->wait_exit(), 0) << pty->output();
  EXPECT_TRUE(fs::exists(dir_ / "ostrelan.conf"));
}

}  // namespace
}  // namespace ostrelan
