// The sealed configuration: the opener over raw file bytes (length, magic,
// MAC, envelope), and, behind a valid seal, the configuration JSON and the
// checks that serve applies to its values, through load_config on a real
// owner-only file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config_file.h"
#include "fuzz_support.h"
#include "main/config.h"

namespace {

using namespace ostrelan;

// A private directory for the file, removed when the process ends.
struct ConfigDir {
  ConfigDir() {
    std::string text = (std::filesystem::temp_directory_path() / "ostrelan-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(text.data()) != nullptr);
    dir = text;
  }
  ~ConfigDir() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

const std::filesystem::path& config_path() {
  static const ConfigDir dir;
  static const std::filesystem::path path = dir.dir / "ostrelan.conf";
  return path;
}

void write_owner_only(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  FUZZ_CHECK(::chmod(path.c_str(), 0600) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  const std::string_view body = in.rest();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());

  if (mode % 2 == 0) {
    // Raw file bytes: only a file sealed by this program opens.
    const auto opened = open_config_file(bytes);
    if (opened) FUZZ_CHECK(bytes.size() >= kConfigMinFileLen);
    if (mode % 4 == 0) {
      write_owner_only(config_path(), bytes);
      (void)load_config(config_path());
    }
    return 0;
  }

  // The JSON text behind a valid seal.
  const auto sealed = seal_config_file(bytes);
  FUZZ_CHECK(sealed.has_value());
  const auto opened = open_config_file(*sealed);
  FUZZ_CHECK(opened && opened->size() == bytes.size() && std::equal(opened->begin(), opened->end(), bytes.begin()));
  const auto parsed = parse_config_json(body);
  if (parsed) {
    const auto encoded = encode_config_json(*parsed);
    if (encoded) {
      const auto again = parse_config_json(encoded->view());
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(again->vault_url.view() == parsed->vault_url.view() && again->l2.view() == parsed->l2.view() &&
                 again->replica_url.view() == parsed->replica_url.view());
    }
  }
  write_owner_only(config_path(), *sealed);
  const auto loaded = load_config(config_path());
  if (loaded) FUZZ_CHECK(parsed.has_value());
  return 0;
}
