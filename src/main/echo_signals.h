// While a secret is typed with echo off, the signals that end a process from
// the keyboard or a hang-up (SIGINT, SIGTERM, SIGHUP, SIGQUIT) first turn the
// terminal's echo back on; the process then ends as that signal would have
// ended it. Otherwise the operator's shell is left without echo.
#pragma once

namespace ostrelan {

// Takes over each of those signals whose action is the default one (an
// ignored signal stays ignored). Standard input is the terminal restored.
// One arming at a time: the secret prompt arms before it switches echo off.
void arm_echo_restore_on_signal() noexcept;

// Puts the previous actions back, once echo is on again.
void disarm_echo_restore_on_signal() noexcept;

}  // namespace ostrelan
