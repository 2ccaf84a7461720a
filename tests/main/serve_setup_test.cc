// The pieces of serve's set-up on their own: the token file, the expected
// authorisation, the opt-in checks, the loopback rule and the gate settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/random.h"
#include "main/gate_settings.h"
#include "main/listener.h"
#include "main/proxy_token.h"
#include "support/temp_dir.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;

// The three answers exercise each base64 tail: a short token that ends with one padding sign, a
// 64-character token that ends with two, and a one-character token that also ends with two.
TEST(ExpectedProxyAuth, IsBasicWithTheUserWordAndTheToken) {
  // Known answers from an independent Base64 encoder (Python's base64 module).
  EXPECT_EQ(expected_proxy_auth("token")->view(), "Basic b3N0cmVsYW46dG9rZW4=");
  EXPECT_EQ(expected_proxy_auth(std::string(32, 'a') + std::string(32, 'b'))->view(),
            "Basic b3N0cmVsYW46YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJiYmJi"
            "Yg==");
  EXPECT_EQ(expected_proxy_auth("t")->view(), "Basic b3N0cmVsYW46dA==");
}

// Each test gets a fresh TempDir, and path() names the token file inside it, so one test's file is
// never seen by another.
class TokenFile : public ::testing::Test {
 protected:
  fs::path path() const { return dir_ / "proxy-auth"; }
  test::TempDir dir_;
};

TEST_F(TokenFile, IsCreatedOwnerOnlyFromThirtyTwoRandomBytes) {
  // The fixed source writes 0xf0 + i into byte i, cut to eight bits. Bytes 0 to 15 become f0 to
  // ff, and bytes 16 to 31 wrap to 00 to 0f. That is why the expected token is this 64-character
  // lowercase hex run.
  ScopedRandomSource fixed([](std::span<std::uint8_t> out) -> RandomResult {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xf0 + i);
    return {};
  });
  auto token = load_or_create_token(path());
  ASSERT_TRUE(token) << token.error().display();
  const std::string expected = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d0e0f";
  EXPECT_EQ(token->view(), expected);
  // The returned token and the stored one are the same text, and the file is left readable and
  // writable by its owner alone.
  EXPECT_EQ(test::read_file(path()), expected);
  EXPECT_EQ(test::file_mode(path()), 0600u);
}

TEST_F(TokenFile, AFailingRandomSourceIsReported) {
  // A failing source makes the load fail with OL-5003, which carries the source's own message. No
  // file is left behind.
  ScopedRandomSource broken([](std::span<std::uint8_t>) -> RandomResult { return RandomError{"no entropy"}; });
  auto token = load_or_create_token(path());
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().display(), "OL-5003: csprng: no entropy");
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(TokenFile, AWrittenTokenIsTrimmed) {
  test::write_file(path(), "\xe2\x80\x83  secret value\r\n", 0600);  // an em space first
  auto token = load_or_create_token(path());
  ASSERT_TRUE(token) << token.error().display();
  // The em space, the two spaces and the CR LF are all trimmed, while the space inside the value
  // stays.
  EXPECT_EQ(token->view(), "secret value");
}

TEST_F(TokenFile, RefusesWhatItCannotUse) {
  const std::string p = path().string();
  // White space alone counts as empty, and the message names the path and says how to recover.
  test::write_file(path(), " \n\t", 0600);
  EXPECT_EQ(load_or_create_token(path()).error().display(), "OL-5009: " + p + " is empty; delete it to regenerate");

  // A file others can read (0604) is refused with the same code; chmod sets that mode directly
  // after the write.
  test::write_file(path(), "x", 0604);
  ::chmod(path().c_str(), 0604);
  EXPECT_EQ(load_or_create_token(path()).error().code, "OL-5009");

  ::chmod(path().c_str(), 0600);
  // 0xc3 opens a two-byte sequence that the file ends inside, so the error reports an incomplete
  // sequence starting at index 2.
  test::write_file(path(), "ab\xc3", 0600);
  EXPECT_EQ(load_or_create_token(path()).error().display(),
            "OL-5009: " + p + " not UTF-8: incomplete utf-8 byte sequence from index 2");
}

