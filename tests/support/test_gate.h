// The test vault gate (test_gate.py, run with Debian's python3) as a child
// process: a real HTTPS peer on loopback that answers the Noise IK exchange
// with an independent implementation, serves entries, checks wire tokens,
// records what it received and fails on request.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "support/temp_dir.h"

namespace ostrelan::test {

// The agent identity the gate expects in wire tokens; the defaults are the
// script's own.
struct GateIdentity {
  std::string vault_id_hex = "0142a1b2c3d4e5f6";
  std::string agent_id_hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
  std::string l2_hex = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";

  std::uint64_t vault_id() const;
  std::array<std::uint8_t, 16> agent_id() const;
  std::array<std::uint8_t, 16> l2() const;
};

struct TestGateOptions {
  GateIdentity identity;
  // Serve a certificate from a CA of its own, which this process does not trust.
  bool untrusted_ca = false;
  // Serve a certificate from the trusted CA that names only this DNS host.
  std::optional<std::string> certificate_name;
  std::optional<std::string> static_key_hex;
};

// boost::json::parse without its default nesting limit of 32 levels.
boost::json::value parse_deep(std::string_view text);

class TestGate {
 public:
  TestGate();
  explicit TestGate(TestGateOptions options);
  ~TestGate();  // stops the child
  TestGate(const TestGate&) = delete;
  TestGate& operator=(const TestGate&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const;      // "127.0.0.1:PORT"
  std::string base_url() const;  // "https://127.0.0.1:PORT"
  std::string gate_url() const;  // base_url() + "/gate"
  const std::array<std::uint8_t, 32>& public_key() const { return public_key_; }
  std::string public_key_hex() const;
  const GateIdentity& identity() const { return options_.identity; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Control (see test_gate.py): entries served by search.query / ext.match,
  // and how a request path is answered.
  void set_entries(const boost::json::value& entries);
  void set_route(const std::string& path, const boost::json::value& action);
  void clear_routes();

  // One record per request received, in order (method, path, headers,
  // request_text, action, cred, content, ...).
  std::vector<boost::json::object> requests() const;
  // Waits (bounded) until at least `n` requests have been recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // The CA that every trusted test gate of this process uses; SSL_CERT_FILE
  // names it (set on first use, before any gate call reads it).
  static const std::filesystem::path& trusted_ca_file();
  static std::filesystem::path script_path();
  // A loopback port with nothing listening on it.
  static std::uint16_t closed_port();

 private:
  void write_control();

  TestGateOptions options_;
  TempDir state_;
  std::optional<TempDir> own_ca_;
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the gate's standard input; it exits when this closes
  std::uint16_t port_ = 0;
  std::filesystem::path ca_file_;
  std::array<std::uint8_t, 32> public_key_{};
  boost::json::object control_;
};

// Enrolment material minted by the test gate's script (Python) as the vault
// mints it: a base64url blob sealed under a base64url 32-byte key.
struct GateEnrolment {
  std::string blob;
  std::string key;
};
GateEnrolment mint_gate_enrolment(const std::string& host, const std::string& pub_hex,
                                  const GateIdentity& identity = {},
                                  const std::optional<std::string>& replica_host = std::nullopt,
                                  const std::optional<std::string>& replica_pub = std::nullopt);

}  // namespace ostrelan::test
