// A load driver for any HTTPS forward proxy that takes CONNECT with Basic
// proxy authorisation: many agents at once over loopback, and the proxy's own
// work per CPU-second, read from /proc for the process it is given.
//
//   load_driver --proxy PORT --auth 'Basic ...' --target HOST:PORT --ca FILE --pid PID
//               --mode tunnels|keepalive|bodies|idle [--concurrency 64] [--seconds 5]
//               [--threads 4] [--idle-tunnels 512] [--small /small] [--large /1m]
//
// tunnels: each agent opens a tunnel, sends one GET for --small, closes; the
// count is tunnels. keepalive: one tunnel per agent, GET --small again and
// again; the count is requests. bodies: GET --large on one tunnel per agent;
// the count is body bytes. idle: --idle-tunnels tunnels in two batches, each
// tunnel after one GET, held open; the proxy's resident memory grows by the
// figure reported for each tunnel of the second batch (the first may fill
// memory the proxy's heaps kept free after the warm-up).
// Prints one line: mode=... count=... cpu_s=... per_core_s=... [rss_per_tunnel_kib=...]
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

// GCC 12 pairs Asio's coroutine-frame allocation with its sized operator
// delete and warns; Asio frees the frame with the matching function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  unsigned short proxy_port = 0;
  std::string auth, target, ca, mode = "tunnels", small = "/small", large = "/1m";
  int pid = 0, concurrency = 64, threads = 4, idle_tunnels = 512;
  double seconds = 5;
};

struct Counters {
  std::atomic<long> work{0};
  std::atomic<long> failures{0};
  std::atomic<bool> stop{false};
};

// utime + stime of a process, in seconds.
double cpu_seconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class Agent {
 public:
  Agent(asio::io_context& io, ssl::context& ctx, const Options& o) : io_(io), ctx_(ctx), o_(o) {}

  asio::awaitable<bool> open() {
    tcp::socket socket(io_);
    if (auto [ec] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), o_.proxy_port}, kTuple); ec)
      co_return false;
    socket.set_option(tcp::no_delay(true));
    const std::string head = "CONNECT " + o_.target + " HTTP/1.1\r\nHost: " + o_.target +
                             "\r\nProxy-Authorization: " + o_.auth + "\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple); ec) co_return false;
    std::string reply;
    if (auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", kTuple); ec)
      co_return false;
    if (!reply.starts_with("HTTP/1.1 200") && !reply.starts_with("HTTP/1.0 200")) co_return false;
    stream_.emplace(std::move(socket), ctx_);
    const std::string host = o_.target.substr(0, o_.target.rfind(':'));
    SSL_set_tlsext_host_name(stream_->native_handle(), host.c_str());
    buffer_.clear();
    auto [ec] = co_await stream_->async_handshake(ssl::stream_base::client, kTuple);
    co_return !ec;
  }

  // The body's length, or -1.
  asio::awaitable<long> get(const std::string& path) {
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: " + o_.target + "\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(head), kTuple); ec) co_return -1;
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

  void close() {
    if (!stream_) return;
    boost::system::error_code ec;
    stream_->lowest_layer().close(ec);
    stream_.reset();
  }

 private:
  asio::io_context& io_;
  ssl::context& ctx_;
  const Options& o_;
  std::optional<ssl::stream<tcp::socket>> stream_;
  beast::flat_buffer buffer_{16 * 1024};
  std::array<char, 64 * 1024> scratch_;
};

asio::awaitable<void> worker(asio::io_context& io, ssl::context& ctx, const Options& o, Counters& c) {
  auto agent = std::make_unique<Agent>(io, ctx, o);
  if (o.mode == "tunnels") {
    while (!c.stop) {
      const bool ok = co_await agent->open() && co_await agent->get(o.small) >= 0;
      agent->close();
      ok ? ++c.work : ++c.failures;
    }
    co_return;
  }
  if (!co_await agent->open()) {
    ++c.failures;
    co_return;
  }
  const std::string& path = o.mode == "bodies" ? o.large : o.small;
  while (!c.stop) {
    const long n = co_await agent->get(path);
    if (n < 0) {
      ++c.failures;
      co_return;
    }
    c.work += o.mode == "bodies" ? n : 1;
  }
  agent->close();
}

// Opens `n` tunnels, one GET each, and keeps them open until `release`.
asio::awaitable<void> idle_tunnel(asio::io_context& io, ssl::context& ctx, const Options& o, Counters& c,
                                  std::shared_ptr<asio::steady_timer> release) {
  Agent agent(io, ctx, o);
  if (!co_await agent.open() || co_await agent.get(o.small) < 0) {
    ++c.failures;
    co_return;
  }
  ++c.work;
  boost::system::error_code ec;
  co_await release->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  agent.close();
}

