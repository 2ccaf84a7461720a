#include "vault/gate_http.h"

#include <curl/curl.h>
#include <netdb.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/secure_memory.h"
#include "core/unique_handle.h"
#include "http/beast_parser.h"
#include "platform/ascii.h"
#include "runtime/runtime.h"

namespace ostrelan {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Root certificates, and the one client TLS context verified against them.

namespace {

using SslSessionPtr = std::unique_ptr<SSL_SESSION, FreeWith<SSL_SESSION_free>>;

// How long a resolved gate name is reused, and how many names and sessions
// are kept per root store (a proxy talks to one or two gates).
constexpr auto kNameTtl = std::chrono::seconds(60);
constexpr std::size_t kMaxKept = 64;
// The status line has no limit of its own beyond this guard on memory.
constexpr std::size_t kStatusLineGuard = 100 * 1024;

int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  if (index < 0) std::abort();
  return index;
}

}  // namespace

// The TLS sessions that calls verified against these roots leave behind, for
// the next call to the same host and port to resume: a resumed handshake
// skips the certificate chain. Kept per root store, so a session is never
// resumed under roots that did not verify it. Connections are never shared:
// every call opens its own. Resolved names are kept a minute, as libcurl did.
struct GateRoots::Impl {
  std::unique_ptr<X509_STORE, FreeWith<X509_STORE_free>> store;
  // Mutable: a const GateRoots still makes connections and keeps sessions.
  mutable asio::ssl::context tls{asio::ssl::context::tls_client};
  mutable std::mutex mutex;
  // Kept as their encoded form, one per "host:port": each call decodes its own
  // session object, so no two threads ever share one (OpenSSL counts a
  // session's references where ThreadSanitizer cannot see it). The encoding
  // holds the resumption secret: wiped when let go.
  mutable std::map<std::string, SecretBytes> sessions;
  struct Resolved {
    std::vector<tcp::endpoint> endpoints;
    std::chrono::steady_clock::time_point expires;
  };
  mutable std::map<std::string, Resolved> names;  // by "host:port"

  void keep_session(const std::string& key, SSL_SESSION* session) const {
    const SslSessionPtr owned(session);
    const int size = i2d_SSL_SESSION(session, nullptr);
    if (size <= 0) return;
    SecretBytes encoded(static_cast<std::size_t>(size));
    unsigned char* out = encoded.data();
    if (i2d_SSL_SESSION(session, &out) != size) return;
    std::lock_guard lock(mutex);
    if (sessions.size() >= kMaxKept && !sessions.contains(key)) sessions.clear();
    sessions[key] = std::move(encoded);
  }
  // Taken, not shared: a TLS 1.3 ticket serves one connection (RFC 8446,
  // C.4). The connection that resumes files the ticket it gets in return.
  SslSessionPtr session_for(const std::string& key) const {
    SecretBytes encoded;
    {
      std::lock_guard lock(mutex);
      auto it = sessions.find(key);
      if (it == sessions.end()) return nullptr;
      encoded = std::move(it->second);
      sessions.erase(it);
    }
    const unsigned char* in = encoded.data();
    return SslSessionPtr(d2i_SSL_SESSION(nullptr, &in, static_cast<long>(encoded.size())));
  }
};

namespace {

// What a connection's new-session callback needs to file a session.
struct ConnectionTag {
  const GateRoots::Impl* roots;
  std::string key;
};

int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* tag = static_cast<ConnectionTag*>(SSL_get_ex_data(ssl, connection_index()));
  if (!tag) return 0;
  tag->roots->keep_session(tag->key, session);
  return 1;  // the reference is ours now
}

}  // namespace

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

  SSL_CTX* ctx = impl->tls.native_handle();
  SSL_CTX_set1_cert_store(ctx, impl->store.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &on_new_session);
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
// The exchange: our own HTTP/1.1 client over Asio and Beast, one fresh
// connection per hop, on a private io_context run on the calling thread until
// the deadline. Redirects are followed here, so that the rules (which
// statuses, 303 to GET, loops, the count) and the one deadline over all hops
// are exact.

