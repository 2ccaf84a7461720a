// Reading and writing the secret-bearing files beside the executable (the CA
// files and the proxy token): never through a symbolic link, owner-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "errors/result.h"

namespace ostrelan {

// The whole file. Refuses (OL-5009) a file that group or others may access.
ProxyResult<std::vector<std::uint8_t>> read_secret_file(const std::filesystem::path& path);

// Creates or replaces the file with exactly `bytes`, bits 0600 set before any byte is written.
ProxyResult<void> write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace ostrelan
