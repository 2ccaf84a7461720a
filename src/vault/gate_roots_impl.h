// What a gate connection uses of its roots: the TLS context, the sessions
// that earlier calls left to resume, and the resolved gate names.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "core/secure_memory.h"
#include "core/unique_handle.h"
#include "vault/gate_resolve.h"
#include "vault/gate_roots.h"

namespace ostrelan {

using SslSessionPtr = std::unique_ptr<SSL_SESSION, FreeWith<SSL_SESSION_free>>;

// The TLS sessions that calls verified against these roots leave behind, for
// the next call to the same host and port to resume: a resumed handshake
// skips the certificate chain. Kept per root store, so a session is never
// resumed under roots that did not verify it. Connections are never shared:
// every call opens its own.
struct GateRoots::Impl {
  std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>> store;
  // Mutable: a const GateRoots still makes connections and keeps sessions and names.
  mutable boost::asio::ssl::context tls{boost::asio::ssl::context::tls_client};
  mutable GateNameCache names;

  // Files the session a connection to `key` ("host:port") got; takes its reference.
  void keep_session(const std::string& key, SSL_SESSION* session) const;
  // The session kept for `key`, taken out of the store: a TLS 1.3 ticket
  // serves one connection (RFC 8446, C.4).
  SslSessionPtr take_session(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  // Kept as their encoded form: each call decodes its own session object, so
  // no two threads ever share one (OpenSSL counts a session's references
  // where ThreadSanitizer cannot see it). The encoding holds the resumption
  // secret: wiped when let go.
  mutable std::map<std::string, SecretBytes> sessions_;
};

// For as long as it lives, one connection to `key` resumes the session kept
// for it, if any, and files the sessions its handshake gets in return.
class KeptSessions {
 public:
  KeptSessions(const GateRoots::Impl& roots, SSL* ssl, std::string key);
  ~KeptSessions();
  KeptSessions(const KeptSessions&) = delete;
  KeptSessions& operator=(const KeptSessions&) = delete;

  const GateRoots::Impl& roots() const { return roots_; }
  const std::string& key() const { return key_; }

 private:
  const GateRoots::Impl& roots_;
  SSL* ssl_;
  std::string key_;
};

}  // namespace ostrelan
