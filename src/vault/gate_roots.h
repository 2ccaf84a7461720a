// The root certificates that a gate's TLS certificate is verified against,
// with the one client TLS context that uses them.
#pragma once

#include <memory>
#include <string>

namespace ostrelan {

// Root certificates, the client TLS context verified against them, the
// sessions it may resume and the gate names resolved for it.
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

  struct Impl;  // vault/gate_roots_impl.h
  const Impl& impl() const { return *impl_; }

 private:
  explicit GateRoots(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrelan
