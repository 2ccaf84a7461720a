/*
 * Runs the openssl command-line tool on certificate text and reads its output, so tests can check
 * the CA's output against an independent implementation. Every run goes through openssl, which
 * puts the fixed binary path first and feeds the input on stdin. openssl_ok adds a test failure on
 * a non-zero exit and returns "" so parsing callers simply find nothing. extension_headers and
 * extension_value scan `x509 -text` output by indentation, certificate_dates and certificate_spki
 * chain openssl_ok runs, and sha256 and hex compute digests locally for comparison.
 */
#include "openssl_cli.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <iomanip>
#include <locale>
#include <sstream>

#include "ca/cert_builder.h"
#include "ca/pem.h"

namespace ostrelan::test {

// Taking args by value lets the binary path be inserted at the front without touching the caller's
// vector.
ProcessResult openssl(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), kOpenssl);
  ProcessOptions options;
  options.stdin_data = input;
  return run_process(args, options);
}

// On a failed encoding the test is marked failed but an empty vector is returned, so the caller
// keeps running.
std::vector<std::uint8_t> der_of(X509* cert) {
  auto der = certificate_der(cert);
  EXPECT_TRUE(der);
  return der ? *der : std::vector<std::uint8_t>();
}

std::string pem_of(X509* cert) { return pem_encode("CERTIFICATE", der_of(cert)); }

// The joined command is built before args is moved away, so the failure message can still show it.
std::string openssl_ok(std::vector<std::string> args, const std::string& input) {
  std::string joined;
  for (const auto& a : args) joined += " " + a;
  const ProcessResult r = openssl(std::move(args), input);
  EXPECT_EQ(r.exit_code, 0) << "openssl" << joined << "\n" << r.err;
  return r.exit_code == 0 ? r.out : std::string();
}

// A line with exactly 12 leading spaces such as "X509v3 Basic Constraints: critical" yields
// ("X509v3 Basic Constraints", true); deeper lines are values and blank lines are skipped.
std::vector<std::pair<std::string, bool>> extension_headers(const std::string& text) {
  std::vector<std::pair<std::string, bool>> out;
  std::istringstream in(text);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find("X509v3 extensions:") != std::string::npos) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    // Headers sit 12 columns deep; their values deeper; anything shallower ends the list.
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (indent < 12) break;
    if (indent > 12) continue;
    std::string header = line.substr(indent);
    while (!header.empty() && header.back() == ' ') header.pop_back();
    bool critical = false;
    // 10 is the length of ": critical".
    if (header.ends_with(": critical")) {
      critical = true;
      header.resize(header.size() - 10);
    } else if (header.ends_with(":")) {
      header.pop_back();
    }
    out.emplace_back(header, critical);
  }
  return out;
}

// Searches the whole text and takes the first line whose trimmed start is header followed directly
// by ':'; returns "" if none matches or the match is the last line.
std::string extension_value(const std::string& text, const std::string& header) {
  std::istringstream in(text);
  std::string line;
  bool next = false;
  while (std::getline(in, line)) {
    if (next) {
      const std::size_t b = line.find_first_not_of(' ');
      const std::size_t e = line.find_last_not_of(' ');
      return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
    }
    const std::size_t indent = line.find_first_not_of(' ');
    // Requiring ':' right after the header stops "X509v3 Basic" from matching "X509v3 Basic
    // Constraints:", whose next character is a space.
    if (indent != std::string::npos && line.compare(indent, header.size(), header) == 0 &&
        line.size() > indent + header.size() && line[indent + header.size()] == ':') {
      next = true;
    }
  }
  return {};
}

namespace {

// The classic locale lets English month abbreviations parse whatever the global locale is; text
// after the year is ignored, and timegm reads the fields as UTC.
std::time_t parse_openssl_time(const std::string& s) {
  std::tm tm{};
  std::istringstream in(s);
  in.imbue(std::locale::classic());
  in >> std::get_time(&tm, "%b %d %H:%M:%S %Y");
  EXPECT_FALSE(in.fail()) << "cannot parse time \"" << s << "\"";
  return ::timegm(&tm);
}

}  // namespace

// A time whose line is missing stays 0; the substr offsets 10 and 9 are the lengths of the two
// prefixes.
std::pair<std::time_t, std::time_t> certificate_dates(const std::string& pem) {
  const std::string out = openssl_ok({"x509", "-noout", "-dates"}, pem);
  std::time_t from = 0, to = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("notBefore=")) from = parse_openssl_time(line.substr(10));
    if (line.starts_with("notAfter=")) to = parse_openssl_time(line.substr(9));
  }
  return {from, to};
}

// The first run prints the public key as PEM, the second converts that PEM to DER bytes.
std::vector<std::uint8_t> certificate_spki(const std::string& pem) {
  const std::string pub = openssl_ok({"x509", "-noout", "-pubkey"}, pem);
  const std::string der = openssl_ok({"pkey", "-pubin", "-outform", "DER"}, pub);
  return {der.begin(), der.end()};
}

// out is sized to SHA-256's fixed 32-byte digest.
std::vector<std::uint8_t> sha256(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// {0x0a, 0xff} gives "0aff", or "0A:FF" with upper_with_colons.
std::string hex(const std::vector<std::uint8_t>& bytes, bool upper_with_colons) {
  static constexpr char lower[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  const char* digits = upper_with_colons ? upper : lower;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (upper_with_colons && i != 0) out.push_back(':');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

}  // namespace ostrelan::test
