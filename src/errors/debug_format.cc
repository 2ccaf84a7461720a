#include "errors/debug_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "platform/text.h"

namespace ostrelan {
namespace {

struct Range {
  char32_t lo, hi;
};

// Controls, format characters, private use, unassigned code points,
// separators other than the blank, and grapheme extenders (combining marks),
// which would otherwise attach to the character before them.
constexpr Range kEscaped[] = {
#include "errors/debug_escapes.inc"
};

bool needs_unicode_escape(char32_t cp) {
  const auto* after = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), cp,
                                       [](char32_t c, const Range& r) { return c < r.lo; });
  return after != std::begin(kEscaped) && cp <= std::prev(after)->hi;
}

// Decodes the sequence at s[i] of a text that is valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
  if (len == 1) return b0;
  char32_t cp = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return cp;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  // Each invalid sequence reads as U+FFFD, as everywhere else in the system.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = lossy_utf8(text);
    text = repaired;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t cp = next_code_point(text, i, len);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  append_debug_quoted(out, text);
  return out;
}

}  // namespace ostrelan
