// The install directory: where the executable lives, and with it every file of the system.
#pragma once

#include <filesystem>

#include <boost/system/result.hpp>

#include "errors/result.h"
#include "platform/unique_fd.h"
#include <system_error>

namespace ostrelan {

inline constexpr const char* kConfigFileName = "ostrelan.conf";

ProxyResult<std::filesystem::path> own_binary_dir();
// Refuses a path that is not a directory or that group or others may write.
ProxyResult<void> check_install_dir(const std::filesystem::path& dir);
ProxyResult<std::filesystem::path> config_path();

// A new owner-only file opened for writing: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600.
// Returns the descriptor or the operating-system error, so callers can tell EEXIST apart.
boost::system::result<UniqueFd, std::error_code> create_new_private_file(const std::filesystem::path& path);

}  // namespace ostrelan
