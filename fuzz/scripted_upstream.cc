#include "scripted_upstream.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "response_stream.h"
#include "ssl_wait.h"

// GCC 12 pairs Asio's coroutine-frame allocation (aligned_alloc) with its
// sized operator delete and warns; the frame is in fact freed by the matching
// aligned free inside Asio.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrelan::fuzz {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A reply's filler stops here: enough to cross every read buffer of the client.
constexpr std::int64_t kMaxPadded = 512 * 1024;
// A request head or body larger than this is no request the proxy sends here.
constexpr std::size_t kMaxRequest = 4 * 1024 * 1024;

// "@<name><k>K<d>@" at the start of `s`: the target length and the directive's size.
std::optional<std::pair<std::int64_t, std::size_t>> size_directive(std::string_view s, std::string_view name) {
  if (s.size() < name.size() + 1 || s[0] != '@' || s.substr(1, name.size()) != name) return std::nullopt;
  std::size_t at = 1 + name.size();
  std::int64_t kib = 0;
  auto [end, err] = std::from_chars(s.data() + at, s.data() + s.size(), kib);
  if (err != std::errc() || kib < 0 || kib > 1024) return std::nullopt;
  at = static_cast<std::size_t>(end - s.data());
  if (at >= s.size() || s[at] != 'K') return std::nullopt;
  ++at;
  std::int64_t delta = 0;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    const bool negative = s[at] == '-';
    ++at;
    auto [dend, derr] = std::from_chars(s.data() + at, s.data() + s.size(), delta);
    if (derr != std::errc() || delta < 0 || delta > 1024 * 1024) return std::nullopt;
    if (negative) delta = -delta;
    at = static_cast<std::size_t>(dend - s.data());
  }
  if (at >= s.size() || s[at] != '@') return std::nullopt;
  return std::pair{std::clamp<std::int64_t>(kib * 1024 + delta, 0, kMaxPadded), at + 1};
}

// Takes every `flag` out of `script`; whether there was one.
bool take_flag(std::string& script, std::string_view flag) {
  bool found = false;
  for (auto at = script.find(flag); at != std::string::npos; at = script.find(flag, at)) {
    script.erase(at, flag.size());
    found = true;
  }
  return found;
}

struct RequestInfo {
  bool head_request = false;
  std::string tag{kUntagged};
  bool chunked = false;
  std::uint64_t length = 0;
  std::string malformed;  // why the head is no request the proxy may send, if it is not
  std::string method;
};

// A request head as the proxy writes it: "METHOD target HTTP/1.x", well-formed
// fields, one framing of the body at most, one tag at most (none when the
// agent named the tag field as hop-by-hop). Anything else reaching the
// upstream is the proxy's fault: a head it should have refused, or bytes of a
// body read as a head.
RequestInfo read_request(std::string_view head) {
  RequestInfo info;
  const auto line_end = head.find("\r\n");
  const auto request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  const auto method = request_line.substr(0, sp1);
  const auto target = sp1 == std::string_view::npos ? std::string_view() : request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto version = sp2 == std::string_view::npos ? std::string_view() : request_line.substr(sp2 + 1);
  const bool target_ok = !target.empty() && std::all_of(target.begin(), target.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f;
  });
  if (!is_http_token(method) || !target_ok || (version != "HTTP/1.1" && version != "HTTP/1.0"))
    info.malformed = "request line";
  info.head_request = method == "HEAD";
  info.method = std::string(method);
  int tags = 0;
  int lengths = 0;
  int codings = 0;
  std::size_t at = line_end;
  while (at != std::string_view::npos && at + 4 <= head.size()) {
    at += 2;
    const auto end = head.find("\r\n", at);
    const auto line = head.substr(at, end - at);
    at = end;
    if (line.empty()) break;
    const auto colon = line.find(':');
    const auto name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (!is_http_token(name) || line.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
      info.malformed = "header line";
      continue;
    }
    const auto value = trim_ows(line.substr(colon + 1));
    if (ascii_iequals(name, kRequestTagField)) {
      ++tags;
      info.tag = std::string(value);
      std::erase(info.tag, kTagMark);
    } else if (ascii_iequals(name, "content-length")) {
      ++lengths;
      const auto [p, err] = std::from_chars(value.data(), value.data() + value.size(), info.length);
      if (value.empty() || err != std::errc() || p != value.data() + value.size()) info.malformed = "content-length";
    } else if (ascii_iequals(name, "transfer-encoding")) {
      ++codings;
      info.chunked = true;
      if (!ascii_iequals(value, "chunked")) info.malformed = "transfer-encoding";
    }
  }
  if (tags > 1) info.malformed = "several tags";
  if (lengths + codings > 1) info.malformed = "several body framings";
  return info;
}

