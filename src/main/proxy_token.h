// The agent's proxy token (proxy-auth) and the private-network opt-in
// (proxy-allow-private), both beside the executable.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/secure_memory.h"
#include "errors/result.h"

namespace ostrelan {

inline constexpr const char* kProxyTokenFileName = "proxy-auth";
inline constexpr const char* kPrivateOptInFileName = "proxy-allow-private";
inline constexpr std::string_view kProxyUser = "ostrelan";

// The trimmed token; on first use 64 lower-case hex characters (32 random
// bytes) written owner-only.
ProxyResult<ZeroizingString> load_or_create_token(const std::filesystem::path& path);

// "Basic " and the Base64 of "ostrelan:<token>", shared and wiped when the
// last holder lets go.
std::shared_ptr<const ZeroizingString> expected_proxy_auth(std::string_view token);

// The opt-in counts only as an owner-only regular file owned by the owner of
// a directory that group and others cannot write. Each refusal other than
// absence prints a WARNING line; it never fails.
bool read_private_opt_in(const std::filesystem::path& dir);

}  // namespace ostrelan
