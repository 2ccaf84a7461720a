/*
 * Pure string work on the CONNECT authority and each request's target. parse_request_target splits
 * a target by hand into a scheme flag, an authority and a path-and-query. request_names builds the
 * upstream URL, match URL and log name from those parts. host_binding_mismatch falls back to the
 * parsed authority when no Host line is present. The byte-class helpers back is_host_value and
 * upstream_uri_error, which check Host values and the forwarded URI against fixed character sets.
 */
#include "tunnel/request_target.h"

#include <algorithm>

#include "http/connect_preamble.h"
#include "platform/ascii.h"
#include "platform/display_escape.h"

namespace ostrelan {

namespace {

// Each pair is an inclusive range.
bool in_ranges(unsigned char b, std::initializer_list<std::pair<unsigned char, unsigned char>> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [b](auto r) { return b >= r.first && b <= r.second; });
}

// Bytes a path may carry unencoded, plus the '"', '{' and '}' that clients send as they are.
bool is_path_byte(unsigned char b) {
  return in_ranges(b, {{0x21, 0x21}, {0x24, 0x3b}, {0x3d, 0x3d}, {0x40, 0x5f}, {0x61, 0x7a}, {0x7c, 0x7c},
                       {0x7e, 0x7e}, {'"', '"'}, {'{', '{'}, {'}', '}'}});
}

bool is_query_byte(unsigned char b) { return in_ranges(b, {{0x21, 0x21}, {0x24, 0x3b}, {0x3d, 0x3d}, {0x3f, 0x7e}}); }

// A registered name or IPv4 address: unreserved, sub-delims and percent signs.
bool is_host_byte(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  // '%' is accepted byte by byte here. is_reg_name checks that each '%' starts an escape.
  return std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(b)) != std::string_view::npos;
}

bool is_hex_digit(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
}

bool is_ip_literal_byte(unsigned char b) { return is_hex_digit(b) || b == ':' || b == '.'; }

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A registered name or IPv4 address whose every '%' starts an escape, and
// that is no list.
bool is_reg_name(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == '%') {
      // A '%' needs two hex digits after it. "a%4" is refused because i + 2 reaches its size of 3,
      // while "a%41" passes. The i += 2 then steps over the digits.
      if (i + 2 >= s.size() || !is_hex_digit(static_cast<unsigned char>(s[i + 1])) ||
          !is_hex_digit(static_cast<unsigned char>(s[i + 2])))
        return false;
      i += 2;
    } else if (b == ',' || !is_host_byte(b)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string tunnel_authority(std::string_view host, std::uint16_t port) {
  std::string out;
  // A ':' means an IPv6 literal without brackets. ("::1", 8443) gives "[::1]:8443", and
  // ("example.com", 443) gives "example.com".
  const bool bracket = host.find(':') != std::string_view::npos;
  // Eight extra bytes cover the two brackets, the ':' and up to five port digits.
  out.reserve(host.size() + 8);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  if (port != 443) {
    out += ':';
    out += std::to_string(port);
  }
  return out;
}

RequestTarget parse_request_target(std::string_view target) {
  RequestTarget t;
  // The fragment is dropped in every form. With no '#' the whole target is kept.
  const auto hash = target.find('#');
  auto before_fragment = target.substr(0, hash);
  // Origin form and asterisk form carry only a path-and-query; the authority stays unset.
  if (target.starts_with('/') || target == "*") {
    t.path_and_query = before_fragment;
    return t;
  }
  // A scheme is a letter, then letters, digits, '+', '-' or '.', then "://".
  const auto sep = target.find("://");
  // The scheme is a non-empty prefix before "://" made of letters, digits, '+', '-' or '.', whose
  // first byte is not a digit. "host:443" has no "://", so it is taken as authority form.
  const bool scheme = sep != std::string_view::npos && sep > 0 &&
                      std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(sep), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '+' || c == '-' || c == '.';
                      }) &&
                      !(target[0] >= '0' && target[0] <= '9');
  if (!scheme) {
    t.authority = before_fragment;
    return t;
  }
  t.has_scheme = true;
  auto rest = before_fragment.substr(sep + 3);
  const auto end = rest.find_first_of("/?");
  t.authority = rest.substr(0, end);
  // Present but empty, unlike the authority form where it is absent.
  t.path_and_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return t;
}

