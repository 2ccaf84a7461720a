// Strict Base64 codecs (RFC 4648). The system needs three: base64url without
// padding (keys, tokens), and standard base64 with canonical "=" padding and
// zero trailing bits (gate messages, field values, proxy authorisation).
// No white space is skipped anywhere; callers trim first where allowed.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/secure_memory.h"

namespace ostrelan {

struct Base64Error {
  std::string message;  // e.g. "invalid symbol 10 at offset 44"
};
[[noreturn]] void throw_exception_from_error(const Base64Error& e, const boost::source_location& loc);

// Decoded bytes are kept in a wiping buffer: they are often keys.
using Base64Result = boost::system::result<SecretBytes, Base64Error>;

std::string base64_encode(std::span<const std::uint8_t> data);          // standard alphabet, padded
std::string base64url_encode_nopad(std::span<const std::uint8_t> data);  // url alphabet, no "="

// Standard alphabet; "=" exactly where the encoder writes it; non-zero unused bits refused.
Base64Result base64_decode_strict(std::string_view text);
// URL alphabet, no "=" at all; length % 4 == 1 and non-zero unused bits refused.
Base64Result base64url_decode_nopad(std::string_view text);

}  // namespace ostrelan