asio::awaitable<bool> read_more(tcp::socket& socket, SSL* ssl, std::string& in) {
  for (;;) {
    const int r = read_into(ssl, in);
    if (r == 1) co_return in.size() <= kMaxRequest;
    if (!co_await wait_for_ssl(socket, ssl, r)) co_return false;
  }
}

asio::awaitable<bool> write_all(tcp::socket& socket, SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t n = 0;
    ERR_clear_error();
    const int r = SSL_write_ex(ssl, bytes.data(), bytes.size(), &n);
    if (r == 1) {
      bytes.remove_prefix(n);
      continue;
    }
    if (!co_await wait_for_ssl(socket, ssl, r)) co_return false;
  }
  co_return true;
}

// The closing alert, sent once; the connection stays open for reading.
asio::awaitable<bool> send_close_notify(tcp::socket& socket, SSL* ssl) {
  for (;;) {
    ERR_clear_error();
    const int r = SSL_shutdown(ssl);
    if (r >= 0) co_return true;
    if (!co_await wait_for_ssl(socket, ssl, r)) co_return false;
  }
}

// Reads past the request body, whose first bytes may be in `in` already.
asio::awaitable<bool> skip_body(tcp::socket& socket, SSL* ssl, std::string& in, const RequestInfo& req) {
  if (req.chunked) {
    for (;;) {
      const auto end = chunked_body_end(in);
      if (end.parse == Parse::Bad) co_return false;
      if (end.parse == Parse::Done) {
        in.erase(0, end.end);
        co_return true;
      }
      if (!co_await read_more(socket, ssl, in)) co_return false;
    }
  }
  if (req.length > kMaxRequest) co_return false;
  while (in.size() < req.length) {
    if (!co_await read_more(socket, ssl, in)) co_return false;
  }
  in.erase(0, static_cast<std::size_t>(req.length));
  co_return true;
}

// Where a directive or a mark may start; any other byte is copied as it is.
constexpr char kDirectiveStarts[] = {'@', kTagMark};

}  // namespace

std::string expand_reply(std::string_view script, std::string_view tag) {
  std::string out;
  out.reserve(script.size());
  std::vector<std::pair<std::size_t, std::int64_t>> heads;  // where each @HEAD stood, and its target
  std::size_t i = 0;
  while (i < script.size()) {
    const auto rest = script.substr(i);
    if (rest.starts_with("@@")) {
      out.append(1, kTagMark).append(tag).append(1, kTagMark);
      i += 2;
    } else if (rest.front() == kTagMark) {
      out += '_';  // only a tag is marked
      ++i;
    } else if (auto pad = size_directive(rest, "PAD")) {
      if (pad->first > static_cast<std::int64_t>(out.size())) out.append(pad->first - out.size(), 'x');
      i += pad->second;
    } else if (auto head = size_directive(rest, "HEAD")) {
      heads.emplace_back(out.size(), head->first);
      i += head->second;
    } else {
      // Plain bytes up to the next directive or mark, in one go.
      const auto next = script.find_first_of(std::string_view(kDirectiveStarts, 2), i + 1);
      const auto run = (next == std::string_view::npos ? script.size() : next) - i;
      out.append(script.substr(i, run));
      i += run;
    }
  }
  // Each @HEAD: filler where it stood, so that the head it is in (up to the
  // next blank line) ends at its target; one outside any head pads like @PAD.
  std::size_t shift = 0;
  for (auto [at, target] : heads) {
    at += shift;
    const auto blank = out.find("\r\n\r\n", at);
    const std::size_t end = blank == std::string::npos ? at : blank + 4;
    if (target <= static_cast<std::int64_t>(end)) continue;
    const auto filler = static_cast<std::size_t>(target) - end;
    out.insert(at, filler, 'x');
    shift += filler;
  }
  return out;
}

ScriptedUpstream::ScriptedUpstream(asio::any_io_executor ex, SSL_CTX* ctx)
    : strand_(asio::make_strand(ex)), acceptor_(strand_), ctx_(ctx) {
  SSL_CTX_up_ref(ctx_);
  // Each reply goes out in as few writes as the socket takes.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(loopback.protocol());
  acceptor_.bind(loopback);
  acceptor_.listen(64);
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(strand_, accept_loop(), asio::detached);
}

void ScriptedUpstream::begin(std::vector<std::string> replies) {
  std::lock_guard lock(mutex_);
  replies_ = std::move(replies);
  next_request_ = 0;
  violation_.clear();
  methods_.clear();
}

