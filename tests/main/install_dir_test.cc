/*
 * Tests the install-directory check, the paths derived from the running executable, and owner-only
 * file creation. The parameterised suite gives a fresh directory each listed mode and expects
 * check_install_dir to accept or refuse it, with OL-5009 detail text for each refusal. Separate
 * tests cover a symlink to a directory, a plain file and a missing path. Another test compares
 * own_binary_dir and config_path against /proc/self/exe. The last checks that
 * create_new_private_file makes a 0600 file and fails with EEXIST on an existing file, a live
 * symlink or a dangling one.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "main/install_dir.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

using test::TempDir;

struct DirCase {
  unsigned mode;
  bool ok;
  const char* shown;  // mode as the refusal shows it
};

class InstallDirModes : public testing::TestWithParam<DirCase> {};

TEST_P(InstallDirModes, OnlyGroupOrOtherWriteBitsRefuse) {
  TempDir tmp;
  const auto dir = tmp / "install";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // mkdir is masked by the umask, so chmod afterwards is what sets the exact bits, including
  // setgid and sticky.
  ASSERT_EQ(::chmod(dir.c_str(), GetParam().mode), 0);
  auto r = check_install_dir(dir);
  ASSERT_EQ(bool(r), GetParam().ok);
  if (!r) {
    EXPECT_EQ(r.error().code, "OL-5009");
    EXPECT_EQ(r.error().detail, dir.string() + " is group/other-writable (mode " + GetParam().shown +
                                    ") \u2014 refuse to load secrets from a plantable install dir. Fix: chmod go-w " +
                                    dir.string());
  }
}

// 02755 passes because setgid is not a write bit; 01777 is refused and the detail shows "777",
// without the sticky digit.
INSTANTIATE_TEST_SUITE_P(Modes, InstallDirModes,
                         testing::Values(DirCase{0755, true, ""}, DirCase{0700, true, ""}, DirCase{02755, true, ""},
                                         DirCase{0775, false, "775"}, DirCase{0757, false, "757"},
                                         DirCase{01777, false, "777"}, DirCase{0720, false, "720"}),
                         [](const auto& info) {
                           char name[16];
                           // Four octal digits give names such as mode_0755 and mode_1777.
                           std::snprintf(name, sizeof name, "mode_%04o", info.param.mode);
                           return std::string(name);
                         });

TEST(InstallDir, SymlinkToAGoodDirectoryPassesAndAFileIsRefused) {
  TempDir tmp;
  const auto real = tmp / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  const auto link = tmp / "link";
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  EXPECT_TRUE(check_install_dir(link));

  const auto file = tmp / "file";
  test::write_file(file, "x");
  auto r = check_install_dir(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5009: " + file.string() + " is not a directory");

  auto missing = check_install_dir(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail,
            "stat install dir " + (tmp / "nope").string() + ": No such file or directory (os error 2)");
}

TEST(InstallDir, OwnBinaryDirAndConfigPathNameTheExecutablesDirectory) {
  char buf[4096];
  // readlink writes no terminating NUL, so the path is built from exactly n bytes.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::filesystem::path exe(std::string(buf, static_cast<std::size_t>(n)));
  auto dir = own_binary_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, exe.parent_path());
  auto conf = config_path();
  ASSERT_TRUE(conf);
  EXPECT_EQ(*conf, exe.parent_path() / "ostrelan.conf");
}

TEST(CreateNewPrivateFile, CreatesOwnerOnlyAndNeverReplacesOrFollows) {
  TempDir tmp;
  const auto fresh = tmp / "fresh";
  // With a zero umask, a 0600 result comes from the function's own mode, not from the process mask
  // clearing bits.
  const mode_t old_mask = ::umask(0);
  auto fd = create_new_private_file(fresh);
  ::umask(old_mask);
  ASSERT_TRUE(fd);
  EXPECT_EQ(test::file_mode(fresh), 0600u);

  test::write_file(tmp / "existing", "keep");
  ASSERT_EQ(::symlink((tmp / "existing").c_str(), (tmp / "live-link").c_str()), 0);
  // A dangling link must still be refused; the check below confirms its target was never created.
  ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "dangling-link").c_str()), 0);
  for (const char* name : {"existing", "live-link", "dangling-link"}) {
    auto r = create_new_private_file(tmp / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().value(), EEXIST) << name;
  }
  EXPECT_EQ(test::read_file(tmp / "existing"), "keep");
  EXPECT_FALSE(std::filesystem::exists(tmp / "nowhere"));
}

}  // namespace
}  // namespace ostrelan