namespace {

using Clock = std::chrono::steady_clock;

ProxyError direct(std::string detail) { return ProxyError{kGateCallCode, std::move(detail)}; }

bool is_followed_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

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

struct Target {
  bool tls = false;
  std::string host;       // as written, brackets of an IPv6 literal removed
  std::string port;       // decimal, the scheme's default when none is written
  std::string host_header;
  std::string path;       // path and query
  std::optional<asio::ip::address> literal;
};

std::optional<Target> parse_target(const std::string& url) {
  std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>> u(curl_url());
  if (!u) std::abort();
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* out = nullptr;
    if (curl_url_get(u.get(), which, &out, flags) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, FreeWith<curl_free>> owned(out);
    return std::string(out);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = part(CURLUPART_PATH, 0);
  if (!scheme || !host || host->empty() || !port || !path) return std::nullopt;
  Target t;
  if (ascii_iequals(*scheme, "https")) {
    t.tls = true;
  } else if (!ascii_iequals(*scheme, "http")) {
    return std::nullopt;
  }
  t.host_header = *host;
  if (auto written = part(CURLUPART_PORT, 0); written && *written != (t.tls ? "443" : "80")) {
    t.host_header += ":" + *written;
  }
  t.host = *host;
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (auto zone = t.host.find('%'); zone != std::string::npos) t.host.resize(zone);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(t.host, ec);
  if (!ec) t.literal = addr;
  t.port = *port;
  t.path = *path;
  if (auto query = part(CURLUPART_QUERY, 0)) t.path += "?" + *query;
  return t;
}

// A gate name is resolved on a short-lived thread of its own, so that the
// deadline bounds the wait; a resolver that outlives it finishes detached.
struct Resolution {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

std::variant<std::vector<tcp::endpoint>, std::string, std::monostate> resolve_name(const Target& t,
                                                                                  const GateRoots::Impl& roots,
                                                                                  Clock::time_point deadline) {
  const std::string key = t.host + ":" + t.port;
  {
    std::lock_guard lock(roots.mutex);
    auto it = roots.names.find(key);
    if (it != roots.names.end() && it->second.expires > Clock::now()) return it->second.endpoints;
  }
  auto job = std::make_shared<Resolution>();
  std::thread([job, host = t.host, port = t.port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    std::vector<tcp::endpoint> endpoints;
    std::string error;
    if (rc != 0) {
      error = ::gai_strerror(rc);
    } else {
      for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        tcp::endpoint ep;
        std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
        ep.resize(a->ai_addrlen);
        endpoints.push_back(ep);
      }
      ::freeaddrinfo(list);
      if (endpoints.empty()) error = "no address";
    }
    std::lock_guard lock(job->mutex);
    job->endpoints = std::move(endpoints);
    job->error = std::move(error);
    job->done = true;
    job->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(job->mutex);
  if (!job->done_cv.wait_until(lock, deadline, [&] { return job->done; })) return std::monostate{};
  if (!job->error.empty()) return "could not resolve host " + t.host + ": " + job->error;
  {
    std::lock_guard names_lock(roots.mutex);
    if (roots.names.size() >= kMaxKept && !roots.names.contains(key)) roots.names.clear();
    roots.names[key] = GateRoots::Impl::Resolved{job->endpoints, Clock::now() + kNameTtl};
  }
  return job->endpoints;
}

// The response body, held to the cap: bytes are taken up to 1,048,576 and
// one more is an error, so memory never grows past the cap. A declared length
// reserves nothing.
struct CappedBody {
  using value_type = std::string;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        asio::const_buffer b = *it;
        const std::size_t room = kGateBodyLimit - body_.size();
        if (b.size() > room) {
          body_.append(static_cast<const char*>(b.data()), room);
          ec = http::error::body_limit;
          return taken + room;
        }
        body_.append(static_cast<const char*>(b.data()), b.size());
        taken += b.size();
      }
      ec = {};
      return taken;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

enum class Phase { head, body };

struct Hop {
  Phase phase = Phase::head;
  std::optional<std::string> failure;  // the whole detail
  int status = 0;
  std::optional<std::string> location;
  std::string body;
};

std::string request_text(const Target& t, bool post, std::string_view body) {
  std::string r;
  r.reserve(body.size() + t.path.size() + t.host_header.size() + 96);
  r.append(post ? "POST " : "GET ").append(t.path).append(" HTTP/1.1\r\nHost: ").append(t.host_header);
  if (post) {
    r.append("\r\nContent-Type: text/plain\r\nContent-Length: ").append(std::to_string(body.size()));
  }
  r.append("\r\n\r\n");
  if (post) r.append(body);
  return r;
}

template <class Stream>
asio::awaitable<void> talk(Stream& stream, const std::string& request, Hop& hop) {
  constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), as_tuple); ec) {
    hop.failure = "POST /gate: send: " + ec.message();
    co_return;
  }
  beast::flat_buffer buffer;
  // Bounded: a field Beast cannot hold ends the read instead of throwing from inside it.
  std::optional<BoundedResponseParser<CappedBody>> parser;
  for (;;) {  // informational heads come before the final one
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(kStatusLineGuard + kGateHeaderLimit + 2));
    parser->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, *parser, as_tuple);
    if (ec == http::error::header_limit) {
      hop.failure = "POST /gate: response header lines exceed " + std::to_string(kGateHeaderLimit) + " bytes";
      co_return;
    }
    if (ec) {
      hop.failure = "POST /gate: read response head: " + ec.message();
      co_return;
    }
    const auto& head = parser->get();
    // Each header line counts with two bytes for its end: the head less the
    // status line ("HTTP/1.1 200 " and the reason, then CRLF) and the blank line.
    const std::size_t status_line = 13 + head.reason().size() + 2;
    if (n < status_line + 2 || n - status_line - 2 > kGateHeaderLimit) {
      hop.failure = "POST /gate: response header lines exceed " + std::to_string(kGateHeaderLimit) + " bytes";
      co_return;
    }
    hop.status = static_cast<int>(head.result_int());
    if (hop.status >= 100 && hop.status < 200) continue;
    break;
  }
  if (hop.status < 200 || hop.status > 299) {  // a refusal or a redirect: its body is never read
    if (auto it = parser->get().find(http::field::location); it != parser->get().end()) {
      hop.location = std::string(it->value());
    }
    co_return;
  }
  hop.phase = Phase::body;
  auto [ec, n] = co_await http::async_read(stream, buffer, *parser, as_tuple);
  if (ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
    parser->put_eof(ec);  // a body that ends with the connection, closed without a TLS close
  }
  if (ec == http::error::body_limit) {
    hop.failure = "gate reply exceeds " + std::to_string(kGateBodyLimit) + "-byte cap";
    co_return;
  }
  if (ec) {
    hop.failure = "read reply: " + ec.message();
    co_return;
  }
  hop.body = std::move(parser->get().body());
}

