#include "upstream/upstream_tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "core/unique_handle.h"

namespace ostrelan {

namespace {

namespace fs = std::filesystem;

using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, FreeWith<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>>;

[[noreturn]] void broken_invariant(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

std::size_t load_pem_file(X509_STORE* store, const fs::path& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return 0;
  std::size_t added = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Stops at the end of the file or at the first block that is not PEM.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, PEM_STRING_X509) == 0) {
      const unsigned char* p = data;
      X509Ptr cert(d2i_X509(nullptr, &p, len));
      // Fill the root's extension cache (key identifiers among them) now, on
      // one thread: filled lazily, the first handshakes of several workers
      // race on it inside OpenSSL.
      if (cert) X509_check_purpose(cert.get(), -1, 0);
      if (cert && p == data + len && X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return added;
}

int session_sink_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The sink gets a copy: OpenSSL marks the connection's own session as not
// resumable when the connection ends without a TLS close, which is how pooled
// connections usually end.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* sink = static_cast<SessionSink*>(SSL_get_ex_data(ssl, session_sink_index()));
  if (sink == nullptr) return 0;
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) sink->keep(copy);
  return 0;
}

}  // namespace

void attach_session_sink(SSL* ssl, SessionSink* sink) { SSL_set_ex_data(ssl, session_sink_index(), sink); }

RootSources root_sources_from_env() {
  RootSources sources;
  const char* file = std::getenv("SSL_CERT_FILE");
  if (file != nullptr) sources.files.emplace_back(file);
  if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs != nullptr) {
    std::string_view rest(dirs);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto part = rest.substr(0, colon);
      if (!part.empty()) sources.dirs.emplace_back(part);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (file != nullptr || !sources.dirs.empty()) return sources;

  std::error_code ec;
  if (fs::exists("/usr/local/etc/ssl/cert.pem", ec)) sources.files.emplace_back("/usr/local/etc/ssl/cert.pem");
  for (const char* d : {"/etc/ssl/certs", "/usr/local/share/certs"}) {
    if (fs::exists(d, ec)) sources.dirs.emplace_back(d);
  }
  return sources;
}

std::size_t load_root_certificates(X509_STORE* store, const RootSources& sources) {
  std::size_t added = 0;
  for (const auto& f : sources.files) added += load_pem_file(store, f);
  for (const auto& d : sources.dirs) {
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      if (fs::is_regular_file(it->path(), type_ec)) added += load_pem_file(store, it->path());
    }
  }
  ERR_clear_error();
  return added;
}

ProxyResult<std::shared_ptr<SSL_CTX>> make_upstream_tls_context(const RootSources& roots) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), FreeWith<SSL_CTX_free>{});
  if (!ctx) broken_invariant("TLS 1.3 client configuration is available");
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1) {
    broken_invariant("TLS 1.3 client configuration is available");
  }
  X509StorePtr store(X509_STORE_new());
  if (!store) broken_invariant("TLS 1.3 client configuration is available");
  load_root_certificates(store.get(), roots);
  SSL_CTX_set_cert_store(ctx.get(), store.release());
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A wildcard stands for one whole leftmost label, never part of one.
  X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx.get()), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Sessions are kept by the client per (host, port), not in OpenSSL's own cache.
  session_sink_index();
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), on_new_session);
  return ctx;
}

}  // namespace ostrelan
