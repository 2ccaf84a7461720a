// One vault remote call: a fresh Noise IK handshake (initiator) carried by
// one HTTPS POST to a gate. Blocking; runs on the blocking-task pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>


#include "core/json_record.h"
#include "errors/result.h"
#include "vault/gate_http.h"

namespace ostrelan {

inline constexpr std::string_view kNoisePrologue = "ostrelan-noise-v1";
inline constexpr std::uint8_t kPayloadFrameByte = 0x10;

inline constexpr std::size_t kMaxReplyFrame = 8388608;
inline constexpr std::size_t kGateJsonDepth = 127;

// A gate failure reported through the catalogue record OL-2047: OL-5050 with
// the CliError's display form ("OL-2047: ...") as its detail.
ProxyError cli_error_into_proxy_error(CliError e);

// The whole call. Yields the reply's result (JSON null when it had none).
// `params` null means the request carries no "content".
ProxyResult<JsonValue> vault_call(std::string_view method, std::string_view token, const JsonValue& params,
                                  std::string_view gate_url, std::span<const std::uint8_t, 32> gate_key,
                                  const GateExchangeOptions& options = {});

}  // namespace ostrelan
