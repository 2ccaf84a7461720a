// The openssl command-line tool as an outside judge of what the CA writes.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "support/process.h"

namespace ostrelan::test {

inline constexpr const char* kOpenssl = "/usr/bin/openssl";

ProcessResult openssl(std::vector<std::string> args, const std::string& input = "");

// Runs openssl and fails the calling test (returning "") unless it exits 0.
std::string openssl_ok(std::vector<std::string> args, const std::string& input = "");

// The "X509v3 ..." extension header lines of `openssl x509 -text` output, in
// order, with whether they are marked critical.
std::vector<std::pair<std::string, bool>> extension_headers(const std::string& text);
// The (first) content line under an extension header, trimmed.
std::string extension_value(const std::string& text, const std::string& header);

// `openssl x509 -noout -dates` of a PEM certificate, as Unix times.
std::pair<std::time_t, std::time_t> certificate_dates(const std::string& pem);

// The DER SubjectPublicKeyInfo of a PEM certificate, as extracted by openssl.
std::vector<std::uint8_t> certificate_spki(const std::string& pem);

// A certificate object's DER, and its PEM text.
std::vector<std::uint8_t> der_of(X509* cert);
std::string pem_of(X509* cert);

std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data);
std::string hex(const std::vector<std::uint8_t>& bytes, bool upper_with_colons = false);

}  // namespace ostrelan::test
