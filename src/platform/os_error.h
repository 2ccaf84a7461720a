// How operating-system errors and paths appear inside messages.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace ostrelan {

// The C library's description, then " (os error N)".
std::string os_error_text(int err);

// The path as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// Permission bits (mode & 0777) in octal without prefix: "640", "775", "20".
std::string mode_text(mode_t mode);

}  // namespace ostrelan
