/*
 * Strips hop-by-hop headers from one header set. Every token named in Connection is first
 * collected as an owned string, and only then is it erased along with the fixed list. The copies
 * stay valid while the header storage they came from is erased.
 */
#include "tunnel/hop_by_hop.h"

#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "platform/ascii.h"

namespace ostrelan {

namespace {

// Trims spaces and tabs from both ends; an all-blank piece becomes empty and is then skipped.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

void strip_hop_by_hop(boost::beast::http::fields& headers) {
  namespace beast = boost::beast;
  std::vector<std::string> named;
  for (auto range = headers.equal_range(beast::http::field::connection); range.first != range.second; ++range.first) {
    const std::string_view value(range.first->value().data(), range.first->value().size());
    // A Connection value that fails is_header_text is skipped whole, so none of its names are
    // removed.
    if (!is_header_text(value)) continue;
    for (std::size_t start = 0;;) {
      const auto comma = value.find(',', start);
      const auto piece = trim(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
      if (!piece.empty() && !beast::iequals(piece, "close") && !beast::iequals(piece, "keep-alive") &&
          is_http_token(piece))
        named.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  for (const auto& name : named) headers.erase(name);
  for (auto name : kHopByHopHeaders) headers.erase(name);
}

}  // namespace ostrelan
