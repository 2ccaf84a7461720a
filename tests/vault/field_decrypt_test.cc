// Tier-2 field values: known answers sealed by Python's cryptography package
// (HKDF-SHA256 of l2 with info "ostrelan-field-" + label, AES-256-GCM,
// nonce 000102...0b), copied here as data.
#include "vault/field_decrypt.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.h"
#include "gate_helpers.h"
#include "support/hex.h"

namespace ostrelan {
namespace {

constexpr std::string_view kL2Hex = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

DecryptJob job(std::string label, std::string ciphertext) {
  const auto l2 = test::from_hex_array<16>(kL2Hex);
  return DecryptJob{std::move(label), std::move(ciphertext), SecretArray<16>(std::span<const std::uint8_t, 16>(l2))};
}

struct OpenCase {
  const char* name;
  std::string label;
  std::string ciphertext;
  std::string plaintext;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class FieldDecryptOpens : public ::testing::TestWithParam<OpenCase> {};

TEST_P(FieldDecryptOpens, YieldsThePlaintext) {
  const auto& c = GetParam();
  auto r = decrypt_field_task(job(c.label, c.ciphertext));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->view(), c.plaintext);
}

INSTANTIATE_TEST_SUITE_P(
    KnownAnswers, FieldDecryptOpens,
    ::testing::Values(OpenCase{"ascii_label", "api_key", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=", "hunter2"},
                      // The info is the prefix alone.
                      OpenCase{"empty_label", "", "AAECAwQFBgcICQoL4VIuTFcRLVcEB61+dv3yCtc=", "x"},
                      // The label enters the info as its UTF-8 bytes, unchanged.
                      OpenCase{"utf8_label", "cl\xc3\xa9", "AAECAwQFBgcICQoLTuTa6kItof6WD5/zUVO4keLp6epPbLGdqQ==",
                               "caf\xc3\xa9 \xe2\x98\x83"},
                      // 28 bytes: nonce and tag only, the empty text.
                      OpenCase{"nonce_and_tag_only", "api_key", "AAECAwQFBgcICQoLJ9bXykck56P3DxoDO0r2fg==", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  std::string label;
  std::string ciphertext;
  OstrelanError expected;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FieldDecryptFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(FieldDecryptFails, WithTheCatalogueErrorInTheDetail) {
  const auto& c = GetParam();
  auto r = decrypt_field_task(job(c.label, c.ciphertext));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5036");
  EXPECT_EQ(r.error().detail, "decrypt " + c.label + ": " + c.expected.debug());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, FieldDecryptFails,
    ::testing::Values(
        // The same value under another label: another key.
        FailCase{"other_label", "api-key", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=", errors::OL_0003},
        FailCase{"altered_value", "api_key", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrE=", errors::OL_0003},
        FailCase{"missing_padding", "api_key", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA", errors::OL_0002},
        FailCase{"inner_space", "api_key", "AAECAwQFBgcI CQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=", errors::OL_0002},
        FailCase{"inner_line_break", "api_key", "AAECAwQFBgcI\nCQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=", errors::OL_0002},
        FailCase{"trailing_line_break", "api_key", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=\n",
                 errors::OL_0002},
        FailCase{"url_alphabet", "api_key", "AAECAwQFBgcICQoL4VIuTFcRLVcEB61-dv3yCtc=", errors::OL_0002},
        // "...rqqrB=" leaves non-zero bits beyond the data.
        FailCase{"non_canonical_bits", "api_key", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrB=", errors::OL_0002},
        // 27 bytes: shorter than nonce and tag.
        FailCase{"too_short", "api_key", "AAECAwQFBgcICQoLJ9bXykck56P3DxoDO0r2", errors::OL_0010},
        // Bytes ff fe 00 61 sealed for "token": they open but are not text.
        FailCase{"not_utf8", "token", "AAECAwQFBgcICQoLqvTd0i95PL2uQHux8USA9wQItbE=", errors::OL_0006},
        // The label is carried verbatim; escaping is the printer's task.
        FailCase{"control_chars_in_label", "a\nb\x1b", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=",
                 errors::OL_0003}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldDecryptAsync, RunsOnTheBlockingPool) {
  Runtime rt(1);
  const auto l2 = test::from_hex_array<16>(kL2Hex);
  auto r = rt.block_on([&]() -> asio::awaitable<ProxyResult<ZeroizingString>> {
    co_return co_await decrypt_field(rt.blocking_pool(), "api_key", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=",
                                     std::span<const std::uint8_t, 16>(l2));
  }());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->view(), "hunter2");
}

TEST(FieldDecryptAsync, AJobDroppedUnrunIsADecryptTaskFailure) {
  Runtime rt(1);
  BlockingPool closed(1);
  closed.shutdown();
  const auto l2 = test::from_hex_array<16>(kL2Hex);
  auto r = rt.block_on([&]() -> asio::awaitable<ProxyResult<ZeroizingString>> {
    co_return co_await decrypt_field(closed, "api_key", "AAECAwQFBgcICQoLaxMaugKhvxuRmGGDbiwQQMCDrrlqqrA=",
                                     std::span<const std::uint8_t, 16>(l2));
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5036");
  EXPECT_TRUE(r.error().detail.starts_with("decrypt task: ")) << r.error().detail;
}

}  // namespace
}  // namespace ostrelan
