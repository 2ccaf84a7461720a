// The host of a vault URL and the destination binding, and the texts derived
// from a request target: its parts, the upstream and match URLs, the URI check
// and the Host binding. Layout: lines; the first is the host to bind, the rest
// are the entry's URLs; the whole input is also taken as one URL and as a
// request target.
#include <string>

#include <boost/beast/http/fields.hpp>

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "platform/text.h"
#include "http/connect_preamble.h"
#include "inject/destination_binding.h"
#include "tunnel/request_target.h"

namespace {

using namespace ostrelan;

void check_url_host(std::string_view text) {
  const auto host = url_host(text);
  if (!host) return;
  FUZZ_CHECK(!host->empty());
  FUZZ_CHECK(*host == ascii_lowered(*host));
  FUZZ_CHECK(host->find_first_of("/?#@") == std::string::npos);
}

bool has_upper(std::string_view s) {
  for (const char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  fuzz::Input in(data, size);
  const std::string host(in.part("\n"));
  Entry entry;
  entry.entry_id = "e";
  entry.data.emplace();
  while (!in.empty()) {
    const std::string_view url = in.part("\n");
    check_url_host(url);
    entry.data->urls.emplace_back(url);
  }
  check_url_host(all);

  const bool admitted = host_matches_entry_urls(entry, host);
  // Letter case of the host never matters.
  FUZZ_CHECK(host_matches_entry_urls(entry, ascii_lowered(host)) == admitted);
  // Nor does one trailing dot.
  if (!host.empty() && host.back() != '.' && host.find_first_of("[]") == std::string::npos) {
    FUZZ_CHECK(host_matches_entry_urls(entry, host + ".") == admitted);
  }
  // An entry without data admits nothing.
  Entry bare;
  FUZZ_CHECK(!host_matches_entry_urls(bare, host));
  // A URL naming the host exactly admits it.
  if (!host.empty() && host.find_first_of("[]:/?#@. \t\r\n\v\f") == std::string::npos && !has_upper(host) &&
      trim_unicode_white_space(host) == host && is_valid_utf8(host)) {
    Entry exact;
    exact.data.emplace();
    exact.data->urls.push_back("https://" + host + "/");
    FUZZ_CHECK(host_matches_entry_urls(exact, host));
  }

  // The tunnel authority splits back into the CONNECT host and port.
  const std::uint16_t port = static_cast<std::uint16_t>(size * 257);
  if (host.find_first_of("[]") == std::string::npos) {
    const HostPort back = split_host_port(tunnel_authority(host, port));
    FUZZ_CHECK(back.host == host && back.port == port);
  }

  // The request target, as the agent sent it after the first line.
  const std::string_view target = all.substr(all.find('\n') == std::string_view::npos ? all.size() : all.find('\n') + 1);
  const RequestTarget parts = parse_request_target(target);
  if (parts.authority) FUZZ_CHECK(parts.authority->data() >= target.data());
  const RequestNames names = request_names(tunnel_authority(host, port), target);
  FUZZ_CHECK(names.upstream_url.starts_with("https://") && names.match_url.starts_with("https://"));
  FUZZ_CHECK(names.match_url.find('?') == std::string::npos || host.find('?') != std::string::npos);
  FUZZ_CHECK(is_valid_utf8(names.log_name));
  const auto method = size % 2 == 0 ? boost::beast::http::verb::get : boost::beast::http::verb::options;
  if (!upstream_uri_error(method, tunnel_authority(host, port), names.path_and_query)) {
    for (const char c : names.upstream_url) {
      const auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b > 0x20 && b < 0x7f);
    }
  }

  boost::beast::http::fields fields;
  if (is_header_text(host)) fields.set(boost::beast::http::field::host, host);
  const auto mismatch = host_binding_mismatch(fields, target, host);
  if (mismatch) FUZZ_CHECK(!mismatch->empty());
  // A Host that passes names one host: no list, no user, no path, nothing
  // outside visible ASCII. The value is judged as the fields keep it, without
  // its surrounding spaces and tabs (the parser drops them from a received
  // line too), so a Host of only white space is an empty host, which passes.
  if (!mismatch && is_header_text(host)) {
    const std::string_view kept = trim_ows(host);
    FUZZ_CHECK(std::string_view(fields[boost::beast::http::field::host]) == kept);
    FUZZ_CHECK(is_host_value(kept));
  }
  if (is_host_value(host)) {
    for (const char c : host) FUZZ_CHECK(c > 0x20 && c < 0x7f);
    FUZZ_CHECK(host.find_first_of(",@/?#\\\"<>") == std::string::npos);
  }
  return 0;
}
