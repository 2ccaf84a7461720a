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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz_support.h"
#include "platform/ascii.h"
#include "response_stream.h"
#include "ssl_wait.h"
#include "strict_http.h"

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
// A request that arrives this long after the upstream's closing alert was sent on a connection the proxy knew
// to be closed.
constexpr auto kAlertInFlight = std::chrono::milliseconds(100);
// How long "!pause" holds the upstream's reading.
constexpr auto kPause = std::chrono::milliseconds(50);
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

ScriptedUpstream::ScriptedUpstream(asio::any_io_executor ex, SSL_CTX* ctx, std::string host, const char* address)
    : strand_(asio::make_strand(ex)), acceptor_(strand_), ctx_(ctx), host_(std::move(host)) {
  SSL_CTX_up_ref(ctx_);
  // Each reply goes out in as few writes as the socket takes.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const tcp::endpoint loopback(asio::ip::make_address_v4(address), 0);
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
  seen_.clear();
}

std::vector<SeenRequest> ScriptedUpstream::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void ScriptedUpstream::found(std::string what) {
  std::lock_guard lock(mutex_);
  if (violation_.empty()) violation_ = std::move(what);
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

// Reads a request's body to its end as framed, noting it in seen_[index];
// false when the connection ended first or the framing broke.
asio::awaitable<bool> ScriptedUpstream::read_body(tcp::socket& socket, SSL* ssl, std::string& in,
                                                  const ForwardedFraming& framing, const std::string& tag,
                                                  std::size_t index) {
  for (;;) {
    std::string data;
    std::uint64_t declared = 0;
    std::size_t size = 0;
    bool done = false;
    if (framing.chunked) {
      auto body = parse_strict_chunked(in);
      if (body.parse == Parse::Bad) {
        found("request " + tag + ": its chunked body broke the framing (" + body.why + ")");
        co_return false;
      }
      for (auto text : body.size_texts) {
        if (text.size() > 1 && text.front() == '0') {
          found("request " + tag + ": a chunk size with a leading zero");
          co_return false;
        }
      }
      declared = body.data.size() + body.pending;
      data = std::move(body.data);
      data.append(body.tail);
      done = body.parse == Parse::Done;
      size = body.size;
    } else {
      declared = framing.length;
      data = in.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(framing.length, in.size())));
      done = data.size() == framing.length;
      size = data.size();
    }
    {
      std::lock_guard lock(mutex_);
      auto& entry = seen_[index];
      entry.data = std::move(data);
      entry.declared = declared;
      entry.complete = done;
    }
    if (done) {
      in.erase(0, size);
      co_return true;
    }
    if (framing.length > kMaxRequest) co_return false;
    if (!co_await read_more(socket, ssl, in)) co_return false;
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
    // Every byte that arrives must begin a well-formed request.
    StrictHeadParse parsed;
    for (;;) {
      parsed = parse_strict_head(in, kMaxRequest);
      if (parsed.parse != Parse::Short) break;
      open = co_await read_more(socket, ssl, in);
      if (!open) break;
    }
    if (!open) break;
    if (parsed.parse == Parse::Bad) {
      found("bytes that are no request head reached the upstream (" + parsed.why + ")");
      break;
    }
    const StrictHead& head = parsed.head;
    const ForwardedFraming framing = forwarded_framing(head);
    if (!framing.why.empty()) {
      found("a request head the proxy may not send reached the upstream: " + framing.why);
      break;
    }
    SeenRequest seen;
    seen.method = std::string(head.method);
    seen.target = std::string(head.target);
    seen.head = in.substr(0, head.size);
    seen.host = std::string(head.values("host").front());
    {
      // One Host, naming the host the tunnel was opened to (any port), or none.
      std::string_view host = seen.host;
      if (host.starts_with('[')) {
        host = host.substr(1, host.find(']') - 1);
      } else {
        host = host.substr(0, host.find(':'));
      }
      if (!host.empty() && !ascii_iequals(host, host_)) {
        found("a request reached upstream " + host_ + " with Host '" + seen.host + "'");
        break;
      }
    }
    const auto tags = head.values(kRequestTagField);
    if (tags.size() > 1) {
      found("a request with several tags reached the upstream");
      break;
    }
    seen.tag = tags.empty() ? std::string(kUntagged) : std::string(tags.front());
    std::erase(seen.tag, kTagMark);
    seen.declared = framing.length;
    in.erase(0, head.size);
    std::size_t index;
    {
      std::lock_guard lock(mutex_);
      index = seen_.size();
      seen_.push_back(seen);
    }
    const bool head_request = seen.method == "HEAD";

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
    if (take_flag(script, "!pause\n")) {
      // The body waits in the socket for a while: the proxy's writes of it meet a full buffer.
      asio::steady_timer pause(strand_, kPause);
      co_await pause.async_wait(kTuple);
    }
    if (late) {
      if (open = co_await read_body(socket, ssl, in, framing, seen.tag, index); !open) break;
    }
    const std::string reply = expand_reply(script, seen.tag);
    if (reply.empty()) break;
    if (open = co_await write_all(socket, ssl, reply); !open) break;
    std::chrono::steady_clock::time_point alerted;
    if (notify) {
      if (open = co_await send_close_notify(socket, ssl); !open) break;
      alerted = std::chrono::steady_clock::now();
    }
    if (close_after || reply_end(reply, head_request).parse != Parse::Done) break;
    if (!late) {
      if (open = co_await read_body(socket, ssl, in, framing, seen.tag, index); !open) break;
    }
    if (notify) {
      // The upstream said it is done: another request on this connection could never be answered.
      bool more = !in.empty();
      if (!more) more = co_await read_more(socket, ssl, in);
      // A request already on its way as the alert went out is no fault; with two workers, and under load, the
      // proxy may take its pooled connection while the alert is still in flight.
      if (more && std::chrono::steady_clock::now() - alerted > kAlertInFlight)
        found("a request came on a connection after the upstream's closing alert (it answered " + seen.tag + ")");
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
