// Credential injection: the step that writes the vault's credential into an
// agent's request just before it leaves for the upstream host.
//
// Reference mode: "ostrelan://Title/field" references in header values are
// replaced by the field's plaintext. URL-match mode (no reference anywhere):
// the vault names the entry for the request URL and its credential goes into
// an Authorization or x-api-key header. Either way a credential is released
// only to a destination that its entry lists among its URLs.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>

#include "errors/result.h"
#include "vault/vault_client.h"

namespace ostrelan {

// `connect_host`: the tunnel's CONNECT host without brackets (the binding host
// of references). `match_url`: "https://", the tunnel authority and the request
// path without its query. Vault calls are made one at a time, awaited in turn.
// On failure the headers may be partly rewritten: the request must not be sent.
boost::asio::awaitable<ProxyResult<void>> inject_credentials(boost::beast::http::request_header<>& request,
                                                             const VaultClient& vault, std::string_view connect_host,
                                                             std::string_view match_url);

}  // namespace ostrelan
