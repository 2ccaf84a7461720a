/*
 * Creates the private directories tests work in, removes them with their contents, and reads,
 * writes and inspects files inside them.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ostrelan::test {

// mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700. An unset or empty
// TMPDIR falls back to /tmp.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/ostrelan-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// First makes every real subdirectory 0700 so remove_all can list and delete its entries.
// Symlinked directories are skipped, so chmod does not reach outside the tree. All errors go into
// ec instead of throwing from a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only or odd-mode entries behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

// The inner scope closes the stream, flushing content, before chmod applies mode.
void write_file(const std::filesystem::path& p, std::string_view content, unsigned mode) {
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + p.string());
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(p.c_str(), mode);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// lstat reports a symlink's own bits, not its target's. The 07777 mask keeps permission, setuid,
// setgid and sticky bits and drops the file type.
unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return st.st_mode & 07777;
}

}  // namespace ostrelan::test
