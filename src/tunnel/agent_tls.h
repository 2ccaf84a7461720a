// TLS towards the agent: one TLS 1.3-only server context for the whole
// process, with each connection presenting its own leaf.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include "ca/certified_key.h"
#include "errors/result.h"

namespace ostrelan {

// TLS 1.3 only, no client authentication, ALPN "http/1.1", no session
// resumption (a connection never inherits what another one presented). The
// context holds no certificate: each connection sets its leaf.
boost::asio::ssl::context& agent_tls_context();

// Makes `ssl` present `leaf` and its chain whatever the ClientHello asks for.
// The error is OpenSSL's text.
boost::system::result<void, std::string> present_leaf(SSL* ssl, const CertifiedKey& leaf);

}  // namespace ostrelan
