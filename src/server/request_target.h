// The path-and-query of an HTTP request target, as the request is forwarded.
#pragma once

#include <optional>
#include <string_view>

namespace ostrelan {

// Origin form ("/p?q") and absolute form ("https://h/p?q") give their path and
// query, any fragment dropped, and "/" when that is empty; "*" is itself. An
// authority-form target ("host:port") has none. A target of no known form is
// taken whole, so nothing in it escapes the reference checks.
std::optional<std::string_view> target_path_and_query(std::string_view target);

}  // namespace ostrelan
