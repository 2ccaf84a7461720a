#pragma once

#include <string>
#include <string_view>

namespace ostrelan {

// The error value of every operation of the proxy: a static code and a detail.
struct ProxyError {
  std::string_view code;  // "OL-" and four digits; always a literal
  std::string detail;

  static ProxyError make(std::string_view code, std::string_view detail);

  std::string display() const;  // code ": " detail, always
  std::string debug() const;
};

struct CliError;
// A CliError carried by a ProxyError as its display form.
ProxyError proxy_error_from_cli(std::string_view code, const CliError& e);

}  // namespace ostrelan
