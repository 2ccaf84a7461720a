#include "vault/gate_url.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "core/unique_handle.h"
#include "platform/ascii.h"

namespace ostrelan {

namespace {

using CurlUrl = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;

CurlUrl new_url() {
  CurlUrl u(curl_url());
  if (!u) std::abort();  // out of memory
  return u;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart which, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, FreeWith<curl_free>> owned(out);
  return std::string(out);
}

}  // namespace

bool is_followed_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

std::optional<std::string> resolve_gate_url(const std::string& base, const std::string* location) {
  CurlUrl u = new_url();
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (location && curl_url_set(u.get(), CURLUPART_URL, location->c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_URL, 0);
}

std::optional<GateTarget> parse_gate_target(const std::string& url) {
  CurlUrl u = new_url();
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME, 0);
  auto host = url_part(u.get(), CURLUPART_HOST, 0);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = url_part(u.get(), CURLUPART_PATH, 0);
  if (!scheme || !host || host->empty() || !port || !path) return std::nullopt;
  GateTarget t;
  if (ascii_iequals(*scheme, "https")) {
    t.tls = true;
  } else if (!ascii_iequals(*scheme, "http")) {
    return std::nullopt;
  }
  t.host_header = *host;
  if (auto written = url_part(u.get(), CURLUPART_PORT, 0); written && *written != (t.tls ? "443" : "80")) {
    t.host_header += ":" + *written;
  }
  t.host = *host;
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (auto zone = t.host.find('%'); zone != std::string::npos) t.host.resize(zone);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(t.host, ec);
  if (!ec) t.literal = addr;
  t.port = *port;
  t.path = *path;
  if (auto query = url_part(u.get(), CURLUPART_QUERY, 0)) t.path += "?" + *query;
  return t;
}

}  // namespace ostrelan
