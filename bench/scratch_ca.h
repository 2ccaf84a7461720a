// One CA for a whole benchmark run, made in a private temporary directory that
// is removed at once: the CA lives on in memory. Null when it cannot be made.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "ca/ca_state.h"

namespace ostrelan::bench {

inline CaHandle scratch_ca() {
  static const CaHandle ca = [] {
    std::string dir = std::filesystem::temp_directory_path() / "ostrelan-bench-ca-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return CaHandle();
    auto loaded = load_or_create_ca(dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return loaded ? *loaded : CaHandle();
  }();
  return ca;
}

}  // namespace ostrelan::bench
