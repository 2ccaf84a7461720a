// The whole server in-process over loopback, as an agent sees it: a tunnel's
// cost, keep-alive requests per second, and body throughput one way and both
// ways at once (an upload echoed back while it is sent). The argument is the
// number of worker threads. The agent and the upstream run in this process
// too, each on one thread of its own, so their work is counted as well.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "in_process_proxy.h"
#include "no_vault.h"

// GCC 12 pairs Asio's coroutine-frame allocation with its sized operator
// delete and warns; Asio frees the frame with the matching function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using ostrelan::test::TlsTestServer;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;
constexpr long kBodySize = 16L << 20;

const std::array<char, kChunk>& pattern() {
  static const auto bytes = [] {
    std::array<char, kChunk> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>('a' + i % 26);
    return a;
  }();
  return bytes;
}

// POST /echo: the body back as it arrives; POST /upload: the body read and
// dropped; GET /download: kBodySize bytes; anything else: "ok".
asio::awaitable<void> upstream(TlsTestServer::Stream& s, int) {
  beast::flat_buffer buffer;
  buffer.reserve(kChunk);  // Beast reads no more than the free room
  std::array<char, kChunk> scratch;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (auto [ec, n] = co_await http::async_read_header(s, buffer, parser, kTuple); ec) co_return;
    const std::string target(parser.get().target());
    const bool echo = target == "/echo";
    if (echo) {
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(parser.content_length().value_or(0)) + "\r\n\r\n";
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), kTuple); ec) co_return;
    }
    long received = 0;
    while (!parser.is_done()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      auto [ec, n] = co_await http::async_read_some(s, buffer, parser, kTuple);
      if (ec && ec != http::error::need_buffer) co_return;
      const std::size_t got = scratch.size() - parser.get().body().size;
      received += static_cast<long>(got);
      if (echo && got > 0) {
        if (auto [wec, w] = co_await asio::async_write(s, asio::buffer(scratch.data(), got), kTuple); wec) co_return;
      }
    }
    if (echo) continue;
    std::string reply;
    if (target == "/download") {
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n";
      if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), kTuple); ec) co_return;
      for (long sent = 0; sent < kBodySize; sent += kChunk) {
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(pattern()), kTuple); ec) co_return;
      }
      continue;
    }
    reply = ostrelan::test::plain_response(target == "/upload" ? std::to_string(received) : "ok");
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(reply), kTuple); ec) co_return;
  }
}

ostrelan::test::InProcessProxy& proxy(int workers) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<ostrelan::test::InProcessProxy>> proxies;
  std::lock_guard lock(mutex);
  auto& p = proxies[workers];
  if (!p) {
    p = std::make_unique<ostrelan::test::InProcessProxy>(ostrelan::ServerLimits{}, upstream,
                                                         std::make_shared<ostrelan::bench::NoVault>(), workers);
  }
  return *p;
}

// One agent with one tunnel, driven from the benchmark's thread.
class Agent {
 public:
  explicit Agent(const ostrelan::test::InProcessProxy& p) : proxy_(p) {
    ctx_.load_verify_file(p.ca_file());
    ctx_.set_verify_mode(ssl::verify_peer);
  }

  bool open() { return run(open_tunnel()); }
  // One request with `upload` body bytes; the response body's length, or -1.
  long request(http::verb method, const char* target, long upload) { return run(exchange(method, target, upload)); }

