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
    const Utf8Char ch = *decode_utf8_at(text, i);  // the text is valid UTF-8 here
    const char32_t cp = ch.code_point;
    const std::size_t len = ch.length;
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