RequestNames request_names(std::string_view authority, std::string_view target) {
  const auto t = parse_request_target(target);
  RequestNames n;
  n.path_and_query = t.path_and_query && !t.path_and_query->empty() ? std::string(*t.path_and_query) : "/";
  std::string_view path;
  if (t.path_and_query && (t.has_scheme || !t.path_and_query->empty())) {
    path = std::string_view(n.path_and_query).substr(0, n.path_and_query.find('?'));
    if (path.empty()) path = "/";
  }
  n.upstream_url.reserve(8 + authority.size() + n.path_and_query.size());
  n.upstream_url.append("https://").append(authority).append(n.path_and_query);
  n.match_url.reserve(8 + authority.size() + path.size());
  n.match_url.append("https://").append(authority).append(path);
  n.log_name = escape_for_display(n.match_url);
  return n;
}

bool is_host_value(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    const auto literal = value.substr(1, close - 1);
    const bool ip = std::all_of(literal.begin(), literal.end(),
                                [](char c) { return is_ip_literal_byte(static_cast<unsigned char>(c)); });
    if (!ip || literal.find(':') == std::string_view::npos) return false;
    port = value.substr(close + 1);
  } else {
    // The part before the first ':' must be a registered name. For "a:b:c" the port part ":b:c"
    // fails the digit check. An empty value passes, and so does "h:", since its empty digit run
    // passes.
    const auto colon = value.find(':');
    if (!is_reg_name(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon);
  }
  return port.empty() || (port.front() == ':' && all_digits(port.substr(1)));
}

std::optional<std::string_view> host_field_error(const boost::beast::http::fields& fields) {
  const auto [first, end] = fields.equal_range(boost::beast::http::field::host);
  if (first == end) return std::nullopt;
  if (std::next(first) != end) return "more than one Host";
  if (!is_host_value(std::string_view(first->value().data(), first->value().size()))) return "bad Host";
  return std::nullopt;
}

std::optional<std::string> host_binding_mismatch(const boost::beast::http::fields& fields, std::string_view target,
                                                 std::string_view connect_host) {
  std::optional<std::string_view> candidate;
  const auto [first, end] = fields.equal_range(boost::beast::http::field::host);
  // Lines that do not name one host are reported joined as sent: two lines "a" and "b" give "a,
  // b".
  if (first != end && host_field_error(fields)) {
    // A front end behind the upstream might route by any of them.
    std::string sent;
    for (auto it = first; it != end; ++it) {
      if (it != first) sent += ", ";
      sent.append(it->value().data(), it->value().size());
    }
    return sent;
  }
  if (first != end) candidate = std::string_view(first->value().data(), first->value().size());
  if (!candidate) {
    if (auto t = parse_request_target(target); t.has_scheme && t.authority) {
      auto authority = *t.authority;
      if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      candidate = authority;
    }
  }
  if (!candidate) return std::nullopt;
  // split_host_port leaves only the host, and an empty host passes. "Host: API.example:8443"
  // matches a connect host of "api.example".
  auto host = split_host_port(*candidate).host;
  if (host.empty() || ascii_iequals(host, connect_host)) return std::nullopt;
  return host;
}

std::optional<std::string> upstream_uri_error(boost::beast::http::verb method, std::string_view authority,
                                              std::string_view path_and_query) {
  // A tunnel inside the tunnel has no origin-form target to send upstream.
  if (method == boost::beast::http::verb::connect) return "authority-form target";
  // Nor has "*": it would run into the authority ("https://host*").
  if (!path_and_query.starts_with('/')) return "invalid uri character";
  std::string_view host = authority;
  // A bracketed host may hold only hex digits, ':' and '.'. What follows ']' is left for the port
  // check.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return "invalid authority";
    host = authority.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return is_ip_literal_byte(static_cast<unsigned char>(c)); }))
      return "invalid uri character";
    authority.remove_prefix(close + 1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (!std::all_of(host.begin(), host.end(), [](char c) { return is_host_byte(static_cast<unsigned char>(c)); }))
      return "invalid uri character";
    // What remains is either empty or the ":port" part.
    authority.remove_prefix(host.size());
  }
  if (host.empty()) return "empty host";
  // The port must be a ':' followed by one to five decimal digits.
  if (!authority.empty()) {
    auto port = authority.substr(1);
    if (!authority.starts_with(':') || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "invalid port";
  }
  // The path before the first '?' and the query after it are each checked against their own byte
  // set.
  const auto q = path_and_query.find('?');
  const auto path = path_and_query.substr(0, q);
  const auto query = q == std::string_view::npos ? std::string_view() : path_and_query.substr(q + 1);
  const bool ok =
      std::all_of(path.begin(), path.end(), [](char c) { return is_path_byte(static_cast<unsigned char>(c)); }) &&
      std::all_of(query.begin(), query.end(), [](char c) { return is_query_byte(static_cast<unsigned char>(c)); });
  if (!ok) return "invalid uri character";
  return std::nullopt;
}

}  // namespace ostrelan
