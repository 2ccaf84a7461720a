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
