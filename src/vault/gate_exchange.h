// One vault remote call: a fresh Noise IK handshake (initiator) carried by
// one HTTPS POST to a gate. Blocking; runs on the blocking-task pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/result.h"

namespace ostrelan {

inline constexpr std::string_view kGateCallCode = "OL-5050";
inline constexpr std::string_view kNoisePrologue = "ostrelan-noise-v1";
inline constexpr std::uint8_t kPayloadFrameByte = 0x10;

inline constexpr std::chrono::milliseconds kGateDeadline{15000};
inline constexpr std::size_t kGateHeaderLimit = 65536;  // response header lines, each counted with 2 for its end
inline constexpr std::size_t kGateBodyLimit = 1048576;
inline constexpr std::size_t kGateMaxRedirects = 100;
inline constexpr std::size_t kMaxReplyFrame = 8388608;
inline constexpr std::size_t kGateJsonDepth = 127;

// Root certificates that the gate's TLS certificate is verified against.
class GateRoots {
 public:
  // SSL_CERT_FILE and the ':'-separated SSL_CERT_DIR when either is set (only
  // those), else the platform's usual locations. Loaded once, at first use.
  static std::shared_ptr<const GateRoots> from_environment();
  // An explicit file and/or ':'-separated list of hashed directories (empty: none).
  static std::shared_ptr<const GateRoots> load(const std::string& file, const std::string& dirs);

  ~GateRoots();
  GateRoots(const GateRoots&) = delete;
  GateRoots& operator=(const GateRoots&) = delete;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit GateRoots(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Limits that tests shorten or replace; production uses the defaults.
struct GateExchangeOptions {
  std::chrono::milliseconds deadline = kGateDeadline;  // the whole exchange, redirects included
  std::shared_ptr<const GateRoots> roots;               // null: GateRoots::from_environment()
};

// A gate failure reported through the catalogue record OL-2047: OL-5050 with
// the CliError's display form ("OL-2047: ...") as its detail.
ProxyError cli_error_into_proxy_error(CliError e);

// The HTTP part alone: POST `body` (or GET after a 303) to `url`, following
// redirects, and return the 2xx response body. Failures are OL-5050 with the
// details "POST /gate: ...", "gate refused handshake (HTTP n)",
// "gate reply exceeds 1048576-byte cap" or "read reply: ...".
ProxyResult<std::string> gate_http_post(std::string_view url, std::string_view body,
                                        const GateExchangeOptions& options);

// The whole call. Yields the reply's result (JSON null when it had none).
// `params` null means the request carries no "content".
ProxyResult<nlohmann::json> vault_call(std::string_view method, std::string_view token,
                                       const nlohmann::json& params, std::string_view gate_url,
                                       std::span<const std::uint8_t, 32> gate_key,
                                       const GateExchangeOptions& options = {});

}  // namespace ostrelan
