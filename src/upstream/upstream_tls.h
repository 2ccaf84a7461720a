// The TLS side of the upstream client: the root certificates, loaded once,
// and the one client context (TLS 1.3 only, no ALPN) that every upstream
// connection is made from.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "errors/result.h"

namespace ostrelan {

// Where the root certificates come from: PEM files, and directories whose
// regular files (symbolic links followed) are all read as PEM.
struct RootSources {
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> dirs;
};

// SSL_CERT_FILE and the ':'-separated SSL_CERT_DIR (empty parts skipped) when
// the first is set or the second names a directory; else the platform's usual
// bundle and directories, each only when it exists.
RootSources root_sources_from_env();

// Adds every certificate found in the sources to `store` and returns how many
// parsed. Unreadable files, bad PEM and certificates that do not parse are
// skipped silently; no roots at all is allowed (every handshake then fails).
std::size_t load_root_certificates(X509_STORE* store, const RootSources& sources);

// The client context: TLS 1.3 only, peer verification against the roots, no
// client certificate, no ALPN, and session resumption: the sessions a server
// hands out on a connection go to that connection's SessionSink.
ProxyResult<std::shared_ptr<SSL_CTX>> make_upstream_tls_context(const RootSources& roots = root_sources_from_env());

// Receives the sessions (TLS 1.3 tickets) a server offers on one connection, as copies.
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  virtual void keep(SSL_SESSION* session) = 0;  // takes the reference
};

// Sessions offered on `ssl` go to `sink`, which must outlive it; without a
// sink they are dropped.
void attach_session_sink(SSL* ssl, SessionSink* sink);

}  // namespace ostrelan
