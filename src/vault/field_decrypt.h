// Opening a tier-2 field value: strict standard base64 of an AES-256-GCM
// envelope sealed under a key derived from l2 and the field's label.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

class BlockingPool;

inline constexpr std::string_view kDecryptCode = "OL-5036";
inline constexpr std::string_view kFieldKeyInfoPrefix = "ostrelan-field-";

// Everything one decryption needs; l2 is wiped when the job is released,
// whether it ran or not.
struct DecryptJob {
  std::string label;
  std::string ciphertext;
  SecretArray<16> l2;
};

// Blocking. The plaintext, or OL-5036 "decrypt <label>: <catalogue error, debug form>"
// (OL-0002 base64, OL-0010 short, OL-0003 tag, OL-0005 cipher, OL-0006 not UTF-8).
ProxyResult<ZeroizingString> decrypt_field_task(DecryptJob job);

// Copies the texts and l2 into a job and awaits decrypt_field_task on `pool`.
// A job the pool dropped unrun (or a caller that gave up) is OL-5036 "decrypt task: ...".
boost::asio::awaitable<ProxyResult<ZeroizingString>> decrypt_field(BlockingPool& pool, std::string_view label,
                                                                   std::string_view ciphertext,
                                                                   std::span<const std::uint8_t, 16> l2);

}  // namespace ostrelan
