// Vault identifiers: 64-bit values with a non-zero 7-bit issuer byte on top and
// a non-zero 56-bit random part; one text form, 16 lower-case hex digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

namespace ostrelan {

enum class VaultIdError : std::uint8_t {
  wrong_length = 0,
  hex_prefix = 1,
  uppercase = 2,
  sign = 3,
  whitespace = 4,
  invalid_char = 5,
  zero = 6,
  top_bit_set = 7,
  issuer_zero = 8,
  random_part_zero = 9,
};

// The kind's lower-case name, as messages print it ("wrong_length", ...).
std::string_view vault_id_error_name(VaultIdError e);
[[noreturn]] void throw_exception_from_error(VaultIdError e, const boost::source_location& loc);

// Strict: the bytes as given, no trimming; the first failing check decides.
boost::system::result<std::uint64_t, VaultIdError> parse_vault_id(std::string_view text);

// 16 lower-case hex digits, most significant first.
std::string vault_id_text(std::uint64_t id);

}  // namespace ostrelan
