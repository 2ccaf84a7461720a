/*
 * Converts DER to PEM text and reads PEM sections back. pem_encode and pem_encode_secret share
 * encode_into, which computes the exact output size first and writes in place, breaking the body
 * into 64-character lines. PemReader::next scans its remaining text for a BEGIN line and gathers
 * the Base64 body up to the matching END line. Header lines with a colon before the body are
 * passed over, and decode_body decodes the body strictly. Each call consumes text, so repeated
 * calls walk through successive sections until an empty optional.
 */
#include "ca/pem.h"

#include <cstdio>
#include <cstdlib>

namespace ostrelan {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineLength = 64;

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Sized once and filled in place: the text may be key material, and a
// growing buffer would leave copies of it behind in freed memory.
template <class Out>
void encode_into(Out& out, std::string_view label, std::span<const std::uint8_t> der) {
  constexpr std::string_view begin = "-----BEGIN ", end = "-----END ", dashes = "-----\n";
  // Every started group of three bytes yields four characters; e.g. 100 bytes give 136 characters
  // on 3 lines (64, 64 and 8).
  const std::size_t chars = (der.size() + 2) / 3 * 4;
  const std::size_t lines = (chars + kLineLength - 1) / kLineLength;
  // The two marker lines, the body, and one newline per body line; for 100 DER bytes labelled
  // CERTIFICATE that is 11 + 9 + 2 × (11 + 6) + 136 + 3 = 193.
  out.resize(begin.size() + end.size() + 2 * (label.size() + dashes.size()) + chars + lines);
  char* p = out.data();
  auto put_text = [&p](std::string_view s) {
    for (const char c : s) *p++ = c;
  };

  put_text(begin);
  put_text(label);
  put_text(dashes);
  std::size_t column = 0;
  auto put = [&](char c) {
    *p++ = c;
    if (++column == kLineLength) {
      *p++ = '\n';
      column = 0;
    }
  };
  std::size_t i = 0;
  for (; i + 3 <= der.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{der[i]} << 16) | (std::uint32_t{der[i + 1]} << 8) | der[i + 2];
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  if (const std::size_t left = der.size() - i; left != 0) {
    // One or two leftover bytes fill the top of a 24-bit group: one byte gives two symbols and
    // "==", two bytes give three symbols and "=".
    const std::uint32_t v = (std::uint32_t{der[i]} << 16) | (left == 2 ? std::uint32_t{der[i + 1]} << 8 : 0);
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    put('=');
  }
  // A full last line already ended with put's newline, so only a partial one needs its own; this
  // keeps the count equal to `lines`, and empty DER gets none.
  if (column != 0) *p++ = '\n';
  put_text(end);
  put_text(label);
  put_text(dashes);
}

// Strict standard Base64: padded to a multiple of four, "=" only at the end,
// unused bits of the last symbol zero.
PemResult<SecretBytes> decode_body(std::string_view text) {
  // The text reaching here has had all spaces and tabs removed by the caller.
  if (text.size() % 4 != 0) {
    return PemError{"invalid base64: length " + std::to_string(text.size()) + " is not a multiple of 4"};
  }
  std::size_t pad = 0;
  // Only the last one or two characters count as padding; an "=" anywhere else fails as an invalid
  // symbol in the loop.
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;

  SecretBytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  // Each symbol adds 6 bits to the accumulator, and every fourth one completes three bytes.
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    const int v = symbol_value(text[i]);
    if (v < 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(text[i]));
      return PemError{"invalid base64: symbol " + std::string(hex) + " at offset " + std::to_string(i)};
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // After the loop acc holds the padded group. With "==", two symbols give 12 bits: a byte plus 4
  // bits that must be zero. With "=", three give 18 bits: two bytes plus 2 zero bits. E.g. "QQ=="
  // decodes to 0x41.
  const std::size_t last = text.size() - pad - 1;
  if (pad == 2) {
    if ((acc & 0xf) != 0) return PemError{"invalid base64: non-zero unused bits at offset " + std::to_string(last)};
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (pad == 1) {
    if ((acc & 0x3) != 0) return PemError{"invalid base64: non-zero unused bits at offset " + std::to_string(last)};
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  acc = 0;
  return out;
}

// The next line without its LF (and CR), advancing `rest`.
std::string_view take_line(std::string_view& rest) {
  // Text without a final LF yields its last line and leaves `rest` empty.
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_trailing_blanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

}  // namespace

// boost::system::result calls this when value() is taken from a result holding a PemError; the
// message is printed and the process aborts.
void throw_exception_from_error(const PemError& e, const boost::source_location&) {
  std::fprintf(stderr, "fatal: unchecked PEM error: %s\n", e.message.c_str());
  std::abort();
}

std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der) {
  std::string out;
  encode_into(out, label, der);
  return out;
}

ZeroizingString pem_encode_secret(std::string_view label, std::span<const std::uint8_t> der) {
  ZeroizingString out;
  encode_into(out, label, der);
  return out;
}

// Lines before a BEGIN line, and anything not shaped like one, are skipped; text with no further
// BEGIN line gives an empty optional rather than an error.
PemResult<std::optional<PemSection>> PemReader::next() {
  std::string label;
  bool found = false;
  while (!found && !rest_.empty()) {
    const std::string_view line = trim_trailing_blanks(take_line(rest_));
    // The length test makes "-----BEGIN -----" the shortest accepted line, giving an empty label.
    if (line.size() >= kBegin.size() + kDashes.size() && line.starts_with(kBegin) && line.ends_with(kDashes)) {
      label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      found = true;
    }
  }
  if (!found) return std::optional<PemSection>();

  // The END line must repeat the label; any other line that starts with five dashes ends the
  // section with an error.
  const std::string end_line = std::string(kEnd) + label + std::string(kDashes);
  ZeroizingString body;  // the Base64 text of a key is as secret as the key
  bool in_headers = true;
  while (!rest_.empty()) {
    const std::string_view line = trim_trailing_blanks(take_line(rest_));
    if (line.starts_with(kDashes)) {
      if (line != end_line) {
        return PemError{"unexpected line \"" + std::string(line.substr(0, 80)) + "\" in " + label + " section"};
      }
      auto contents = decode_body(body.view());
      if (!contents) return contents.error();
      return std::optional<PemSection>(PemSection{std::move(label), std::move(*contents)});
    }
    // A line with a colon is skipped only before the first Base64 character; inside the body, the
    // colon is kept and decode_body rejects it.
    if (in_headers && line.find(':') != std::string_view::npos) continue;
    // Spaces and tabs inside a line are dropped too, so the body is every other character of its
    // lines joined together.
    for (const char c : line) {
      if (c != ' ' && c != '\t') {
        body.push_back(c);
        in_headers = false;
      }
    }
  }
  // The text ran out before the END line.
  return PemError{"missing \"" + end_line + "\""};
}

}  // namespace ostrelan
