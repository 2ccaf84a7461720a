// What a TLS client expects its peer's certificate to name. No I/O.
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <string_view>

namespace ostrelan {

// Sets on `ssl`, before the handshake, the name the peer's certificate must
// carry: for an IP literal its IP address (and no server name goes out), else
// the DNS name, which also goes out as the server name. Names the set-up
// OpenSSL refused, if any: the handshake must not go on then, since only the
// certificate's chain would be checked.
std::optional<std::string_view> require_peer_name(SSL* ssl, const std::string& host, bool literal);

}  // namespace ostrelan