int parse(int argc, char** argv, Options& o) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  auto get = [&](const char* k, std::string def) { return args.count(k) ? args[k] : def; };
  o.proxy_port = static_cast<unsigned short>(std::stoi(get("--proxy", "0")));
  o.auth = get("--auth", "");
  o.target = get("--target", "");
  o.ca = get("--ca", "");
  o.mode = get("--mode", "tunnels");
  o.small = get("--small", "/small");
  o.large = get("--large", "/1m");
  o.pid = std::stoi(get("--pid", "0"));
  o.concurrency = std::stoi(get("--concurrency", "64"));
  o.threads = std::stoi(get("--threads", "4"));
  o.idle_tunnels = std::stoi(get("--idle-tunnels", "512"));
  o.seconds = std::stod(get("--seconds", "5"));
  return o.proxy_port != 0 && !o.target.empty() && !o.ca.empty() && o.pid > 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (parse(argc, argv, o) != 0) {
    std::fprintf(stderr, "usage: load_driver --proxy PORT --auth VALUE --target HOST:PORT --ca FILE --pid PID "
                         "--mode tunnels|keepalive|bodies|idle [--concurrency N] [--seconds S] [--threads T]\n");
    return 2;
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(o.ca);
  ctx.set_verify_mode(ssl::verify_peer);
  Counters c;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < o.threads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));

  if (o.mode == "idle") {
    // Warm the proxy first (a leaf minted, pools filled), then measure.
    {
      Options warm = o;
      auto& io = *ios[0];
      for (int i = 0; i < 8; ++i) asio::co_spawn(io, worker(io, ctx, warm, c), asio::detached);
      asio::steady_timer t(io, std::chrono::milliseconds(500));
      t.async_wait([&](auto) { c.stop = true; });
      io.run();
      io.restart();
      c.stop = false;
      c.work = 0;
      c.failures = 0;
    }
    // Two batches of idle tunnels: the first may live in memory the warm-up
    // left free in the proxy's heaps; the second shows what a tunnel costs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long before = rss_kib(o.pid);
    std::vector<std::shared_ptr<asio::steady_timer>> releases;
    for (int t = 0; t < o.threads; ++t) {
      releases.push_back(std::make_shared<asio::steady_timer>(*ios[t], std::chrono::steady_clock::time_point::max()));
    }
    const int batch = o.idle_tunnels / 2;
    const auto open_batch = [&] {
      for (int i = 0; i < batch; ++i) {
        auto& io = *ios[i % o.threads];
        asio::post(io, [&io, &ctx, &o, &c, r = releases[i % o.threads]] {
          asio::co_spawn(io, idle_tunnel(io, ctx, o, c, r), asio::detached);
        });
      }
    };
    const auto settled_rss = [&](long expected) {
      for (int i = 0; i < 600 && c.work + c.failures < expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));  // what the proxy frees after a request has gone
      return rss_kib(o.pid);
    };
    open_batch();
    std::vector<std::thread> threads;
    for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
    const long first = settled_rss(batch);
    const long first_work = c.work;
    open_batch();
    const long after = settled_rss(2L * batch);
    for (int t = 0; t < o.threads; ++t) asio::post(*ios[t], [r = releases[t]] { r->cancel(); });
    for (auto& th : threads) th.join();
    const long second_work = c.work - first_work;
    const double first_per = first_work > 0 ? static_cast<double>(first - before) / static_cast<double>(first_work) : -1;
    const double per = second_work > 0 ? static_cast<double>(after - first) / static_cast<double>(second_work) : -1;
    const double all_per = c.work > 0 ? static_cast<double>(after - before) / static_cast<double>(c.work) : -1;
    std::printf("mode=idle count=%ld failures=%ld rss_before_kib=%ld rss_first_batch_kib=%ld rss_after_kib=%ld "
                "rss_per_tunnel_first_batch_kib=%.1f rss_per_tunnel_all_kib=%.1f rss_per_tunnel_kib=%.1f\n",
                c.work.load(), c.failures.load(), before, first, after, first_per, all_per, per);
    return c.failures == 0 ? 0 : 1;
  }

  for (int i = 0; i < o.concurrency; ++i) {
    auto& io = *ios[i % o.threads];
    asio::co_spawn(io, worker(io, ctx, o, c), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up: leaves minted, tunnels open
  const long w0 = c.work;
  const double cpu0 = cpu_seconds(o.pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  const long w1 = c.work;
  const double cpu1 = cpu_seconds(o.pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.stop = true;
  for (auto& th : threads) th.join();
  const double cpu = cpu1 - cpu0;
  const long count = w1 - w0;
  std::printf("mode=%s count=%ld failures=%ld wall_s=%.2f cpu_s=%.2f per_core_s=%.1f per_s=%.1f rss_kib=%ld\n",
              o.mode.c_str(), count, c.failures.load(), wall, cpu, cpu > 0 ? count / cpu : 0.0, count / wall,
              rss_kib(o.pid));
  return 0;
}
