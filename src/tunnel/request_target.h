// The texts a request handler derives from the tunnel's CONNECT target and a
// request's target: the authority, the upstream and match URLs, the log name,
// and the Host binding check. No I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>

namespace ostrelan {

// The CONNECT target as a URL authority: the host (bracketed when it holds a
// ':'), then ":port" unless the port is 443. The host is used as received.
std::string tunnel_authority(std::string_view host, std::uint16_t port);

// The parts of a request target that the handler looks at.
struct RequestTarget {
  bool has_scheme = false;
  std::optional<std::string_view> authority;        // absolute and authority forms
  std::optional<std::string_view> path_and_query;  // absent for the authority form; fragment dropped
};
RequestTarget parse_request_target(std::string_view target);

// Built once per request from the tunnel authority and the request target.
struct RequestNames {
  std::string path_and_query;  // "/" when the target has none
  std::string upstream_url;    // "https://" authority path-and-query
  std::string match_url;       // "https://" authority path, the query dropped
  std::string log_name;        // the match URL escaped for display
};
RequestNames request_names(std::string_view authority, std::string_view target);

// Whether a Host value names one host, with or without a port: empty, or a
// registered name or IPv4 address (no ',': a list names several), or an
// IPv6 address in brackets; then optionally ':' and decimal digits.
bool is_host_value(std::string_view value);

// Why the request's Host lines do not name one host (two lines, or a value
// is_host_value refuses), else nothing. No Host line at all names none.
std::optional<std::string_view> host_field_error(const boost::beast::http::fields& fields);

// The Host binding check: the Host header, else the host of an absolute-form
// target, reduced to its host and compared with the connect host ignoring
// ASCII case. Yields the offending host on a mismatch; Host lines that do not
// name one host never pass, and are yielded as sent.
std::optional<std::string> host_binding_mismatch(const boost::beast::http::fields& fields, std::string_view target,
                                                 std::string_view connect_host);

// Why "https://" + authority + path_and_query is not a URI we may forward to,
// or nothing when it is one: the authority must be a bare host (no user
// information, path or query characters) with an optional port, and the path
// (which begins with '/') and query only characters that may appear
// unencoded. A CONNECT request has no such URI.
std::optional<std::string> upstream_uri_error(boost::beast::http::verb method, std::string_view authority,
                                              std::string_view path_and_query);

}  // namespace ostrelan
