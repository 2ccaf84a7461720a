#include "platform/display_escape.h"

#include "platform/text.h"

namespace ostrelan {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool is_invisible_or_bidi(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
         cp == 0xfeff;
}

void append_byte_escape(std::string& out, unsigned value) {
  out += "\\x";
  out.push_back(kHex[(value >> 4) & 0xf]);
  out.push_back(kHex[value & 0xf]);
}

}  // namespace

std::string escape_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = decode_utf8_at(text, i);
    if (!ch) {
      // A byte that starts no well-formed sequence: the bytes after it are
      // looked at afresh, so each byte of a bad sequence gets its own escape
      // and a raw C1 byte (0x9b is CSI on 8-bit terminals) never passes.
      append_byte_escape(out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const char32_t cp = ch->code_point;
    if (cp < 0x20 || cp == 0x7f) {
      append_byte_escape(out, static_cast<unsigned>(cp));
    } else if (is_invisible_or_bidi(cp)) {
      out += "\\u{";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(cp >> shift) & 0xf]);
      out += "}";
    } else {
      out.append(text.substr(i, ch->length));
    }
    i += ch->length;
  }
  return out;
}

}  // namespace ostrelan
