/*
 * Chooses a command from the first argument, runs it, and turns the outcome into an exit status.
 * Success gives 0, while failure or bad usage gives 1, with a failure's error escaped and printed
 * to standard error.
 */
#include "main/dispatch.h"

#include <string>

#include "main/commands.h"
#include "platform/display_escape.h"
#include "platform/stdio.h"

namespace ostrelan {
namespace {

std::string version_line() { return std::string(kProgramName) + " " + std::string(kVersion) + "\n"; }

}  // namespace

int async_main(Runtime& runtime, std::span<const std::string> args) {
  // A missing argument yields an empty word, which falls to the usage branch.
  const std::string_view word = args.size() > 1 ? std::string_view(args[1]) : std::string_view();

  if (word == "version" || word == "--version" || word == "-V") {
    write_stdout(version_line());
    return 0;
  }

  ProxyResult<void> outcome;
  if (word == "serve") {
    outcome = run_serve(runtime);
  } else if (word == "init") {
    outcome = run_init();
  } else if (word == "ca") {
    outcome = run_ca();
  } else {
    // With no argument, only the version and usage lines are printed.
    write_stderr(version_line());
    write_stderr("usage: ostrelan-proxy <init|serve|ca|version>\n");
    if (!word.empty()) write_stderr("unknown command: " + std::string(word) + "\n");
    return 1;
  }

  if (outcome) return 0;
  write_stderr(escape_for_display(outcome.error().display()) + "\n");
  return 1;
}

}  // namespace ostrelan
