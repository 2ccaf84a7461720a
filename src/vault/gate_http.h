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

namespace ostrelan {

// Every failure of a gate call carries this code.
inline constexpr std::string_view kGateCallCode = "OL-5050";

inline constexpr std::chrono::milliseconds kGateDeadline{15000};
inline constexpr std::size_t kGateHeaderLimit = 65536;  // response header lines, each counted with 2 for its end
inline constexpr std::size_t kGateBodyLimit = 1048576;
inline constexpr std::size_t kGateMaxRedirects = 100;

// Root certificates that the gate's TLS certificate is verified against, with
// the one client TLS context that uses them and the sessions it may resume.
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
  // An already connected stream socket for each hop instead of a connection to
  // the URL's host, which the transport then owns; -1 fails the hop as a
  // refused connection. Lets the reply reading run over a socket pair.
  std::function<int()> connected_socket;
};

// POST `body` (or GET after a 303) to `url`, following redirects, and return
// the 2xx response body. Failures are OL-5050 with the details
// "POST /gate: ...", "gate refused handshake (HTTP n)",
// "gate reply exceeds 1048576-byte cap" or "read reply: ...".
ProxyResult<std::string> gate_http_post(std::string_view url, std::string_view body,
                                        const GateExchangeOptions& options);

}  // namespace ostrelan
