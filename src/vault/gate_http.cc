#include "vault/gate_http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "core/unique_handle.h"
#include "platform/ascii.h"

namespace ostrelan {

// ---------------------------------------------------------------------------
// Root certificates.

namespace {

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) std::abort();
  });
}

}  // namespace

// The TLS sessions (and name lookups) that calls verified against these roots
// leave behind, for the next call to resume: a resumed handshake skips the
// certificate chain's parsing and verification. Kept per root store, so a
// session is never resumed under roots that did not verify it. Connections
// are not shared: every call still opens its own.
class GateRoots::Sessions {
 public:
  Sessions() {
    curl_init_once();
    share_.reset(curl_share_init());
    if (!share_) std::abort();  // out of memory
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &Sessions::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &Sessions::unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  CURLSH* handle() const { return share_.get(); }

 private:
  std::mutex& mutex_for(curl_lock_data data) {
    return data == CURL_LOCK_DATA_SSL_SESSION ? session_mutex_ : data == CURL_LOCK_DATA_DNS ? dns_mutex_ : share_mutex_;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Sessions*>(user)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Sessions*>(user)->mutex_for(data).unlock(); }

  // Declared before the share, so they outlive its cleanup, which locks.
  std::mutex session_mutex_;
  std::mutex dns_mutex_;
  std::mutex share_mutex_;
  std::unique_ptr<CURLSH, FreeWith<curl_share_cleanup>> share_;
};

struct GateRoots::Impl {
  std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>> store;
  // Mutable: a const GateRoots still records the sessions its calls make.
  mutable GateRoots::Sessions sessions;
};

GateRoots::GateRoots(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GateRoots::~GateRoots() = default;

std::shared_ptr<const GateRoots> GateRoots::load(const std::string& file, const std::string& dirs) {
  auto impl = std::make_unique<Impl>();
  impl->store.reset(X509_STORE_new());
  if (!impl->store) std::abort();  // out of memory
  // A missing or unreadable location leaves the store without those roots;
  // the TLS handshake then fails and says so.
  if (!file.empty()) X509_STORE_load_file(impl->store.get(), file.c_str());
  // OpenSSL's hashed-directory lookup splits the list at ':' itself.
  if (!dirs.empty()) X509_STORE_load_path(impl->store.get(), dirs.c_str());
  ERR_clear_error();
  return std::shared_ptr<const GateRoots>(new GateRoots(std::move(impl)));
}

std::shared_ptr<const GateRoots> GateRoots::from_environment() {
  static const std::shared_ptr<const GateRoots> roots = [] {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    std::string file = env("SSL_CERT_FILE");
    std::string dirs = env("SSL_CERT_DIR");
    if (file.empty() && dirs.empty()) {
      file = X509_get_default_cert_file();
      dirs = X509_get_default_cert_dir();
    }
    return load(file, dirs);
  }();
  return roots;
}

// ---------------------------------------------------------------------------
// The exchange, with libcurl's easy interface. Redirects are followed here,
// not by curl, so that the rules (which statuses, 303 to GET, loops, the
// count) and the one deadline over all hops are exact.

namespace {

ProxyError direct(std::string detail) { return ProxyError{kGateCallCode, std::move(detail)}; }

struct Hop {
  int status = 0;
  bool head_done = false;        // the final (non-1xx) head has ended
  bool stopped_at_head = false;  // aborted on purpose: a status that is not 2xx
  bool header_overflow = false;
  bool body_overflow = false;
  std::size_t header_bytes = 0;
  std::optional<std::string> location;
  std::string body;
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (hop.head_done) return n;  // trailers of a chunked body
  std::string_view content = line;
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);

  if (content.starts_with("HTTP/")) {  // a status line starts a new head
    hop.status = 0;
    hop.header_bytes = 0;
    hop.location.reset();
    auto sp = content.find(' ');
    if (sp != std::string_view::npos && content.size() >= sp + 4) {
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        char c = content[i];
        if (c < '0' || c > '9') return 0;
        code = code * 10 + (c - '0');
      }
      hop.status = code;
    }
    return n;
  }
  if (content.empty()) {  // the end of a head
    if (hop.status >= 100 && hop.status < 200) return n;  // informational: another head follows
    hop.head_done = true;
    if (hop.status < 200 || hop.status > 299) {
      hop.stopped_at_head = true;  // the body of a refusal or redirect is never read
      return 0;
    }
    return n;
  }
  hop.header_bytes += content.size() + 2;
  if (hop.header_bytes > kGateHeaderLimit) {
    hop.header_overflow = true;
    return 0;
  }
  if (ascii_istarts_with(content, "location:")) hop.location = std::string(trim_ows(content.substr(9)));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.body.size() + n > kGateBodyLimit) {
    hop.body_overflow = true;
    return 0;
  }
  hop.body.append(data, n);
  return n;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* roots = static_cast<const GateRoots*>(user);
  // The store is shared by reference; this context takes its own count.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), roots->impl().store.get());
  return CURLE_OK;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr*) {
  const int fd = (*static_cast<const std::function<int()>*>(user))();
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int on_sockopt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

bool is_http_url(std::string_view url) { return ascii_istarts_with(url, "http://") || ascii_istarts_with(url, "https://"); }

// The absolute form of `url`, or of `location` relative to `url`.
std::optional<std::string> resolve_url(const std::string& base, const std::string* location) {
  std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>> u(curl_url());
  if (!u) std::abort();
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (location && curl_url_set(u.get(), CURLUPART_URL, location->c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, FreeWith<curl_free>> owned(out);
  return std::string(out);
}

bool is_followed_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

}  // namespace

ProxyResult<std::string> gate_http_post(std::string_view url_in, std::string_view body,
                                        const GateExchangeOptions& options) {
  curl_init_once();
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  std::shared_ptr<const GateRoots> roots = options.roots ? options.roots : GateRoots::from_environment();

  std::string url(url_in);
  bool post = true;
  std::set<std::string> visited;
  visited.insert(resolve_url(url, nullptr).value_or(url));
  std::size_t redirects = 0;

  for (;;) {
    if (!is_http_url(url)) return direct("POST /gate: unsupported URL scheme (only http and https)");
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return direct("POST /gate: timed out after " + std::to_string(options.deadline.count()) + " ms");
    }

    std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>> curl(curl_easy_init());
    if (!curl) return direct("POST /gate: cannot create an HTTP client handle");
    CURL* c = curl.get();
    Hop hop;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    // Headers: only Content-Type (and the Content-Length curl writes for the
    // body) besides Host; curl's default Accept and Expect are removed.
    curl_slist* raw = nullptr;
    auto add = [&raw](const char* h) {
      curl_slist* next = curl_slist_append(raw, h);
      if (!next) std::abort();
      raw = next;
    };
    if (post) add("Content-Type: text/plain");
    add("Accept:");
    add("Expect:");
    std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>> headers(raw);
    std::unique_ptr<curl_slist, FreeWith<curl_slist_free_all>> connect_anywhere(
        options.connected_socket ? curl_slist_append(nullptr, "::127.0.0.1:9") : nullptr);
    if (options.connected_socket && !connect_anywhere) std::abort();

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    // Never through a proxy: the agent's environment names this very proxy.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // Verification uses our own root store, not curl's compiled-in bundle.
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<GateRoots*>(roots.get()));
    curl_easy_setopt(c, CURLOPT_SHARE, roots->impl().sessions.handle());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.connected_socket) {
      curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
      curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, const_cast<std::function<int()>*>(&options.connected_socket));
      curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &on_sockopt);
      // No name is looked up either: every host "connects" to a literal address.
      curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_anywhere.get());
    }
    if (post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    curl.reset();  // the connection is closed here, whatever the outcome

    if (hop.header_overflow) {
      return direct("POST /gate: response header lines exceed " + std::to_string(kGateHeaderLimit) + " bytes");
    }
    if (hop.stopped_at_head) {
      if (!is_followed_redirect(hop.status)) {
        return direct("gate refused handshake (HTTP " + std::to_string(hop.status) + ")");
      }
      if (!hop.location) return direct("POST /gate: redirect without a Location header");
      auto next = resolve_url(url, &*hop.location);
      if (!next) return direct("POST /gate: redirect to an invalid URL");
      if (++redirects > kGateMaxRedirects) {
        return direct("POST /gate: too many redirects (more than " + std::to_string(kGateMaxRedirects) + ")");
      }
      if (!visited.insert(*next).second) return direct("POST /gate: redirect loop at " + *next);
      if (hop.status == 303) post = false;
      url = std::move(*next);
      continue;
    }
    if (hop.body_overflow) return direct("gate reply exceeds " + std::to_string(kGateBodyLimit) + "-byte cap");
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
      return direct((hop.head_done ? "read reply: " : "POST /gate: ") + text);
    }
    if (!hop.head_done || hop.status < 200 || hop.status > 299) {
      return direct("POST /gate: incomplete response head");
    }
    return ProxyResult<std::string>(boost::system::in_place_value, std::move(hop.body));
  }
}

}  // namespace ostrelan
