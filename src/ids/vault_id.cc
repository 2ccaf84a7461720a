/*
 * Parses and prints 64-bit vault identifiers in their one text form, 16 lower-case hex digits, and
 * names each way parsing can fail. parse_vault_id checks length and prefix first, then each
 * character in turn, and only then the bit layout of the whole value. vault_id_text gives back the
 * same text for any value the parser accepts. throw_exception_from_error is what
 * boost::system::result reaches when value() is taken from a failed result; here it prints the
 * error's name and aborts.
 */
#include "ids/vault_id.h"

#include <cstdio>
#include <cstdlib>

namespace ostrelan {

std::string_view vault_id_error_name(VaultIdError e) {
  switch (e) {
    case VaultIdError::wrong_length: return "wrong_length";
    case VaultIdError::hex_prefix: return "hex_prefix";
    case VaultIdError::uppercase: return "uppercase";
    case VaultIdError::sign: return "sign";
    case VaultIdError::whitespace: return "whitespace";
    case VaultIdError::invalid_char: return "invalid_char";
    case VaultIdError::zero: return "zero";
    case VaultIdError::top_bit_set: return "top_bit_set";
    case VaultIdError::issuer_zero: return "issuer_zero";
    case VaultIdError::random_part_zero: return "random_part_zero";
  }
  // Reached only by a value outside the enumerators, which is then named invalid_char.
  return "invalid_char";
}

void throw_exception_from_error(VaultIdError e, const boost::source_location&) {
  const std::string_view name = vault_id_error_name(e);
  std::fprintf(stderr, "fatal: unchecked vault id error: %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

boost::system::result<std::uint64_t, VaultIdError> parse_vault_id(std::string_view text) {
  if (text.size() != 16) return VaultIdError::wrong_length;
  // The length check above guarantees text[1] exists; "0x" is caught here so it reports hex_prefix
  // rather than invalid_char for the 'x'.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return VaultIdError::hex_prefix;

  std::uint64_t value = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      return VaultIdError::uppercase;
    } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
      return VaultIdError::whitespace;  // a vertical tab is not among them
    } else if (c == '+' || c == '-') {
      return VaultIdError::sign;
    } else {
      return VaultIdError::invalid_char;
    }
    // Sixteen digits of four bits fill exactly 64 bits, so no digit is shifted out:
    // "0100000000000001" gives 0x0100000000000001.
    value = (value << 4) | digit;
  }

  if (value == 0) return VaultIdError::zero;
  if ((value >> 63) != 0) return VaultIdError::top_bit_set;
  // Bit 63 is already known clear, so a passing issuer byte is 1 to 127.
  if ((value >> 56) == 0) return VaultIdError::issuer_zero;
  if ((value & 0x00ff'ffff'ffff'ffffULL) == 0) return VaultIdError::random_part_zero;
  return value;
}

std::string vault_id_text(std::uint64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the last digit back, so 0x1a becomes "000000000000001a".
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[id & 0xf];
    id >>= 4;
  }
  return out;
}

}  // namespace ostrelan
