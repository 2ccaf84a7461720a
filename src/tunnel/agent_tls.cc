#include "tunnel/agent_tls.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/ssl.h>

#include "ca/openssl_handles.h"

namespace ostrelan {

namespace {

constexpr unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks "http/1.1" from the agent's offer; an offer without it fails the
// handshake, no offer at all goes on without ALPN.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

boost::asio::ssl::context make_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx.native_handle();
  const bool ok = SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_num_tickets(native, 0) == 1;
  if (!ok) {
    std::fprintf(stderr, "fatal: agent TLS context: %s\n", openssl_error_text().c_str());
    std::abort();
  }
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // An idle tunnel holds no TLS record buffers: they are taken when bytes
  // arrive or leave and given back once empty.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  return ctx;
}

}  // namespace

boost::asio::ssl::context& agent_tls_context() {
  static boost::asio::ssl::context ctx = make_context();
  return ctx;
}

boost::system::result<void, std::string> present_leaf(SSL* ssl, const CertifiedKey& leaf) {
  // sk_X509_free is a macro: it cannot be a template argument.
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;
  X509StackPtr chain(sk_X509_new_reserve(nullptr, static_cast<int>(leaf.chain.size())));
  if (!chain) return openssl_error_text();
  for (std::size_t i = 1; i < leaf.chain.size(); ++i) sk_X509_push(chain.get(), leaf.chain[i].get());
  // The SSL takes its own references to the leaf, the key and the chain.
  if (SSL_use_cert_and_key(ssl, leaf.leaf(), leaf.key.get(), chain.get(), 1) != 1) return openssl_error_text();
  return {};
}

}  // namespace ostrelan
