// The gate's HTTP transport: one POST to a gate endpoint over our own HTTP/1.1
// client, with the redirect loop under one deadline, bounded header lines and
// body, verified against the root certificates of GateRoots. Blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "vault/gate_roots.h"

namespace ostrelan {

// Every failure of a gate call carries this code.
inline constexpr std::string_view kGateCallCode = "OL-5050";

inline constexpr std::chrono::milliseconds kGateDeadline{15000};
inline constexpr std::size_t kGateHeaderLimit = 65536;  // response header lines, each counted with 2 for its end
inline constexpr std::size_t kGateBodyLimit = 1048576;
inline constexpr std::size_t kGateMaxRedirects = 100;

// Limits that tests shorten or replace; production uses the defaults.
struct GateExchangeOptions {
  std::chrono::milliseconds deadline = kGateDeadline;  // the whole exchange, redirects included
  std::shared_ptr<const GateRoots> roots;               // null: GateRoots::from_environment()
  // An already connected stream socket for each hop instead of a connection to
  // the URL's host, which the transport then owns; -1 fails the hop as a
  // refused connection. Lets the reply reading run over a socket pair.
  std::function<int()> connected_socket;
  // Starts the thread that resolves a gate name and lets it run on its own
  // (null: a detached std::thread). It throws as std::thread does when no
  // thread can be had, which tests make it do.
  std::function<void(std::function<void()>)> start_lookup;
};

// POST `body` (or GET after a 303) to `url`, following redirects, and return
// the 2xx response body. Failures are OL-5050 with the details
// "POST /gate: ...", "gate refused handshake (HTTP n)",
// "gate reply exceeds 1048576-byte cap" or "read reply: ...". Nothing it
// meets, an exception included, ends more than this call.
ProxyResult<std::string> gate_http_post(std::string_view url, std::string_view body,
                                        const GateExchangeOptions& options);

}  // namespace ostrelan
