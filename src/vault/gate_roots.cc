/*
 * Builds the TLS client setup for gate calls: a root store loaded from files or directories, peer
 * verification, at least TLS 1.2, and resumable sessions kept outside OpenSSL. A KeptSessions
 * object ties one connection to a key. Its constructor offers that key's stored session and links
 * the object to the SSL through an ex-data slot. When the handshake yields a new session,
 * on_new_session finds the object through that slot and keep_session stores an encoded copy.
 * from_environment builds this setup only once per process.
 */
#include "vault/gate_roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <utility>

#include "vault/gate_roots_impl.h"

namespace ostrelan {

namespace {

// How many sessions a root store keeps (a proxy talks to one or two gates).
constexpr std::size_t kMaxSessions = 64;

// One ex-data slot for the whole process, taken on first use; function-local static initialization
// runs only once even with many threads.
int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  if (index < 0) std::abort();
  return index;
}

// Returns 0 when no KeptSessions is attached, so OpenSSL keeps its reference to the session.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* kept = static_cast<KeptSessions*>(SSL_get_ex_data(ssl, connection_index()));
  if (!kept) return 0;
  kept->roots().keep_session(kept->key(), session);
  return 1;  // the reference is ours now
}

}  // namespace

void GateRoots::Impl::keep_session(const std::string& key, SSL_SESSION* session) const {
  // Owns the reference the callback claimed, so it is released on every return path, a failed
  // encoding included.
  const SslSessionPtr owned(session);
  // The first call with null only measures; the second writes the bytes and moves `out` forward.
  const int size = i2d_SSL_SESSION(session, nullptr);
  if (size <= 0) return;
  SecretBytes encoded(static_cast<std::size_t>(size));
  unsigned char* out = encoded.data();
  if (i2d_SSL_SESSION(session, &out) != size) return;
  std::lock_guard lock(mutex_);
  // Uses the same rule as the name cache: at 64 different keys, a new key empties the store.
  if (sessions_.size() >= kMaxSessions && !sessions_.contains(key)) sessions_.clear();
  sessions_[key] = std::move(encoded);
}

// Taking a session removes it, so each stored session is offered to one connection at most. It is
// stored again only if that connection reports a new session.
SslSessionPtr GateRoots::Impl::take_session(const std::string& key) const {
  SecretBytes encoded;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    encoded = std::move(it->second);
    sessions_.erase(it);
  }
  const unsigned char* in = encoded.data();
  // Corrupt bytes make d2i return null, so the connection simply starts without resumption.
  return SslSessionPtr(d2i_SSL_SESSION(nullptr, &in, static_cast<long>(encoded.size())));
}

KeptSessions::KeptSessions(const GateRoots::Impl& roots, SSL* ssl, std::string key)
    : roots_(roots), ssl_(ssl), key_(std::move(key)) {
  // The ex-data slot points at this object until the destructor clears it, so the object must
  // outlive the handshake.
  SSL_set_ex_data(ssl_, connection_index(), this);
  if (auto session = roots_.take_session(key_)) SSL_set_session(ssl_, session.get());
}

KeptSessions::~KeptSessions() { SSL_set_ex_data(ssl_, connection_index(), nullptr); }

GateRoots::GateRoots(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GateRoots::~GateRoots() = default;

std::shared_ptr<const GateRoots> GateRoots::load(const std::string& file, const std::string& dirs) {
  auto impl = std::make_unique<Impl>();
  impl->store.reset(X509_STORE_new());
  if (!impl->store) std::abort();  // out of memory
  // A missing or unreadable location leaves the store without those roots;
  // the TLS handshake then fails and says so.
  if (!file.empty()) X509_STORE_load_file(impl->store.get(), file.c_str());
  // OpenSSL's hashed-directory lookup splits the list at ':' itself.
  if (!dirs.empty()) X509_STORE_load_path(impl->store.get(), dirs.c_str());
  // Drops errors queued by failed loads so that later OpenSSL calls on this thread do not report
  // them.
  ERR_clear_error();

  SSL_CTX* ctx = impl->tls.native_handle();
  SSL_CTX_set1_cert_store(ctx, impl->store.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // OpenSSL stores no client sessions itself but still calls on_new_session for each new one.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &on_new_session);
  return std::shared_ptr<const GateRoots>(new GateRoots(std::move(impl)));
}

std::shared_ptr<const GateRoots> GateRoots::from_environment() {
  // The environment is read once. Changes made after the first call have no effect for the rest of
  // the process.
  static const std::shared_ptr<const GateRoots> roots = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    std::string file = env("SSL_CERT_FILE");
    std::string dirs = env("SSL_CERT_DIR");
    // OpenSSL's default locations are used only when both variables are unset or empty. Setting
    // just one of them replaces both defaults.
    if (file.empty() && dirs.empty()) {
      file = X509_get_default_cert_file();
      dirs = X509_get_default_cert_dir();
    }
    return load(file, dirs);
  }();
  return roots;
}

}  // namespace ostrelan
