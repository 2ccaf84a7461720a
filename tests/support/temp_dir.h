#pragma once

#include <filesystem>

namespace ostrelan::test {

// A fresh private directory under $TMPDIR (mode 0700), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view content, unsigned mode = 0600);
std::string read_file(const std::filesystem::path& p);
unsigned file_mode(const std::filesystem::path& p);  // lstat's permission bits

}  // namespace ostrelan::test
