#include "vault/wire_token.h"

#include <algorithm>
#include <array>
#include <string>

#include <boost/crc.hpp>

#include "core/base64.h"
#include "core/primitives.h"

namespace ostrelan {
namespace {

constexpr std::uint8_t kEnvelopeVersion = 0x02;
constexpr std::string_view kEnvelopeInfo = "olt-envelope";
constexpr std::string_view kPrefix = "olt_";
constexpr std::size_t kEnvelopeLength = 1 + 8 + kAeadNonceLen + 24 + kAeadTagLen;  // 61

std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

}  // namespace

CoreResult<ZeroizingString> mint_wire_token(std::uint64_t vault_id, std::span<const std::uint8_t, 8> l2_prefix,
                                            std::span<const std::uint8_t, 16> agent_id) {
  SecretArray<24> plaintext;
  std::copy(l2_prefix.begin(), l2_prefix.end(), plaintext.bytes.begin());
  std::copy(agent_id.begin(), agent_id.end(), plaintext.bytes.begin() + 8);

  // The same 8 bytes key the envelope and travel in it in clear.
  const std::array<std::uint8_t, 8> id_bytes = big_endian(vault_id);
  const SecretBytes key = hkdf_sha256(id_bytes, std::nullopt, as_bytes(kEnvelopeInfo), 16);

  auto sealed = aead_seal(key, plaintext.span());
  if (!sealed) return sealed.error();

  std::vector<std::uint8_t> envelope;
  envelope.reserve(sealed->size() + 9);
  envelope.push_back(kEnvelopeVersion);
  envelope.insert(envelope.end(), id_bytes.begin(), id_bytes.end());
  envelope.insert(envelope.end(), sealed->begin(), sealed->end());
  if (envelope.size() != kEnvelopeLength) return errors::OL_0005;

  std::string body(kPrefix);
  body += base64url_encode_nopad(envelope);

  // The check value covers the text, not the envelope bytes.
  boost::crc_32_type crc;
  crc.process_bytes(body.data(), body.size());
  const std::uint32_t check = crc.checksum();
  const std::array<std::uint8_t, 4> check_bytes{static_cast<std::uint8_t>(check >> 24),
                                                static_cast<std::uint8_t>(check >> 16),
                                                static_cast<std::uint8_t>(check >> 8), static_cast<std::uint8_t>(check)};

  ZeroizingString token;
  token.reserve(kWireTokenLength);
  token.append(body);
  token.push_back('.');
  token.append(base64url_encode_nopad(check_bytes));
  return token;
}

}  // namespace ostrelan