void ScriptedUpstream::expect(std::string tag, std::string method) {
  std::lock_guard lock(mutex_);
  methods_[std::move(tag)] = std::move(method);
}

std::string ScriptedUpstream::violation() const {
  std::lock_guard lock(mutex_);
  return violation_;
}

void ScriptedUpstream::end() {
  std::unique_lock lock(mutex_);
  while (open_ != 0) {
    // Wakes every connection from whatever wait it is in: its next SSL call fails and it ends. Again
    // now and then, for a connection accepted after the last round (a late connect of the proxy's).
    asio::post(strand_, [this] {
      for (const auto& [id, fd] : live_) ::shutdown(fd, SHUT_RDWR);
    });
    ended_.wait_for(lock, std::chrono::milliseconds(100), [this] { return open_ == 0; });
  }
}

std::string ScriptedUpstream::reply_for(std::size_t k) const {
  if (replies_.empty()) return {};
  return replies_[std::min(k, replies_.size() - 1)];
}

asio::awaitable<void> ScriptedUpstream::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) continue;
    // Tickets, then a reply: Nagle would hold the second write for the proxy's delayed ACK.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    {
      std::lock_guard lock(mutex_);
      ++open_;
    }
    asio::co_spawn(strand_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ScriptedUpstream::serve(tcp::socket socket) {
  const std::uint64_t id = next_id_++;
  live_.emplace(id, socket.native_handle());
  socket.non_blocking(true);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, socket.native_handle());
  bool open = true;
  for (;;) {
    ERR_clear_error();
    const int r = SSL_accept(ssl);
    if (r == 1) break;
    open = co_await wait_for_ssl(socket, ssl, r);
    if (!open) break;
  }
  std::string in;  // read and not used yet
  while (open) {
    std::size_t head_end;
    // Each co_await a statement of its own: GCC 12 mishandles one inside a condition that short-circuits.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      open = co_await read_more(socket, ssl, in);
      if (!open) break;
    }
    if (!open) break;
    const RequestInfo req = read_request(std::string_view(in).substr(0, head_end + 4));
    in.erase(0, head_end + 4);
    if (!req.malformed.empty()) {
      std::lock_guard lock(mutex_);
      violation_ = "a malformed request head reached the upstream (" + req.malformed + ")";
      break;
    }
    if (req.tag != kUntagged) {
      // A head that is not the one the proxy was handed: the end of an earlier body read as a head, say.
      std::lock_guard lock(mutex_);
      const auto sent = methods_.find(req.tag);
      if (sent == methods_.end() || sent->second != req.method) {
        violation_ = "request " + req.tag + " reached the upstream as method '" + req.method + "', sent as '" +
                     (sent == methods_.end() ? std::string("(no such request)") : sent->second) + "'";
        break;
      }
    }

    std::string held;
    {
      std::lock_guard lock(mutex_);
      held = reply_for(next_request_++);
    }
    std::string script = std::move(held);
    // Flags may stand anywhere in a reply.
    const bool late = take_flag(script, "!late\n");
    const bool close_after = take_flag(script, "!close\n");
    const bool notify = take_flag(script, "!notify\n");
    if (late) {
      if (open = co_await skip_body(socket, ssl, in, req); !open) break;
    }
    const std::string reply = expand_reply(script, req.tag);
    if (reply.empty()) break;
    if (open = co_await write_all(socket, ssl, reply); !open) break;
    if (notify) {
      if (open = co_await send_close_notify(socket, ssl); !open) break;
    }
    if (close_after || reply_end(reply, req.head_request).parse != Parse::Done) break;
    if (!late) {
      if (open = co_await skip_body(socket, ssl, in, req); !open) break;
    }
    if (notify) {
      // The upstream said it is done: another request on this connection could never be answered.
      bool more = !in.empty();
      if (!more) more = co_await read_more(socket, ssl, in);
      if (more) {
        std::lock_guard lock(mutex_);
        violation_ = "a request came on a connection after the upstream's closing alert (it answered " + req.tag + ")";
      }
      break;
    }
  }
  ERR_clear_error();
  SSL_shutdown(ssl);  // the closing alert if the socket takes it, without waiting for the proxy's
  SSL_free(ssl);
  ERR_clear_error();
  live_.erase(id);
  boost::system::error_code ignored;
  socket.close(ignored);
  std::lock_guard lock(mutex_);
  if (--open_ == 0) ended_.notify_all();
}

}  // namespace ostrelan::fuzz
