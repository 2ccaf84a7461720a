/*
 * These tests check minted wire tokens against references built here, not against the code under
 * test. The layout is "olt_", a base64url envelope, a dot at index 86, then a six-character check
 * over the first 86 characters. The check is a reference CRC-32 of those characters, its four
 * bytes taken big-endian and base64url-encoded without padding. A Python opener run as a separate
 * process must recover the vault id and plaintext and reject a changed character. A failing random
 * source must yield OL_0018.
 */
#include "vault/wire_token.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "core/base64.h"
#include "core/random.h"
#include "support/hex.h"
#include "support/process.h"

namespace ostrelan {
namespace {

using test::from_hex_array;
using test::to_hex;

constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const auto kL2Prefix = from_hex_array<8>("0102030405060708");
const auto kAgentId = from_hex_array<16>("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

// On failure it records a non-fatal expectation and returns an empty string, so the calling test
// keeps running.
std::string mint(std::uint64_t vault_id) {
  auto t = mint_wire_token(vault_id, kL2Prefix, kAgentId);
  EXPECT_TRUE(t) << (t ? "" : t.error().code);
  return t ? std::string(t->view()) : std::string();
}

// Bitwise CRC-32 (ISO-HDLC), written out here so the check is not the code
// under test, and pinned to the standard's check value below. The opener in
// Python checks every token it opens with zlib's CRC as well.
std::uint32_t reference_crc32(std::string_view text) {
  // Reflected polynomial with all-ones start and final XOR. `0u - (crc & 1u)` is all ones when the
  // low bit is set and zero otherwise, so the polynomial is XORed in only for a set bit.
  std::uint32_t crc = 0xffffffffu;
  for (const unsigned char c : text) {
    crc ^= c;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}

std::string check_text(std::string_view body) {
  const std::uint32_t crc = reference_crc32(body);
  const std::uint8_t bytes[] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
  return base64url_encode_nopad(bytes);
}

TEST(WireToken, ReferenceCrcHasTheStandardCheckValue) { EXPECT_EQ(reference_crc32("123456789"), 0xcbf43926u); }

// Four check bytes encode to six unpadded characters, so both assertions hold only when
// kWireTokenLength is 87 + 6 = 93.
TEST(WireToken, ShapeIsPrefixEnvelopeDotCheck) {
  const std::string token = mint(0x0123456789abcdefULL);
  ASSERT_EQ(token.size(), kWireTokenLength);
  EXPECT_EQ(token.substr(0, 4), "olt_");
  EXPECT_EQ(token.find('.'), 86u);
  EXPECT_EQ(token.rfind('.'), 86u);
  for (std::size_t i = 4; i < token.size(); ++i) {
    if (i == 86) continue;
    EXPECT_NE(kUrlAlphabet.find(token[i]), std::string_view::npos) << i << ": " << token[i];
  }
  EXPECT_EQ(token.substr(87), check_text(token.substr(0, 86)));
}

// Eight distinct strings in the set means no two mints repeated. The nine head bytes encode to
// exactly twelve characters with no partial group, so the prefix is fixed whatever bytes follow.
TEST(WireToken, FreshNonceEveryMintButTheSameVersionAndVaultIdPrefix) {
  const std::uint64_t id = 0x42deadbeefcafe77ULL;
  std::set<std::string> tokens;
  for (int i = 0; i < 8; ++i) tokens.insert(mint(id));
  EXPECT_EQ(tokens.size(), 8u);
  // Characters 4 to 15 encode exactly the version byte and the vault id.
  const std::uint8_t head[] = {0x02, 0x42, 0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe, 0x77};
  for (const auto& t : tokens) EXPECT_EQ(t.substr(0, 16), "olt_" + base64url_encode_nopad(head));
}

struct Opened {
  std::string vault_id;
  std::string plaintext;
};

// The opener prints two whitespace-separated words. If it prints fewer, the missing members stay
// empty and the caller's comparisons fail.
std::optional<Opened> open_in_python(const std::string& token, std::string* err) {
  const auto r = test::run_process(
      {test::kPython, std::string(OSTRELAN_TEST_SOURCE_DIR) + "/open_wire_token.py", token});
  *err = r.err;
  if (r.exit_code != 0) return std::nullopt;
  std::istringstream lines(r.out);
  Opened o;
  lines >> o.vault_id >> o.plaintext;
  return o;
}

TEST(WireToken, AnIndependentOpenerRecoversVaultIdAndPlaintext) {
  for (const std::uint64_t id : {0x0100000000000001ULL, 0x0123456789abcdefULL, 0x7fffffffffffffffULL}) {
    const std::string token = mint(id);
    std::string err;
    const auto opened = open_in_python(token, &err);
    ASSERT_TRUE(opened) << token << ": " << err;
    char expected_id[17];
    // Formats the id as 16 zero-padded lowercase hex digits, e.g. 0x0100000000000001 gives
    // "0100000000000001".
    std::snprintf(expected_id, sizeof expected_id, "%016llx", static_cast<unsigned long long>(id));
    EXPECT_EQ(opened->vault_id, expected_id);
    EXPECT_EQ(opened->plaintext, to_hex(kL2Prefix) + to_hex(kAgentId));
  }
}

TEST(WireToken, TheIndependentOpenerNoticesAChangedCharacter) {
  std::string token = mint(0x0123456789abcdefULL);
  // Index 40 lies inside the envelope and is swapped for another alphabet character, so only the
  // check value can catch it.
  token[40] = token[40] == 'A' ? 'B' : 'A';
  std::string err;
  EXPECT_FALSE(open_in_python(token, &err));
  EXPECT_NE(err.find("check value differs"), std::string::npos) << err;
}

TEST(WireToken, RandomSourceFailureIsOl0018) {
  // The scoped source makes every random read fail until it goes out of scope.
  ScopedRandomSource failing([](std::span<std::uint8_t>) -> RandomResult { return RandomError{"no entropy"}; });
  auto t = mint_wire_token(0x0123456789abcdefULL, kL2Prefix, kAgentId);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), errors::OL_0018);
}

}  // namespace
}  // namespace ostrelan
