// The real binary, run from a temporary install directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

using test::ProcessOptions;
using test::run_process;
using test::TempDir;

// The exact version line. Failed dispatches also put it first on stderr, ahead of the usage text,
// as the later expectations build it.
constexpr const char* kVersionLine = "ostrelan-proxy 1.7.1\n";
constexpr const char* kUsage = "usage: ostrelan-proxy <init|serve|ca|version>\n";

// Each test gets a fresh TempDir with the binary installed by SetUp. Tests that need an odd
// directory or shell redirection call run_process themselves instead of run().
class Dispatch : public testing::Test {
 protected:
  void SetUp() override { binary_ = test::install_proxy(dir_.path()); }
  // Puts the installed binary's path in front as argv[0], so callers pass only the arguments.
  // Default options add no stdin or environment changes.
  test::ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), binary_.string());
    return run_process(args, options);
  }
  TempDir dir_;
  std::filesystem::path binary_;
};

TEST_F(Dispatch, VersionWordsPrintTheVersionLine) {
  // All three spellings act alike, and words after them are ignored rather than refused.
  for (const char* word : {"version", "--version", "-V"}) {
    auto r = run({word, "ignored", "words"});
    EXPECT_EQ(r.exit_code, 0) << word;
    EXPECT_EQ(r.out, kVersionLine) << word;
    EXPECT_EQ(r.err, "") << word;
  }
}

TEST_F(Dispatch, MissingOrEmptyWordPrintsUsageWithoutUnknownLine) {
  // No argument and an empty-string argument both count as missing. The usage goes to stderr after
  // the version line, with no "unknown command" line.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{""}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(kVersionLine) + kUsage);
  }
}

TEST_F(Dispatch, UnknownWordsAreEchoedRawAfterTheUsage) {
  // Matching is exact and case-sensitive, so a case change, a leading blank or a suffix all fail.
  // The last word holds a terminal escape and a line feed, and the expected stderr carries it raw,
  // unlike the escaped path in AFailedCommandIsOneEscapedLine.
  for (const char* word : {"VERSION", "Version", " version", "serve2", "bad\x1b[2Jword\n"}) {
    auto r = run({word});
    EXPECT_EQ(r.exit_code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, std::string(kVersionLine) + kUsage + "unknown command: " + word + "\n") << word;
  }
}

TEST_F(Dispatch, AFailedCommandIsOneEscapedLine) {
  // An install directory whose name carries a line feed, and that others may write.
  TempDir tmp;
  const auto odd = tmp / "in\nstall";
  // mkdir's mode is reduced by the umask, so the group-writable 0775 is set afterwards with chmod,
  // once the binary is installed.
  ASSERT_EQ(::mkdir(odd.c_str(), 0755), 0);
  const auto bin = test::install_proxy(odd);
  ASSERT_EQ(::chmod(odd.c_str(), 0775), 0);
  auto r = run_process({bin.string(), "ca"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The line feed in the directory name is shown as the four characters \x0a, which keeps the
  // whole refusal on one stderr line.
  const std::string shown = tmp.path().string() + "/in\\x0astall";
  EXPECT_EQ(r.err, "OL-5009: " + shown + " is group/other-writable (mode 775) \u2014 refuse to load secrets from a "
                   "plantable install dir. Fix: chmod go-w " + shown + "\n");
}

TEST_F(Dispatch, FailedWritesExitWithStatusOneAndAMessage) {
  // sh runs the binary with $0 bound to its path and stdout on /dev/full, where every write fails
  // with ENOSPC (errno 28). The binary must report this and exit 1 rather than die by a signal.
  auto r = run_process({"/bin/sh", "-c", "exec \"$0\" version > /dev/full", binary_.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.err, "ostrelan-proxy: failed writing to stdout: No space left on device (os error 28)\n");

  // Here stderr is /dev/full, so no message can arrive. Only the exit status and the absence of a
  // signal are checked.
  auto quiet = run_process({"/bin/sh", "-c", "exec \"$0\" nope 2> /dev/full", binary_.string()});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.term_signal, 0);
}

TEST_F(Dispatch, ClosedStandardDescriptorsAreReopened) {
  // stdout and stdin are both closed before exec. version must still exit 0 and not be killed by a
  // signal.
  auto r = run_process({"/bin/sh", "-c", "exec \"$0\" version >&- <&-", binary_.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.term_signal, 0);
}

TEST_F(Dispatch, NonUtf8ArgumentsAreRefusedCleanly) {
  // The lone 0xe9 byte makes the string invalid UTF-8. The count includes argv[0], so the word
  // after "version" is argument 2.
  auto r = run({"version", "caf\xe9"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ostrelan-proxy: argument 2 is not valid UTF-8\n");
}

TEST_F(Dispatch, WorkerThreadCountIsCheckedAtStartUp) {
  // The variable is checked even for version. Zero, text and empty are all refused with one
  // message that quotes the value.
  for (const char* bad : {"0", "many", ""}) {
    ProcessOptions options;
    options.env["TOKIO_WORKER_THREADS"] = bad;
    auto r = run({"version"}, options);
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_EQ(r.err, std::string("ostrelan-proxy: TOKIO_WORKER_THREADS must be a positive number of worker threads, "
                                 "got \"") + bad + "\"\n")
        << bad;
  }
  // Out of range, and a value with a terminal escape in it, shown escaped.
  const std::pair<const char*, const char*> refused[] = {
      {"1000000", "must be at most 8192 worker threads, got \"1000000\""},
      {"\x1b[2J", "must be a positive number of worker threads, got \"\\x1b[2J\""},
  };
  // Values above 8192 get a range message instead, and an escape byte in the value is quoted as
  // \x1b.
  for (const auto& [bad, says] : refused) {
    ProcessOptions options;
    options.env["TOKIO_WORKER_THREADS"] = bad;
    auto r = run({"version"}, options);
    EXPECT_EQ(r.exit_code, 1) << says;
    EXPECT_EQ(r.out, "") << says;
    EXPECT_EQ(r.err, std::string("ostrelan-proxy: TOKIO_WORKER_THREADS ") + says + "\n");
  }
  // A valid count such as 2 lets version run normally.
  ProcessOptions two;
  two.env["TOKIO_WORKER_THREADS"] = "2";
  auto ok = run({"version"}, two);
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out, kVersionLine);
}

}  // namespace
}  // namespace ostrelan
