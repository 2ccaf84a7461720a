// Chunked bodies whose framing has an exact size, for the bounds on a
// chunk-size line and a trailer section.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrelan::test {

// `data` in one chunk whose chunk-size line (the size in hex and an
// extension, without its CRLF) is `size` bytes long, then the last chunk.
inline std::string chunked_with_line(std::size_t size, std::string_view data = "hello") {
  char hex[20];
  const auto end = std::to_chars(hex, hex + sizeof hex, data.size(), 16).ptr;
  std::string line(hex, end);
  line += ";e=";
  line.append(size - line.size(), 'x');
  return line + "\r\n" + std::string(data) + "\r\n0\r\n\r\n";
}

// `data` in one chunk, then the last chunk with a trailer section of `size`
// bytes: field lines of `line_size` bytes with their CRLF (at least 8), the
// last one longer by what `size` leaves over.
inline std::string chunked_with_trailer(std::size_t size, std::size_t line_size = 64, std::string_view data = "hello") {
  char hex[20];
  const auto end = std::to_chars(hex, hex + sizeof hex, data.size(), 16).ptr;
  std::string body(hex, end);
  body += "\r\n" + std::string(data) + "\r\n0\r\n";
  const std::size_t lines = size / line_size;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t extra = i + 1 == lines ? size % line_size : 0;
    body += "X-T: " + std::string(line_size - 7 + extra, 'v') + "\r\n";
  }
  return body + "\r\n";
}

}  // namespace ostrelan::test
