#include "errors/debug_format.h"

#include <cstdint>
#include <cstdio>

namespace ostrelan {
namespace {

struct Range {
  char32_t lo, hi;
};

// Combining marks and other extenders: printed escaped so they cannot attach to the quote.
constexpr Range kExtend[] = {
    {0x0300, 0x036f}, {0x0483, 0x0489}, {0x0591, 0x05bd}, {0x05bf, 0x05bf}, {0x05c1, 0x05c2},
    {0x05c4, 0x05c5}, {0x05c7, 0x05c7}, {0x0610, 0x061a}, {0x064b, 0x065f}, {0x0670, 0x0670},
    {0x06d6, 0x06dc}, {0x06df, 0x06e4}, {0x06e7, 0x06e8}, {0x06ea, 0x06ed}, {0x0711, 0x0711},
    {0x0730, 0x074a}, {0x07a6, 0x07b0}, {0x07eb, 0x07f3}, {0x0816, 0x082d}, {0x0859, 0x085b},
    {0x0898, 0x089f}, {0x08ca, 0x08e1}, {0x08e3, 0x0902}, {0x093a, 0x093a}, {0x093c, 0x093c},
    {0x0941, 0x0948}, {0x094d, 0x094d}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0981},
    {0x09bc, 0x09bc}, {0x09c1, 0x09c4}, {0x09cd, 0x09cd}, {0x0e31, 0x0e31}, {0x0e34, 0x0e3a},
    {0x0e47, 0x0e4e}, {0x0eb1, 0x0eb1}, {0x0eb4, 0x0ebc}, {0x0ec8, 0x0ece}, {0x0f18, 0x0f19},
    {0x0f35, 0x0f35}, {0x0f37, 0x0f37}, {0x0f39, 0x0f39}, {0x0f71, 0x0f7e}, {0x0f80, 0x0f84},
    {0x1ab0, 0x1aff}, {0x1dc0, 0x1dff}, {0x200c, 0x200c}, {0x20d0, 0x20f0}, {0x2cef, 0x2cf1},
    {0x2de0, 0x2dff}, {0x302a, 0x302f}, {0x3099, 0x309a}, {0xa66f, 0xa672}, {0xa674, 0xa67d},
    {0xa69e, 0xa69f}, {0xa6f0, 0xa6f1}, {0xfb1e, 0xfb1e}, {0xfe00, 0xfe0f}, {0xfe20, 0xfe2f},
    {0xff9e, 0xff9f}, {0x1f3fb, 0x1f3ff}, {0xe0020, 0xe007f}, {0xe0100, 0xe01ef},
};

// Characters that are not printable: controls, separators other than the
// blank, format characters, private use and noncharacters.
constexpr Range kUnprintable[] = {
    {0x0000, 0x001f}, {0x007f, 0x00a0}, {0x00ad, 0x00ad}, {0x0600, 0x0605}, {0x061c, 0x061c},
    {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x0890, 0x0891}, {0x08e2, 0x08e2}, {0x1680, 0x1680},
    {0x180e, 0x180e}, {0x2000, 0x200f}, {0x2028, 0x202f}, {0x205f, 0x2064}, {0x2066, 0x206f},
    {0x3000, 0x3000}, {0xd800, 0xf8ff}, {0xfdd0, 0xfdef}, {0xfeff, 0xfeff}, {0xfff0, 0xfffb},
    {0xfffe, 0xffff}, {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0000, 0xe001f}, {0xe0080, 0xe00ff}, {0xe01f0, 0x10ffff},
};

template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t cp) {
  for (const Range& r : table) {
    if (cp < r.lo) return false;  // tables are sorted
    if (cp <= r.hi) return true;
  }
  return false;
}

bool needs_unicode_escape(char32_t cp) {
  if ((cp & 0xfffe) == 0xfffe) return true;  // noncharacters at the end of every plane
  return in_table(kExtend, cp) || in_table(kUnprintable, cp);
}

// Decodes one UTF-8 sequence; invalid input yields U+FFFD and consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xc0) == 0x80 ? (b & 0x3f) : -1;
  };
  len = 1;
  if (b0 < 0x80) return b0;
  char32_t cp = 0;
  std::size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xe0) == 0xc0) {
    cp = b0 & 0x1f, n = 1, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    cp = b0 & 0x0f, n = 2, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    cp = b0 & 0x07, n = 3, min = 0x10000;
  } else {
    return 0xfffd;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const int c = cont(k);
    if (c < 0) return 0xfffd;
    cp = (cp << 6) | static_cast<char32_t>(c);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0xfffd;
  len = n + 1;
  return cp;
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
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
        } else if (cp == 0xfffd && len == 1 && static_cast<unsigned char>(text[i]) >= 0x80) {
          out += "\xef\xbf\xbd";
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
