// The local certificate authority: loaded from or created as ca-cert.pem and
// ca-key.pem in the install directory, and the leaves it mints per host.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ca/cert_builder.h"
#include "ca/certified_key.h"
#include "ca/leaf_cache.h"
#include "ca/openssl_handles.h"
#include "ca/striped_shared_mutex.h"
#include "errors/result.h"

namespace ostrelan {

inline constexpr const char* kCaCertFileName = "ca-cert.pem";
inline constexpr const char* kCaKeyFileName = "ca-key.pem";

inline constexpr std::chrono::seconds kCaBackdate{3600};
inline constexpr std::chrono::seconds kCaLifetime{34'300'800};  // 397 days
inline constexpr std::chrono::seconds kLeafBackdate{60};
inline constexpr std::chrono::seconds kLeafLifetime{86'400};
// A leaf is reused until one hour before it expires.
inline constexpr std::chrono::seconds kLeafReuseAge{82'800};

// Dates cache entries. The shipped program reads the steady clock; tests pass
// their own when they build the state.
using MonotonicClock = std::function<MonotonicInstant()>;
MonotonicInstant steady_now();

struct CaState {
  CaState(EvpPkeyPtr key, X509Ptr issuer, X509Ptr cert, std::string cert_pem, const SipKey& cache_key,
          MonotonicClock clock);
  CaState(const CaState&) = delete;
  CaState& operator=(const CaState&) = delete;

  // Signs the leaves. OpenSSL wipes the private key when the last reference goes.
  EvpPkeyPtr key;
  // The CA certificate built by this run; its subject is every leaf's issuer.
  X509Ptr issuer;
  // The CA certificate as created, or the first CERTIFICATE section of
  // ca-cert.pem: the second element of every leaf chain. Its DER is what
  // i2d_X509 gives; nothing keeps a second copy that could differ.
  X509Ptr cert;
  // What `ca` prints: the text as written, or the whole file as read.
  std::string cert_pem;
  // The subject key identifier of `cert` (or, when it carries none, of
  // `issuer`): every leaf names it as its authority key identifier, which
  // strict verifiers require.
  std::vector<std::uint8_t> key_id;
  const MonotonicClock clock;

  // Hosts in the cache, in first-insertion order.
  std::vector<std::string> cached_hosts() const;

  // Lookups take the shared side, so hits on many threads do not take turns.
  mutable StripedSharedMutex cache_mutex;
  mutable LeafCache leaf_cache;
};

using CaHandle = std::shared_ptr<CaState>;

// Loads the CA when both files exist, else creates both. A failure on the
// load path never falls back to creating a new CA.
// The key file is written before the certificate, so a failed write never
// leaves a new certificate beside an old key. A loaded pair whose public keys
// differ is refused.
ProxyResult<CaHandle> load_or_create_ca(const std::filesystem::path& dir, MonotonicClock clock = steady_now);

// The first CERTIFICATE section of ca-cert.pem, parsed; sections of other kinds
// before it are skipped. The section must hold exactly one certificate: bytes
// after it would make the file say more than the object that TLS presents.
ProxyResult<X509Ptr> parse_ca_cert_pem(std::string_view text);

// The fixed CA parameters: subject, constraints, key usage, validity from now.
ProxyResult<CertParams> ca_params();

// Moves the parts in, with an empty leaf cache under freshly keyed hashing.
CaHandle new_ca_state(EvpPkeyPtr key, X509Ptr issuer, X509Ptr cert, std::string cert_pem,
                      MonotonicClock clock = steady_now);

// A cached leaf younger than kLeafReuseAge, or a newly minted one (which then
// replaces the cached entry). Blocking: key generation and signing run on the
// calling thread without any lock held.
ProxyResult<CertifiedKeyHandle> mint_leaf_cert(const CaState& ca, std::string_view host);

// A status query that follows symbolic links succeeds; any error is "absent".
bool path_exists(const std::filesystem::path& path);

}  // namespace ostrelan
