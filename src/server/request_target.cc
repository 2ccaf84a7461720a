/*
 * Tells the form of a request target from its first characters and returns a view into it, or the
 * literal "/", or nothing for authority form.
 */
#include "server/request_target.h"

namespace ostrelan {
namespace {

constexpr bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::string_view without_fragment(std::string_view path_and_query) {
  path_and_query = path_and_query.substr(0, path_and_query.find('#'));
  // "/#top" cuts to an empty view and comes back as "/".
  return path_and_query.empty() ? std::string_view("/") : path_and_query;
}

}  // namespace

std::optional<std::string_view> target_path_and_query(std::string_view target) {
  if (target.empty()) return std::string_view("/");
  if (target.front() == '/') return without_fragment(target);
  if (target == "*") return target;

  std::size_t scheme_len = 0;
  while (scheme_len < target.size() && is_scheme_char(target[scheme_len])) ++scheme_len;
  if (scheme_len > 0 && target.substr(scheme_len).starts_with("://")) {
    const std::string_view rest = target.substr(scheme_len + 3);
    const std::size_t path = rest.find_first_of("/?#");
    if (path == 0) return target;  // absolute form needs an authority
    return without_fragment(path == std::string_view::npos ? std::string_view() : rest.substr(path));
  }
  // "host:443" has none of these, so it is authority form.
  if (target.find_first_of("/?#") == std::string_view::npos) return std::nullopt;
  return target;
}

}  // namespace ostrelan
