// Destination binding: a credential is released only to a host that its vault
// entry lists among its URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vault/reply_models.h"

namespace ostrelan {

// The lower-case host of a URL-ish text (a full URL, "host:port", "[v6]",
// "user@host", "*.suffix"); none when there is no host.
std::optional<std::string> url_host(std::string_view text);

// Whether any of the entry's URLs admits `host` (brackets trimmed, letter case
// and one trailing dot ignored). A URL host written "*.s" or ".s" admits s and
// every name ending in ".s"; an entry without data admits nothing.
bool host_matches_entry_urls(const Entry& entry, std::string_view host);

}  // namespace ostrelan
