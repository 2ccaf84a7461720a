/*
 * Finds the credential-reference scheme in header text and splits a reference into title, field
 * and full-text views. All three views point into the caller's string, so they must not outlive
 * it.
 */
#include "inject/reference_scan.h"

#include "platform/ascii.h"

namespace ostrelan {

std::optional<std::size_t> find_ref_scheme(std::string_view text) {
  const std::size_t n = kRefScheme.size();
  if (text.size() < n) return std::nullopt;
  for (std::size_t at = 0; at + n <= text.size(); ++at) {
    // Skip quickly unless the byte could start the scheme, which begins with 'o'.
    if (ascii_lower(text[at]) != 'o') continue;
    if (ascii_iequals(text.substr(at, n), kRefScheme)) return at;
  }
  return std::nullopt;
}

std::optional<CredentialRef> parse_reference(std::string_view rest) {
  const std::string_view after = rest.substr(kRefScheme.size());
  const std::string_view body = after.substr(0, after.find_first_of(" \t\r\n,;"));

  const std::size_t slash = body.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view entry = body.substr(0, slash);
  const std::string_view field = body.substr(slash + 1);

  std::string_view title = entry;
  const std::size_t at = entry.rfind('@');
  // For example, "a@b/f" gives the title "b", while "@b/f" keeps "@b".
  if (at != std::string_view::npos && at != 0) title = entry.substr(at + 1);

  if (title.empty() || field.empty()) return std::nullopt;
  return CredentialRef{title, field, rest.substr(0, kRefScheme.size() + body.size())};
}

}  // namespace ostrelan
