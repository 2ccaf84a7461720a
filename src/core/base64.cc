/*
 * Encodes bytes to Base64 with either alphabet and decodes under one strict rule set. Encoding
 * packs each 3-byte group into four 6-bit symbols and writes a shorter last group, padded or not.
 * Decoding first validates every symbol and the spare bits of the last one, then streams 6-bit
 * values through a small accumulator. The padded decoder checks and strips the trailing "=" run
 * itself and hands only the symbols to the shared decoder.
 */
#include "core/base64.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace ostrelan {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

using DecodeTable = std::array<std::uint8_t, 256>;

// Maps each alphabet character to its index and every other byte to kInvalid; this is evaluated at
// compile time for both alphabets.
constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandard);
constexpr DecodeTable kUrlTable = make_table(kUrl);

std::string encode(std::span<const std::uint8_t> data, std::string_view alphabet, bool pad) {
  std::string out;
  const std::size_t full = data.size() / 3;
  const std::size_t rest = data.size() % 3;
  // The reservation is the exact output size: 5 bytes give one full group and a remainder of 2, so
  // 8 characters padded, or 4 + 3 = 7 unpadded.
  out.reserve(full * 4 + (rest == 0 ? 0 : (pad ? 4 : rest + 1)));
  std::size_t i = 0;
  for (std::size_t g = 0; g < full; ++g, i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Base64Error invalid_symbol(std::uint8_t byte, std::size_t offset) {
  return Base64Error{"invalid symbol " + std::to_string(byte) + " at offset " + std::to_string(offset)};
}

// Decodes symbols only (no "="). The unused low bits of the last symbol must
// be zero, so every text has exactly one accepted spelling.
Base64Result decode_symbols(std::string_view text, const DecodeTable& table) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (table[b] == kInvalid) return invalid_symbol(b, i);
  }
  // A single leftover symbol carries only 6 bits, less than a byte, so no encoder writes that
  // length.
  if (text.size() % 4 == 1) return Base64Error{"invalid length " + std::to_string(text.size())};
  const std::size_t rest = text.size() % 4;
  if (rest != 0) {
    const std::size_t last = text.size() - 1;
    const std::uint8_t v = table[static_cast<std::uint8_t>(text[last])];
    // Two trailing symbols give 12 bits, which is one byte plus 4 spare bits (mask 0x0f); three
    // give 18 bits, two bytes plus 2 spare bits (mask 0x03).
    const std::uint8_t unused_mask = rest == 2 ? 0x0f : 0x03;
    if ((v & unused_mask) != 0) {
      return Base64Error{"invalid last symbol " + std::to_string(static_cast<std::uint8_t>(text[last])) +
                         " at offset " + std::to_string(last)};
    }
  }

  SecretBytes out;
  out.reserve(text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    // Each symbol adds 6 bits. Once 8 or more are held, the top byte is emitted and only the low
    // leftover bits are kept, so the accumulator never exceeds 12 bits. The final spare bits,
    // already checked to be zero, are dropped.
    acc = (acc << 6) | table[static_cast<std::uint8_t>(c)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace

// boost::system::result calls this when value() is taken from an error result; the process stops
// instead of throwing.
void throw_exception_from_error(const Base64Error& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked base64 error: %s\n", e.message.c_str());
  std::abort();
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStandard, true); }

std::string base64url_encode_nopad(std::span<const std::uint8_t> data) { return encode(data, kUrl, false); }

Base64Result base64_decode_strict(std::string_view text) {
  // Padding: at most two "=", only at the very end, and only as many as the
  // encoder writes for the final group.
  const std::size_t first_pad = text.find('=');
  if (first_pad == std::string_view::npos) {
    // Without "=" only whole groups are canonical; bad symbols are reported first.
    if (text.size() % 4 != 0) {
      auto r = decode_symbols(text, kStandardTable);
      if (!r) return r;
      return Base64Error{"invalid padding"};
    }
    return decode_symbols(text, kStandardTable);
  }
  const std::string_view data = text.substr(0, first_pad);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(data[i]);
    if (kStandardTable[b] == kInvalid) return invalid_symbol(b, i);
  }
  for (std::size_t i = first_pad; i < text.size(); ++i) {
    if (text[i] != '=') return invalid_symbol('=', first_pad);  // a "=" inside the data
  }
  // At most two "=", completing the final group to four symbols.
  const std::size_t pad = text.size() - first_pad;
  // These two checks together force exact padding. When the total is a multiple of 4, one "="
  // leaves data of length 3 mod 4 and two leave 2 mod 4, the only shapes the encoder writes. A
  // four-character text with three "=" is refused.
  if (text.size() % 4 != 0 || pad > 2) return Base64Error{"invalid padding"};
  return decode_symbols(data, kStandardTable);
}

Base64Result base64url_decode_nopad(std::string_view text) { return decode_symbols(text, kUrlTable); }

}  // namespace ostrelan
