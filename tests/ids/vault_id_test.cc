/*
 * Tests the parsing of 16 lowercase hex digits into a 64-bit id, the text form that reverses it,
 * and the name given to each refusal kind. A valid id has the top bit clear, a non-zero top byte
 * and non-zero lower 56 bits. When several checks fail, the first one reported decides the kind.
 */
#include "ids/vault_id.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrelan {
namespace {

TEST(VaultId, ParsesTheCanonicalForm) {
  auto id = parse_vault_id("0123456789abcdef");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 0x0123456789abcdefULL);
  // The top byte and the lower 56 bits are checked separately because a refusal kind exists for
  // each being zero.
  EXPECT_EQ(*id >> 56, 0x01u);
  EXPECT_EQ(*id & 0x00ffffffffffffffULL, 0x23456789abcdefULL);

  // 0x7f is the largest top byte with the top bit clear.
  auto largest = parse_vault_id("7fffffffffffffff");
  ASSERT_TRUE(largest);
  EXPECT_EQ(*largest, 0x7fffffffffffffffULL);
}

TEST(VaultId, TextFormIsSixteenLowerCaseDigitsAndRoundTrips) {
  // The text is always zero-padded to 16 digits, as the leading "0" in each case shows.
  EXPECT_EQ(vault_id_text(0x0100000000000001ULL), "0100000000000001");
  EXPECT_EQ(vault_id_text(0x7fffffffffffffffULL), "7fffffffffffffff");
  EXPECT_EQ(vault_id_text(0x0a0b0c0d0e0f1011ULL), "0a0b0c0d0e0f1011");
  for (const std::uint64_t v : {0x0100000000000001ULL, 0x0123456789abcdefULL, 0x7f00000000000001ULL,
                                0x42deadbeefcafe77ULL}) {
    // Each value must parse back from its own text unchanged.
    auto back = parse_vault_id(vault_id_text(v));
    ASSERT_TRUE(back) << v;
    EXPECT_EQ(*back, v);
  }
}

struct Refusal {
  std::string text;
  VaultIdError kind;
};

class VaultIdRefusal : public testing::TestWithParam<Refusal> {};

// Each row expects exactly one kind. The error's name is printed so a mismatch shows what was
// given.
TEST_P(VaultIdRefusal, FirstFailingCheckNamesTheKind) {
  auto r = parse_vault_id(GetParam().text);
  ASSERT_FALSE(r) << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().kind) << GetParam().text << " gave " << vault_id_error_name(r.error());
}

// Length is checked in bytes before anything else, and a hex prefix is named whatever follows it.
// Vertical tab is not in the white-space set. A value of all zeros reports zero, not issuer_zero.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VaultIdRefusal,
    testing::Values(
        Refusal{"", VaultIdError::wrong_length}, Refusal{"0123456789abcde", VaultIdError::wrong_length},
        Refusal{"0123456789abcdef ", VaultIdError::wrong_length},
        Refusal{"0123456789abcdef0", VaultIdError::wrong_length},
        // 16 characters, 17 bytes: length is counted in bytes
        Refusal{"0123456789abcde\xc3\xa9", VaultIdError::wrong_length},
        Refusal{"0x23456789abcdef", VaultIdError::hex_prefix}, Refusal{"0X23456789abcdef", VaultIdError::hex_prefix},
        Refusal{"0x23456789ABCDE ", VaultIdError::hex_prefix},  // whatever follows
        Refusal{"0123456789ABCDEF", VaultIdError::uppercase}, Refusal{"0123456789abcdeF", VaultIdError::uppercase},
        Refusal{"-123456789abcdef", VaultIdError::sign}, Refusal{"+123456789abcdef", VaultIdError::sign},
        Refusal{" 123456789abcdef", VaultIdError::whitespace},
        Refusal{"01234567 9ABCDEF", VaultIdError::whitespace},  // the first bad byte decides
        Refusal{"0123456789abcde\t", VaultIdError::whitespace},
        Refusal{"0123456789abcde\n", VaultIdError::whitespace},
        Refusal{"0123456789abcde\f", VaultIdError::whitespace},
        Refusal{"0123456789abcde\r", VaultIdError::whitespace},
        Refusal{"0123456789abcde\v", VaultIdError::invalid_char},  // not in the white-space set
        Refusal{"0123456789abcdeg", VaultIdError::invalid_char},
        Refusal{"1x23456789abcdef", VaultIdError::invalid_char},
        Refusal{"0123456789abcd\xc3\xa9", VaultIdError::invalid_char},  // 16 bytes with a multi-byte char
        Refusal{std::string("0123456789abcde\0", 16), VaultIdError::invalid_char},
        Refusal{"0000000000000000", VaultIdError::zero},  // zero before issuer_zero
        Refusal{"8000000000000000", VaultIdError::top_bit_set},
        Refusal{"ffffffffffffffff", VaultIdError::top_bit_set},
        Refusal{"00ffffffffffffff", VaultIdError::issuer_zero},
        Refusal{"0000000000000001", VaultIdError::issuer_zero},
        Refusal{"0100000000000000", VaultIdError::random_part_zero},
        Refusal{"7f00000000000000", VaultIdError::random_part_zero}));

TEST(VaultIdErrorName, EveryKindHasItsLowerCaseName) {
  const std::pair<VaultIdError, const char*> names[] = {
      {VaultIdError::wrong_length, "wrong_length"}, {VaultIdError::hex_prefix, "hex_prefix"},
      {VaultIdError::uppercase, "uppercase"},       {VaultIdError::sign, "sign"},
      {VaultIdError::whitespace, "whitespace"},     {VaultIdError::invalid_char, "invalid_char"},
      {VaultIdError::zero, "zero"},                 {VaultIdError::top_bit_set, "top_bit_set"},
      {VaultIdError::issuer_zero, "issuer_zero"},   {VaultIdError::random_part_zero, "random_part_zero"},
  };
  // Every one of the ten kinds must map to its own lowercase name.
  for (const auto& [kind, name] : names) EXPECT_EQ(vault_id_error_name(kind), name);
}

}  // namespace
}  // namespace ostrelan
