// Display escaping: whatever the bytes, the output is valid UTF-8 without any
// control character (C0, DEL or C1), and text that needs no escape is copied
// unchanged.
#include <string>

#include "fuzz_support.h"
#include "platform/display_escape.h"

namespace {

// A plain UTF-8 decoder, written apart from the one under test: shortest
// forms only, no surrogates, nothing above U+10FFFF. Calls `each` per code
// point; false when the text is not valid.
template <class Each>
bool decode(std::string_view s, Each&& each) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1, cp = b0;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
      len = 2, cp = b0 & 0x1f;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      len = 3, cp = b0 & 0x0f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      len = 4, cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    each(cp);
    i += len;
  }
  return true;
}

bool is_control(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f); }

bool is_format(char32_t cp) {
  return cp == 0x061c || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string out = ostrelan::escape_for_display(text);

  bool clean = true;
  FUZZ_CHECK(decode(out, [&](char32_t cp) { clean = clean && !is_control(cp) && !is_format(cp); }));
  FUZZ_CHECK(clean);

  bool plain = true;
  if (decode(text, [&](char32_t cp) { plain = plain && !is_control(cp) && !is_format(cp); }) && plain) {
    FUZZ_CHECK(out == text);
  }
  // Escaping only ever adds.
  FUZZ_CHECK(out.size() >= text.size());
  return 0;
}
