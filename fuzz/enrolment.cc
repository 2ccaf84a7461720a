// Enrolment: the blob and key texts as the operator pastes them, and the blob
// JSON behind a valid AES-256-GCM seal under a fixed key, down to the Config
// that init would write.
#include <array>
#include <string>

#include "core/aes_gcm.h"
#include "core/base64.h"
#include "fuzz_support.h"
#include "main/enrolment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrelan;
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();

  if (mode % 2 == 0) {
    // Two pasted lines: the blob, then the key.
    const std::string_view blob = in.part("\n");
    const std::string_view key = in.rest();
    const auto opened = open_enrollment_blob(blob, key);
    if (!opened) FUZZ_CHECK(!blob_refusal_detail(opened.error().code).empty());
    (void)vault_base_url(blob);
    return 0;
  }

  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  const std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string_view plaintext = in.rest();
  const std::span<const std::uint8_t> pt(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  std::vector<std::uint8_t> envelope(nonce.begin(), nonce.end());
  envelope.resize(nonce.size() + pt.size() + 16);
  FUZZ_CHECK(aes_gcm_seal(key, nonce, {}, pt, std::span(envelope).subspan(nonce.size())).has_value());

  const auto opened = open_enrollment_blob(base64url_encode_nopad(envelope), " " + base64url_encode_nopad(key) + "\n");
  if (!opened) {
    FUZZ_CHECK(!blob_refusal_detail(opened.error().code).empty());
    return 0;
  }
  FUZZ_CHECK(opened->pop_pub.size() == 64);
  FUZZ_CHECK(opened->vault_id != 0);
  const auto config = config_from_blob(*opened);
  if (config) FUZZ_CHECK(config->vault_url.view().starts_with("https://"));
  return 0;
}