TEST_F(TokenFile, SymbolicLinksAreNotFollowed) {
  // A link to a real owner-only file is still refused with OL-5008, so reading does not go through
  // links.
  test::write_file(dir_ / "elsewhere", "token", 0600);
  fs::create_symlink(dir_ / "elsewhere", path());
  EXPECT_EQ(load_or_create_token(path()).error().code, "OL-5008");

  fs::remove(path());
  fs::create_symlink(dir_ / "missing", path());  // dangling: counts as absent, and the create refuses the link
  EXPECT_EQ(load_or_create_token(path()).error().code, "OL-5007");
  // The create did not follow the dangling link either, since nothing appeared at its target.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

class OptIn : public ::testing::Test {
 protected:
  // Leaves the directory unwritable by group and others; the next test shows that a group-writable
  // directory (0775) makes the opt-in be ignored.
  OptIn() { ::chmod(dir_.path().c_str(), 0755); }
  fs::path file() const { return dir_ / "proxy-allow-private"; }
  test::TempDir dir_;
};

// Absence reads as false; an empty file counts, whether it is owner read-write or owner read-only.
TEST_F(OptIn, AnOwnerOnlyEmptyFileCounts) {
  EXPECT_FALSE(read_private_opt_in(dir_.path()));
  test::write_file(file(), "", 0600);
  EXPECT_TRUE(read_private_opt_in(dir_.path()));
  ::chmod(file().c_str(), 0400);
  EXPECT_TRUE(read_private_opt_in(dir_.path()));
}

// Each of three conditions alone turns the opt-in off: a group-readable file (0640), a
// group-writable directory (0775), or a directory in place of the file. Modes are restored between
// steps so that each step fails for its own reason.
TEST_F(OptIn, IsIgnoredWhenOthersCouldHaveWrittenIt) {
  test::write_file(file(), "", 0600);
  ::chmod(file().c_str(), 0640);
  EXPECT_FALSE(read_private_opt_in(dir_.path()));
  ::chmod(file().c_str(), 0600);
  ::chmod(dir_.path().c_str(), 0775);
  EXPECT_FALSE(read_private_opt_in(dir_.path()));
  ::chmod(dir_.path().c_str(), 0755);
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(read_private_opt_in(dir_.path()));
}

struct LoopbackCase {
  const char* host;
  bool loopback;
};
// Accepted: any full dotted 127.x.y.z, ::1 in short, full or zero-padded form, and lowercase
// localhost. Refused: other cases of localhost, unspecified addresses, brackets, the IPv4-mapped
// form, short or zero-led IPv4, surrounding space, a trailing dot and the empty string.
constexpr LoopbackCase kLoopbackCases[] = {
    {"127.0.0.1", true},   {"::1", true},           {"localhost", true},         {"127.1.2.3", true},
    {"127.255.255.255", true}, {"0:0:0:0:0:0:0:1", true}, {"::0001", true},
    {"LOCALHOST", false},  {"Localhost", false},    {"0.0.0.0", false},          {"[::1]", false},
    {"::ffff:127.0.0.1", false}, {"127.1", false},   {"0127.0.0.1", false},       {"128.0.0.1", false},
    {"::", false},         {"", false},             {" 127.0.0.1", false},       {"localhost.", false},
};

class LoopbackRule : public ::testing::TestWithParam<LoopbackCase> {};
TEST_P(LoopbackRule, LooksAtTheTextOnly) { EXPECT_EQ(is_loopback_host(GetParam().host), GetParam().loopback); }
// One test is generated per row of kLoopbackCases, so a failure names its host.
INSTANTIATE_TEST_SUITE_P(Hosts, LoopbackRule, ::testing::ValuesIn(kLoopbackCases));

// Builds a Config holding only the four gate fields, each wrapped in ZeroizingString; the replica
// fields default to empty.
Config config_with(std::string vault_url, std::string pub, std::string replica_url = "", std::string replica_pub = "") {
  Config c;
  c.vault_url = ZeroizingString(vault_url);
  c.vault_gate_pub = ZeroizingString(pub);
  c.replica_url = ZeroizingString(replica_url);
  c.replica_gate_pub = ZeroizingString(replica_pub);
  return c;
}

TEST(GateSettings, GateUrlsLoseTheirTrailingSlashes) {
  AgentKeys keys;
  keys.vault_id = 0x0142a1b2c3d4e5f6;
  keys.agent_id[0] = 7;
  keys.l2[15] = 9;
  // Mixed-case hex with a leading space and a trailing newline must be trimmed and parsed
  // case-insensitively. Byte 10 is the pair at characters 20 and 21, "AA", hence 0xaa.
  const std::string pub = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  // All three trailing slashes are dropped before "/gate" is appended. The replica key is 64 'e'
  // characters, so every byte is 0xee.
  auto s = gate_client_settings(config_with("https://vault.test///", " " + pub + "\n", "https://replica.test/",
                                            std::string(64, 'e')),
                                keys);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->gate_url, "https://vault.test/gate");
  EXPECT_EQ(s->replica_gate_url, "https://replica.test/gate");
  EXPECT_EQ(s->vault_gate_pub[0], 0x00);
  EXPECT_EQ(s->vault_gate_pub[10], 0xaa);
  EXPECT_EQ(s->vault_gate_pub[31], 0xff);
  ASSERT_TRUE(s->replica_gate_pub);
  EXPECT_EQ((*s->replica_gate_pub)[0], 0xee);
  // The identifiers come from the AgentKeys, not from the Config, and pass through unchanged.
  EXPECT_EQ(s->vault_id, 0x0142a1b2c3d4e5f6u);
  EXPECT_EQ(s->agent_id[0], 7);
  EXPECT_EQ(s->l2[15], 9);
}

// A blank replica key drops the replica, URL included. A blank replica URL also means no replica,
// and its non-hex key is then never parsed, so the settings still succeed.
TEST(GateSettings, AReplicaNeedsBothItsUrlAndItsKey) {
  const std::string pub(64, 'a');
  AgentKeys keys;
  auto no_key = gate_client_settings(config_with("https://v", pub, "https://r", " "), keys);
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->replica_gate_url);
  EXPECT_FALSE(no_key->replica_gate_pub);
  auto no_url = gate_client_settings(config_with("https://v", pub, "\t", "not hex at all"), keys);
  ASSERT_TRUE(no_url);
  EXPECT_FALSE(no_url->replica_gate_url);
}

}  // namespace
}  // namespace ostrelan
