// UTF-8 and white space: how outside text is checked, trimmed and shown.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelan {

// Where a text stops being UTF-8: the valid prefix, and the length of the bad
// sequence (0 when the text ends inside a sequence).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

// The one UTF-8 decoder of the program: a well-formed sequence only, so no
// overlong form, no surrogate (U+D800..U+DFFF) and nothing above U+10FFFF.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // 1 to 4 bytes
};
// The character that starts at bytes[at], or none when no well-formed sequence
// starts there (a stray or bad byte, or a sequence cut short by the end).
std::optional<Utf8Char> decode_utf8_at(std::string_view bytes, std::size_t at);

std::optional<Utf8Error> find_utf8_error(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_error_text(const Utf8Error& e);

// Each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Unicode White_Space (line ends, NEL, NBSP, the U+2000 spaces, ...).
bool is_unicode_white_space(char32_t c);

// Trims Unicode white space at both ends; an invalid sequence is never trimmed.
std::string_view trim_unicode_white_space(std::string_view text);

// The words of a text split at runs of Unicode white space; leading and
// trailing runs yield no empty words. An invalid sequence is part of a word.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);

}  // namespace ostrelan
