/*
 * Locates the install directory from the running executable's own path and vets it before secrets
 * are loaded. own_binary_dir and config_path share the same path checks, and the config file sits
 * next to the binary. check_install_dir refuses anything that is not a directory or is writable by
 * group or others. create_new_private_file makes the owner-only file that new secrets are written
 * into.
 */
#include "main/install_dir.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/executable_path.h"
#include "platform/os_error.h"

namespace ostrelan {

ProxyResult<std::filesystem::path> own_binary_dir() {
  auto exe = current_executable_path();
  if (!exe) return ProxyError{"OL-5009", "cannot resolve own binary path: " + os_error_text(exe.error())};
  // A relative path without a parent, or a root path whose parent is itself, is refused.
  if (!exe->has_relative_path() || !exe->has_parent_path() || exe->parent_path() == *exe) {
    return ProxyError{"OL-5009", "binary path has no parent directory \u2014 refuse"};
  }
  return exe->parent_path();
}

ProxyResult<void> check_install_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return ProxyError{"OL-5009", "stat install dir " + path_text(dir) + ": " + os_error_text(errno)};
  }
  const std::string p = path_text(dir);
  if ((st.st_mode & S_IFMT) != S_IFDIR) return ProxyError{"OL-5009", p + " is not a directory"};
  // 0022 is group write plus other write: mode 0775 is refused, 0755 passes.
  if ((st.st_mode & 0022) != 0) {
    return ProxyError{"OL-5009", p + " is group/other-writable (mode " + mode_text(st.st_mode) +
                                     ") \u2014 refuse to load secrets from a plantable install dir. Fix: chmod go-w " +
                                     p};
  }
  return {};
}

ProxyResult<std::filesystem::path> config_path() {
  auto exe = current_executable_path();
  if (!exe) return ProxyError{"OL-5009", "cannot resolve own binary path for config: " + os_error_text(exe.error())};
  if (!exe->has_relative_path() || !exe->has_parent_path() || exe->parent_path() == *exe) {
    return ProxyError{"OL-5009", "binary path has no parent \u2014 refuse to place ostrelan.conf"};
  }
  return exe->parent_path() / kConfigFileName;
}

boost::system::result<UniqueFd, std::error_code> create_new_private_file(const std::filesystem::path& path) {
  // O_EXCL fails with EEXIST if anything already has the name, and O_NOFOLLOW fails if the last
  // component is a symlink; the 0600 mode is still reduced by the umask.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // errno is read straight after open, before anything else can change it.
  if (!fd) return std::error_code(errno, std::generic_category());
  return fd;
}

}  // namespace ostrelan
