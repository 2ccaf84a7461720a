/*
 * Keeps the proxy's Basic-auth token, checks the private-network opt-in, and builds the credential
 * that incoming requests are compared against. load_or_create_token reads and trims an existing
 * token file, or writes a fresh one of 32 random bytes as 64 lowercase hex digits.
 * expected_proxy_auth joins kProxyUser and the token, base64-encodes them and prefixes "Basic ".
 * read_private_opt_in accepts the opt-in file only under strict mode and ownership checks, and
 * warns about each refusal.
 */
#include "main/proxy_token.h"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "ca/ca_state.h"
#include "ca/secret_file.h"
#include "core/base64.h"
#include "core/random.h"
#include "platform/os_error.h"
#include "platform/stdio.h"
#include "platform/text.h"

namespace ostrelan {

ProxyResult<ZeroizingString> load_or_create_token(const std::filesystem::path& path) {
  ZeroizingString token;
  if (path_exists(path)) {
    auto read = read_secret_file(path);
    if (!read) return read.error();
    ZeroizingString bytes{std::span<const std::uint8_t>(*read)};
    // The file's bytes are wiped over the buffer's whole capacity once they are copied.
    secure_wipe(read->data(), read->capacity());
    if (auto bad = find_utf8_error(bytes.view())) {
      return ProxyError{"OL-5009", path_text(path) + " not UTF-8: " + utf8_error_text(*bad)};
    }
    // Trimmed, so a file holding only blanks ends as empty and is refused below.
    token = ZeroizingString(trim_unicode_white_space(bytes.view()));
  } else {
    SecretArray<32> raw;
    if (auto filled = fill_random(raw.span()); !filled) {
      return ProxyError{"OL-5003", "csprng: " + filled.error().text};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    token.reserve(64);
    // Each byte becomes two digits, high nibble first: 0x3c gives "3c".
    for (const std::uint8_t b : raw.bytes) {
      token.push_back(kHex[b >> 4]);
      token.push_back(kHex[b & 0x0f]);
    }
    // The new token is written before it is returned, so the next start reads the same one.
    if (auto written = write_secret_file(path, token.bytes()); !written) return written.error();
  }
  if (token.empty()) return ProxyError{"OL-5009", path_text(path) + " is empty; delete it to regenerate"};
  return token;
}

std::shared_ptr<const ZeroizingString> expected_proxy_auth(std::string_view token) {
  ZeroizingString credentials;
  credentials.reserve(kProxyUser.size() + 1 + token.size());
  credentials.append(kProxyUser);
  credentials.push_back(':');
  credentials.append(token);
  std::string encoded = base64_encode(credentials.bytes());
  // Sized once and copied in: GCC 12 at -O3 reports a false -Wstringop-overflow
  // on two appends into the reserved buffer.
  constexpr std::string_view kScheme = "Basic ";
  // The result is shared and const, so every connection compares against one buffer.
  auto expected = std::make_shared<ZeroizingString>();
  expected->resize(kScheme.size() + encoded.size());
  std::memcpy(expected->data(), kScheme.data(), kScheme.size());
  std::memcpy(expected->data() + kScheme.size(), encoded.data(), encoded.size());
  // The intermediate base64 text holds the credential and is wiped over its capacity.
  secure_wipe(encoded.data(), encoded.capacity());
  return expected;
}

bool read_private_opt_in(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kPrivateOptInFileName;
  struct stat file {};
  // lstat does not follow a symlink, so a symlink fails the regular-file check.
  if (::lstat(path.c_str(), &file) != 0) return false;
  if (!S_ISREG(file.st_mode)) return false;
  // Any group or other bit refuses the file: 0640 is refused, 0600 accepted.
  if ((file.st_mode & 0077) != 0) {
    write_stderr("WARNING: " + path_text(path) + " is group/other-accessible (mode " + mode_text(file.st_mode) +
                 "); ignoring the private-network opt-in. chmod 600 it to enable.\n");
    return false;
  }
  struct stat parent {};
  // An unreadable directory refuses the opt-in without a warning.
  if (::stat(dir.c_str(), &parent) != 0) return false;
  if ((parent.st_mode & 0022) != 0) {
    write_stderr("WARNING: " + path_text(dir) + " is group/other-writable (mode " + mode_text(parent.st_mode) +
                 "); ignoring the private-network opt-in, because anyone who can write that directory can create "
                 "the opt-in file. chmod go-w it to enable.\n");
    return false;
  }
  // The file must belong to the directory's owner.
  if (file.st_uid != parent.st_uid) {
    write_stderr("WARNING: " + path_text(path) + " is owned by uid " + std::to_string(file.st_uid) +
                 " but its directory by uid " + std::to_string(parent.st_uid) +
                 "; ignoring the private-network opt-in.\n");
    return false;
  }
  return true;
}

}  // namespace ostrelan
