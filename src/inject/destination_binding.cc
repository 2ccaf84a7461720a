/*
 * Decides whether a host may receive an entry's credential by comparing it with the hosts named in
 * the entry's URLs. url_host reduces each URL-ish text to a lower-case host.
 * host_matches_entry_urls brings the requested host to the same form (brackets, case, one trailing
 * dot) and asks url_admits about each URL host in turn, which allows either an exact match or a
 * "*." or "." suffix pattern.
 */
#include "inject/destination_binding.h"

#include "platform/ascii.h"
#include "platform/text.h"

namespace ostrelan {
namespace {

void drop_trailing_dot(std::string& host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
}

bool url_admits(std::string url_host_text, std::string_view host) {
  drop_trailing_dot(url_host_text);
  std::string_view pattern = url_host_text;
  bool suffix = false;
  if (pattern.starts_with("*.")) {
    pattern.remove_prefix(2);
    suffix = true;
  } else if (pattern.starts_with('.')) {
    pattern.remove_prefix(1);
    suffix = true;
  }
  if (!suffix) return host == pattern;
  // A bare "*." or "." leaves nothing to match, so it admits no host rather than every host.
  if (pattern.empty()) return false;
  if (host == pattern) return true;
  // Only a whole label boundary counts: "evil-api.s" does not end in ".api.s".
  return host.size() > pattern.size() && host.ends_with(pattern) && host[host.size() - pattern.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (const std::size_t scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    text.remove_prefix(scheme_end + 3);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  // The last '@' ends the userinfo: "a@b@host:1" leaves "host:1".
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  if (text.empty()) return std::nullopt;

  std::string_view host;
  if (text.front() == '[') {
    text.remove_prefix(1);
    // Without a closing ']' the rest of the text is taken as the host.
    host = text.substr(0, text.find(']'));
  } else {
    host = text.substr(0, text.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return ascii_lowered(host);
}

bool host_matches_entry_urls(const Entry& entry, std::string_view host_text) {
  const std::size_t first = host_text.find_first_not_of("[]");
  if (first == std::string_view::npos) return false;
  // Strips brackets from both ends: "[::1]" becomes "::1". A text made only of brackets was
  // already refused above.
  host_text = host_text.substr(first, host_text.find_last_not_of("[]") - first + 1);
  std::string host = ascii_lowered(host_text);
  drop_trailing_dot(host);

  if (!entry.data) return false;
  for (const std::string& url : entry.data->urls) {
    std::optional<std::string> candidate = url_host(url);
    if (candidate && url_admits(std::move(*candidate), host)) return true;
  }
  return false;
}

}  // namespace ostrelan
