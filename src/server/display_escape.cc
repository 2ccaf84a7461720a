#include "server/display_escape.h"

#include <cstdio>

namespace ostrelan {
namespace {

bool is_invisible_or_bidi(char32_t cp) {
  // Covers zero-width and direction marks, embeddings and overrides, isolates, and the byte order
  // mark.
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0xfeff;
}

// The escapes only ever apply to one- to three-byte sequences; anything that is
// not one of those is copied byte for byte.
bool decode(std::string_view s, std::size_t i, char32_t& cp, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0, len = 1;
    return true;
  }
  // True when the byte at offset k exists and has the form 10xxxxxx.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80; };
  if ((b0 & 0xe0) == 0xc0 && cont(1)) {
    cp = (char32_t{b0} & 0x1f) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3f);
    len = 2;
    // Overlong forms are refused: C0 80 decodes to 0 and is then copied byte for byte instead of
    // escaped.
    return cp >= 0x80;
  }
  if ((b0 & 0xf0) == 0xe0 && cont(1) && cont(2)) {
    cp = (char32_t{b0} & 0x0f) << 12 | (char32_t{static_cast<unsigned char>(s[i + 1])} & 0x3f) << 6 |
         (static_cast<unsigned char>(s[i + 2]) & 0x3f);
    len = 3;
    return cp >= 0x800;
  }
  return false;
}

}  // namespace

std::string escape_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = 1;
    // Only the first byte is copied; the next one is examined afresh.
    if (!decode(text, i, cp, len)) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    char buf[16];
    if (cp < 0x20 || cp == 0x7f) {
      // A newline, 0x0a, becomes the four characters \x0a.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      out += buf;
    } else if (is_invisible_or_bidi(cp)) {
      std::snprintf(buf, sizeof buf, "\\u{%04x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace ostrelan
