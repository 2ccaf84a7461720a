/*
 * Checks, repairs, trims and splits UTF-8 text. A private scanner gives the length of the
 * well-formed sequence at an index. It follows the byte ranges that rule out overlong forms,
 * surrogates and values above U+10FFFF, and a second helper decodes a sequence the scanner
 * accepted. Validation reports the first bad position, lossy conversion substitutes U+FFFD, and
 * the white-space helpers test decoded code points against a fixed white-space set.
 */
#include "platform/text.h"

namespace ostrelan {
namespace {

// Length of the well-formed sequence at s[i]; 0 when it is not one, with
// `bad_len` set to the length of the maximal invalid prefix (0: cut short).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  // Only C2 to F4 can lead a sequence; any other non-ASCII byte is invalid on its own, with
  // bad_len 1.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    // E0 needs A0 or more next, which rules out overlong forms; ED allows at most 9F, which rules
    // out surrogates.
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    // F0 needs 90 or more (overlong forms), and F4 allows at most 8F, which keeps code points at
    // or below U+10FFFF.
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    // When the input ends inside a sequence whose bytes so far were valid, bad_len 0 marks it
    // incomplete rather than invalid.
    if (i + k >= s.size()) {
      bad_len = 0;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Only the second byte has the narrowed range; for example, E0 80 fails at k=1 with bad_len 1.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) {
      bad_len = k;
      return 0;
    }
  }
  return n;
}

char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return b0;
  // 0x7f >> n keeps the lead byte's payload bits: 5, 4 or 3 for n=2, 3, 4. For example, C3 A9
  // gives (0x03<<6)|0x29 = U+00E9.
  char32_t c = b0 & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return c;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    // valid_up_to is where the first bad sequence starts, and error_len is its invalid length, or
    // 0 when it is cut short.
    if (n == 0) return Utf8Error{i, bad};
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !find_utf8_error(bytes); }

std::string utf8_error_text(const Utf8Error& e) {
  if (e.error_len == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(e.error_len) + " bytes from index " +
         std::to_string(e.valid_up_to);
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // one replacement per maximal invalid prefix
      // A cut-short tail becomes one replacement and ends the loop.
      i += bad == 0 ? bytes.size() - i : bad;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(s, 0, bad);
    if (n == 0 || !is_unicode_white_space(decode(s, 0, n))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    std::size_t bad = 0;
    const std::size_t n = sequence_at(s, start, bad);
    // The sequence found must reach exactly the end; otherwise the tail is invalid and trimming
    // stops there.
    if (n != s.size() - start || !is_unicode_white_space(decode(s, start, n))) break;
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 0;
    std::size_t n = sequence_at(s, i, bad);
    const bool space = n != 0 && is_unicode_white_space(decode(s, i, n));
    // Invalid bytes count as word content and are skipped as one unit: the maximal invalid prefix,
    // or the rest when cut short.
    if (n == 0) n = bad == 0 ? s.size() - i : bad;
    if (space && in_word) words.push_back(s.substr(start, i - start));
    if (!space && !in_word) start = i;
    in_word = !space;
    i += n;
  }
  if (in_word) words.push_back(s.substr(start));
  return words;
}

}  // namespace ostrelan