std::string tls_failure(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return ec.message();
}

// One request and its response on a fresh connection, ended by the deadline.
Hop run_hop(const Target& t, bool post, std::string_view body, const GateRoots::Impl& roots,
            Clock::time_point deadline, std::chrono::milliseconds budget,
            const std::function<int()>& connected_socket) {
  Hop hop;
  const std::string timed_out = "timed out after " + std::to_string(budget.count()) + " ms";
  std::vector<tcp::endpoint> endpoints;
  if (connected_socket) {
    // The caller's socket stands in for the connection; nothing to resolve.
  } else if (t.literal) {
    endpoints.emplace_back(*t.literal, static_cast<unsigned short>(std::stoul(t.port)));
  } else {
    auto r = resolve_name(t, roots, deadline);
    if (std::holds_alternative<std::monostate>(r)) {
      hop.failure = "POST /gate: " + timed_out;
      return hop;
    }
    if (auto* e = std::get_if<std::string>(&r)) {
      hop.failure = "POST /gate: " + *e;
      return hop;
    }
    endpoints = std::get<std::vector<tcp::endpoint>>(std::move(r));
  }

  asio::io_context ioc(1);
  asio::ssl::stream<tcp::socket> stream(ioc, roots.tls);
  ConnectionTag tag{&roots, t.host + ":" + t.port};
  SSL* ssl = stream.native_handle();
  const std::string request = request_text(t, post, body);
  bool finished = false;

  auto exchange = [&]() -> asio::awaitable<void> {
    constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
    if (connected_socket) {
      const int fd = connected_socket();
      boost::system::error_code ec = asio::error::connection_refused;
      if (fd >= 0) stream.next_layer().assign(tcp::v4(), fd, ec);
      if (ec) {
        if (fd >= 0) ::close(fd);
        hop.failure = "POST /gate: connect to " + t.host + " port " + t.port + ": " + ec.message();
        co_return;
      }
    } else if (auto [ec, ep] = co_await asio::async_connect(stream.next_layer(), endpoints, as_tuple); ec) {
      hop.failure = "POST /gate: connect to " + t.host + " port " + t.port + ": " + ec.message();
      co_return;
    }
    if (!t.tls) {
      co_await talk(stream.next_layer(), request, hop);
      co_return;
    }
    if (t.literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, t.host.c_str());
      SSL_set1_host(ssl, t.host.c_str());
    }
    SSL_set_ex_data(ssl, connection_index(), &tag);
    if (auto session = roots.session_for(tag.key)) SSL_set_session(ssl, session.get());
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple); ec) {
      hop.failure = "POST /gate: TLS handshake with " + t.host + ": " + tls_failure(ssl, ec);
      co_return;
    }
    co_await talk(stream, request, hop);
    // A clean exchange counts as shut down, so freeing the connection does
    // not mark its sessions unresumable; a failed one does.
    if (!hop.failure) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  };
  asio::co_spawn(ioc, exchange(), [&](std::exception_ptr e) {
    finished = true;
    if (!e) return;
    hop.failure = std::string(hop.phase == Phase::head ? "POST /gate: " : "read reply: ") +
                  exception_text(e, "unexpected failure");
  });
  ioc.run_until(deadline);
  if (!finished) {
    // Closing the socket ends every operation still waiting on it at once.
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    ioc.restart();
    ioc.run();
    hop.failure = std::string(hop.phase == Phase::head ? "POST /gate: " : "read reply: ") + timed_out;
  }
  SSL_set_ex_data(ssl, connection_index(), nullptr);
  ERR_clear_error();  // nothing of a failed handshake stays in this thread's error queue
  return hop;  // the connection closes here, whatever the outcome
}

}  // namespace

ProxyResult<std::string> gate_http_post(std::string_view url_in, std::string_view body,
                                        const GateExchangeOptions& options) {
  const auto deadline = Clock::now() + options.deadline;
  std::shared_ptr<const GateRoots> roots = options.roots ? options.roots : GateRoots::from_environment();

  std::string url(url_in);
  bool post = true;
  std::set<std::string> visited;
  visited.insert(resolve_url(url, nullptr).value_or(url));
  std::size_t redirects = 0;

  for (;;) {
    auto target = parse_target(url);
    if (!target) return direct("POST /gate: unsupported or malformed URL (only http and https)");
    if (Clock::now() >= deadline) {
      return direct("POST /gate: timed out after " + std::to_string(options.deadline.count()) + " ms");
    }
    Hop hop = run_hop(*target, post, body, roots->impl(), deadline, options.deadline, options.connected_socket);
    if (hop.failure) return direct(std::move(*hop.failure));
    if (hop.status < 200 || hop.status > 299) {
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
    return ProxyResult<std::string>(boost::system::in_place_value, std::move(hop.body));
  }
}

}  // namespace ostrelan
