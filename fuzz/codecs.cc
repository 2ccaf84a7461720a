// The strict Base64 decoders and the vault identifier parser. Strict decoding
// means one text per byte string: whatever decodes encodes back to the same
// text. The identifier parser is checked against a model of its rules.
#include <optional>

#include "core/base64.h"
#include "fuzz_support.h"
#include "ids/vault_id.h"

namespace {

// 16 lower-case hex digits, non-zero issuer byte (top bit clear) and non-zero
// random part.
std::optional<std::uint64_t> model_vault_id(std::string_view text) {
  if (text.size() != 16) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
    v = (v << 4) | d;
  }
  if ((v >> 63) != 0 || (v >> 56) == 0 || (v & 0x00ffffffffffffffULL) == 0) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrelan;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto std_decoded = base64_decode_strict(text)) {
    FUZZ_CHECK(base64_encode(*std_decoded) == text);
  } else {
    FUZZ_CHECK(!std_decoded.error().message.empty());
  }
  if (const auto url_decoded = base64url_decode_nopad(text)) {
    FUZZ_CHECK(base64url_encode_nopad(*url_decoded) == text);
  }
  // And every byte string survives the trip the other way.
  const std::span<const std::uint8_t> bytes(data, size);
  const auto back = base64_decode_strict(base64_encode(bytes));
  FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
  const auto url_back = base64url_decode_nopad(base64url_encode_nopad(bytes));
  FUZZ_CHECK(url_back && std::equal(url_back->begin(), url_back->end(), bytes.begin(), bytes.end()));

  const auto id = parse_vault_id(text);
  const auto model = model_vault_id(text);
  FUZZ_CHECK(id.has_value() == model.has_value());
  if (id) {
    FUZZ_CHECK(*id == *model);
    FUZZ_CHECK(vault_id_text(*id) == text);
  } else {
    FUZZ_CHECK(!vault_id_error_name(id.error()).empty());
  }
  return 0;
}
