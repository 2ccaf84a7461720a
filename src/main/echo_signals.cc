#include "main/echo_signals.h"

#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstddef>

namespace ostrelan {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kCount = sizeof kSignals / sizeof kSignals[0];

// Touched only by the prompting thread, in arm and disarm.
struct sigaction g_previous[kCount];
bool g_taken[kCount] = {};

// Only async-signal-safe calls in here.
extern "C" void restore_echo_then_end(int sig) {
  // An stty child may be switching echo off right now: let it finish, so
  // that its change cannot land after ours. Init runs no other children. The
  // wait is bounded: a child stopped in the background must not keep this
  // process from ending.
  for (int i = 0; i < 100; ++i) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0 && errno != EINTR) break;  // no child left
    if (reaped == 0) {
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // From a background process group the terminal would stop us instead.
  sigset_t ttou;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, nullptr);

  termios t{};
  if (::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) == 0) {
    t.c_lflag |= ECHO;
    (void)::tcsetattr(STDIN_FILENO, TCSANOW, &t);
    (void)!::write(STDERR_FILENO, "\n", 1);  // the line typed blind
  }
  // SA_RESETHAND has put the default action back and SA_NODEFER leaves the
  // signal unblocked, so this ends the process the way the signal would have.
  ::raise(sig);
}

}  // namespace

void arm_echo_restore_on_signal() noexcept {
  struct sigaction action {};
  action.sa_handler = restore_echo_then_end;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kCount; ++i) {
    struct sigaction current {};
    g_taken[i] = ::sigaction(kSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
                 (current.sa_flags & SA_SIGINFO) == 0 && ::sigaction(kSignals[i], &action, &g_previous[i]) == 0;
  }
}

void disarm_echo_restore_on_signal() noexcept {
  for (std::size_t i = 0; i < kCount; ++i) {
    if (g_taken[i]) (void)::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_taken[i] = false;
  }
}

}  // namespace ostrelan