 private:
  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    io_.run();
    return done.get();
  }

  asio::awaitable<bool> open_tunnel() {
    tcp::socket socket(io_);
    if (auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), proxy_.port()}, kTuple); ec)
      co_return false;
    socket.set_option(tcp::no_delay(true));  // as curl and Node do
    authority_ = "127.0.0.1:" + std::to_string(proxy_.upstream_port());
    const std::string head = "CONNECT " + authority_ + " HTTP/1.1\r\nHost: " + authority_ +
                             "\r\nProxy-Authorization: " + std::string(ostrelan::test::kProxyAuthorization) +
                             "\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple); ec) co_return false;
    std::string reply;
    if (auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", kTuple); ec)
      co_return false;
    if (!reply.starts_with("HTTP/1.1 200 ")) co_return false;
    stream_.emplace(std::move(socket), ctx_);
    buffer_.clear();
    buffer_.reserve(kChunk);  // Beast reads no more than the free room
    auto [ec] = co_await stream_->async_handshake(ssl::stream_base::client, kTuple);
    co_return !ec;
  }

  asio::awaitable<bool> send(http::verb method, const char* target, long upload) {
    std::string head = std::string(http::to_string(method)) + " " + target + " HTTP/1.1\r\nHost: " + authority_ + "\r\n";
    if (upload > 0) head += "Content-Length: " + std::to_string(upload) + "\r\n";
    head += "\r\n";
    if (auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(head), kTuple); ec) co_return false;
    for (long sent = 0; sent < upload; sent += kChunk) {
      const auto n = static_cast<std::size_t>(std::min<long>(kChunk, upload - sent));
      if (auto [ec, w] = co_await asio::async_write(*stream_, asio::buffer(pattern().data(), n), kTuple); ec)
        co_return false;
    }
    co_return true;
  }

  asio::awaitable<long> receive() {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (auto [ec, n] = co_await http::async_read_header(*stream_, buffer_, parser, kTuple); ec) co_return -1;
    if (parser.get().result_int() != 200) co_return -1;
    long received = 0;
    while (!parser.is_done()) {
      parser.get().body().data = scratch_.data();
      parser.get().body().size = scratch_.size();
      auto [ec, n] = co_await http::async_read_some(*stream_, buffer_, parser, kTuple);
      if (ec && ec != http::error::need_buffer) co_return -1;
      received += static_cast<long>(scratch_.size() - parser.get().body().size);
    }
    co_return received;
  }

  // Sending and receiving at once: an echo answers before the upload ends.
  asio::awaitable<long> exchange(http::verb method, const char* target, long upload) {
    auto [sent, received] = co_await (send(method, target, upload) && receive());
    co_return sent ? received : -1;
  }

  const ostrelan::test::InProcessProxy& proxy_;
  asio::io_context io_{1};
  ssl::context ctx_{ssl::context::tls_client};
  std::optional<ssl::stream<tcp::socket>> stream_;
  beast::flat_buffer buffer_;
  std::string authority_;
  std::array<char, kChunk> scratch_;
};

void BM_NewTunnel(benchmark::State& state) {
  auto& p = proxy(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Agent agent(p);
    if (!agent.open() || agent.request(http::verb::get, "/small", 0) != 2) {
      state.SkipWithError("tunnel failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KeepAliveRequest(benchmark::State& state) {
  Agent agent(proxy(static_cast<int>(state.range(0))));
  if (!agent.open()) return state.SkipWithError("tunnel failed");
  for (auto _ : state) {
    if (agent.request(http::verb::get, "/small", 0) != 2) return state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// Bytes through the proxy per iteration: the upload, the download, or both.
void body_throughput(benchmark::State& state, http::verb method, const char* target, long upload, long expect,
                     long counted) {
  Agent agent(proxy(static_cast<int>(state.range(0))));
  if (!agent.open()) return state.SkipWithError("tunnel failed");
  for (auto _ : state) {
    if (agent.request(method, target, upload) != expect) return state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * counted);
}

void BM_Upload(benchmark::State& state) {
  body_throughput(state, http::verb::post, "/upload", kBodySize, std::to_string(kBodySize).size(), kBodySize);
}
void BM_Download(benchmark::State& state) { body_throughput(state, http::verb::get, "/download", 0, kBodySize, kBodySize); }
void BM_EchoBothWays(benchmark::State& state) {
  body_throughput(state, http::verb::post, "/echo", kBodySize, kBodySize, 2 * kBodySize);
}

void workers(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(2)->Arg(8)->ArgName("workers")->UseRealTime(); }

BENCHMARK(BM_NewTunnel)->Apply(workers);
BENCHMARK(BM_KeepAliveRequest)->Apply(workers);
BENCHMARK(BM_Upload)->Apply(workers);
BENCHMARK(BM_Download)->Apply(workers);
BENCHMARK(BM_EchoBothWays)->Apply(workers);
// Four agents at once, each with a tunnel of its own (the upstream serves them all on one thread).
BENCHMARK(BM_EchoBothWays)->Arg(1)->Arg(4)->ArgName("workers")->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
