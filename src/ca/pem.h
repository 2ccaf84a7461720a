// PEM text: writing (64-character Base64 lines, LF endings) and reading a text
// as a sequence of labelled sections.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "core/secure_memory.h"

namespace ostrelan {

struct PemError {
  std::string message;  // e.g. "missing \"-----END CERTIFICATE-----\""
};
[[noreturn]] void throw_exception_from_error(const PemError& e, const boost::source_location& loc);

template <class T>
using PemResult = boost::system::result<T, PemError>;

struct PemSection {
  std::string label;      // the text between "-----BEGIN " and "-----"
  SecretBytes contents;   // the decoded body; it may be key material
};

// "-----BEGIN {label}-----", the body in padded standard Base64 in lines of 64
// characters, "-----END {label}-----"; every line ends with one LF.
std::string pem_encode(std::string_view label, std::span<const std::uint8_t> der);
// The same for key material: the text never leaves a wiping buffer.
ZeroizingString pem_encode_secret(std::string_view label, std::span<const std::uint8_t> der);

// Reads a text section by section. Lines outside sections are skipped; a
// section may start with RFC 1421 header lines ("Name: value"), which are
// skipped too. Line ends may be LF or CRLF.
class PemReader {
 public:
  explicit PemReader(std::string_view text) : rest_(text) {}

  // The next section, or none when the text holds no further BEGIN line.
  PemResult<std::optional<PemSection>> next();

 private:
  std::string_view rest_;
};

}  // namespace ostrelan
