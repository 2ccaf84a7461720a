#pragma once

#include <string>

#include "errors/catalogue.h"

namespace ostrelan {

// A catalogue error with the concrete message of one failure.
struct CliError {
  OstrelanError err;
  std::string detail;

  // The code and the detail, or the catalogue's user message when the detail is empty.
  std::string display() const;
  std::string debug() const;
};

}  // namespace ostrelan
