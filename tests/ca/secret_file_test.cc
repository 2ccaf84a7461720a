/*
 * Tests the secret-file readers and writers on real files in a temporary directory, along with the
 * wiping of secret buffers. Reading must refuse any group or other permission bit with a message
 * naming the mode, report a missing file, accept an empty one and refuse a symlink. Writing must
 * leave mode 0600 whatever the umask or earlier mode, replace longer old content and never follow
 * a symlink. ZeroizingString and SecretArray must zero all of their storage on wipe.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "ca/secret_file.h"
#include "core/secure_memory.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

using test::TempDir;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The mode to write, whether reading must succeed, and the permission digits the refusal message
// must show.
struct ModeCase {
  unsigned mode;
  bool ok;
  const char* shown;
};

class SecretFileModes : public testing::TestWithParam<ModeCase> {};

// The cases show that any group or other bit refuses the file, while the setuid bit is ignored and
// left out of the shown mode (04644 shows "644").
TEST_P(SecretFileModes, GroupOrOtherAccessIsRefused) {
  TempDir tmp;
  const auto path = tmp / "proxy-auth";
  test::write_file(path, "secret", GetParam().mode);
  auto r = read_secret_file(path);
  ASSERT_EQ(bool(r), GetParam().ok);
  if (r) {
    EXPECT_EQ(*r, bytes("secret"));
  } else {
    EXPECT_EQ(r.error().display(), "OL-5009: " + path.string() + " is group/other-accessible (mode " +
                                       GetParam().shown + "); it holds secret key material. Fix: chmod 600 " +
                                       path.string());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SecretFileModes,
                         testing::Values(ModeCase{0600, true, ""}, ModeCase{0400, true, ""},
                                         ModeCase{04600, true, ""}, ModeCase{0640, false, "640"},
                                         ModeCase{0604, false, "604"}, ModeCase{0644, false, "644"},
                                         ModeCase{04644, false, "644"}),
                         [](const auto& info) {
                           // 0640 becomes "mode_0640" and 04644 "mode_4644", both well within the
                           // 16-byte buffer.
                           char name[16];
                           std::snprintf(name, sizeof name, "mode_%04o", info.param.mode);
                           return std::string(name);
                         });

TEST(ReadSecretFile, MissingEmptyAndSymlinkedFiles) {
  TempDir tmp;
  auto missing = read_secret_file(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "OL-5008: open " + (tmp / "nope").string() + ": No such file or directory (os error 2)");

  test::write_file(tmp / "empty", "");
  auto empty = read_secret_file(tmp / "empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  test::write_file(tmp / "target", "secret", 0600);
  // A symlink to a valid 0600 file is still refused, and the error comes from opening the link
  // path itself.
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  auto link = read_secret_file(tmp / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, "OL-5008");
  // rfind at position 0 returning 0 is a starts-with test.
  EXPECT_EQ(link.error().detail.rfind("open " + (tmp / "link").string() + ": ", 0), 0u);
}

TEST(WriteSecretFile, CreatesOrReplacesOwnerOnly) {
  TempDir tmp;
  const auto path = tmp / "ca-key.pem";
  // With umask 0 the 0600 result must come from write_secret_file itself, not from masking; the
  // old mask is restored right after.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(write_secret_file(path, bytes("first")));
  ::umask(old_mask);
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::read_file(path), "first");

  // An existing 0644 file with longer content is replaced, so the mode goes back to 0600 and no
  // old tail remains.
  test::write_file(path, "a much longer old content", 0644);
  ASSERT_TRUE(write_secret_file(path, bytes("new")));
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::read_file(path), "new");

  ASSERT_TRUE(write_secret_file(path, {}));
  EXPECT_EQ(test::read_file(path), "");
}

TEST(WriteSecretFile, NeverWritesThroughASymlink) {
  TempDir tmp;
  test::write_file(tmp / "target", "keep", 0600);
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  // The write through the link fails with OL-5007 and the target keeps its content.
  auto r = write_secret_file(tmp / "link", bytes("evil"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5007");
  EXPECT_EQ(r.error().detail.rfind("open " + (tmp / "link").string() + ": ", 0), 0u);
  EXPECT_EQ(test::read_file(tmp / "target"), "keep");
}

TEST(ZeroizingString, WipeClearsTheWholeCapacityIncludingOlderLongerContents) {
  ZeroizingString s("a secret that was once long");
  const std::size_t cap = s.capacity();
  s.resize(3);  // shorter now; the tail still holds the old bytes
  // buf is read after wipe, which is sound only because the capacity assertion shows the buffer
  // was not reallocated.
  const char* buf = s.data();
  s.wipe();
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(s.capacity(), cap);
  for (std::size_t i = 0; i < cap; ++i) EXPECT_EQ(buf[i], '\0') << i;
}

TEST(SecretArray, WipeZeroesEveryByte) {
  SecretArray<16> key;
  key.bytes.fill(0xab);
  key.wipe();
  for (auto b : key.bytes) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace ostrelan
