#include "proxy_agent.h"

#include "http/beast_parser.h"

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/write.hpp>

// GCC 12 pairs Asio's coroutine-frame allocation with its sized operator
// delete and warns; Asio frees the frame with the matching function.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrelan::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Tally {
  std::mutex mutex;
  AgentOutcome outcome;
  std::atomic<int> running{0};

  void fail(int a, const std::string& what) {
    std::lock_guard lock(mutex);
    outcome.failures.push_back("agent " + std::to_string(a) + ": " + what);
  }
  void answered(const AgentResponseMsg& res, bool right) {
    std::lock_guard lock(mutex);
    if (right) ++outcome.correct;
    if (res.result_int() == 502 || res.result_int() == 504) outcome.error_bodies.push_back(res.body());
  }
};

// Each agent has a TLS context of its own, as separate agent processes do.
ssl::context agent_context(const AgentPlan& plan) {
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(plan.ca_file);
  ctx.set_verify_mode(ssl::verify_peer);
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.native_handle(), alpn, sizeof alpn);
  return ctx;
}

asio::awaitable<void> one_agent(const AgentPlan& plan, int a, Tally& tally) {
  struct Done {
    Tally& t;
    ~Done() { --t.running; }
  } done{tally};
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [connect_ec] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), plan.proxy_port), kTuple);
  if (connect_ec) co_return tally.fail(a, "connect: " + connect_ec.message());

  const std::string authority = plan.target_host + ":" + std::to_string(plan.target_port);
  std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (!plan.proxy_authorization.empty()) head += "Proxy-Authorization: " + plan.proxy_authorization + "\r\n";
  head += "\r\n";
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple); ec) {
    co_return tally.fail(a, "CONNECT: " + ec.message());
  }
  // The proxy sends nothing behind its reply until the agent starts TLS.
  std::string reply;
  if (auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(reply), "\r\n\r\n", kTuple); ec) {
    co_return tally.fail(a, "CONNECT reply: " + ec.message());
  }
  if (!reply.starts_with("HTTP/1.1 200 ")) co_return tally.fail(a, "CONNECT refused: " + reply);

  ssl::context ctx = agent_context(plan);
  ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  stream.set_verify_callback(ssl::host_name_verification(plan.target_host));
  if (auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple); ec) {
    co_return tally.fail(a, "TLS: " + ec.message());
  }
  beast::flat_buffer buffer;
  for (int r = 0; r < plan.requests; ++r) {
    AgentRequestMsg req = plan.make(a, r);
    req.version(11);
    req.set(http::field::host, authority);
    req.keep_alive(true);
    req.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(stream, req, kTuple); ec) {
      co_return tally.fail(a, "request " + std::to_string(r) + ": " + ec.message());
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple); ec) {
      co_return tally.fail(a, "response " + std::to_string(r) + ": " + ec.message());
    }
    const AgentResponseMsg res = parser.release();
    const bool right = plan.check(a, r, res);
    tally.answered(res, right);
    if (!right) tally.fail(a, "wrong answer " + std::to_string(r) + ": " + res.body().substr(0, 300));
  }
  boost::system::error_code ignored;
  stream.lowest_layer().close(ignored);
}

}  // namespace

AgentOutcome run_agents(const AgentPlan& plan) {
  Tally tally;  // outlives the io_context, which destroys unfinished agents
  tally.running = plan.agents;
  asio::io_context io(plan.threads);
  for (int a = 0; a < plan.agents; ++a) {
    asio::co_spawn(asio::make_strand(io), one_agent(plan, a, tally), asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < plan.threads; ++i) threads.emplace_back([&] { io.run_for(plan.limit); });
  for (auto& t : threads) t.join();
  io.stop();
  AgentOutcome out;
  {
    std::lock_guard lock(tally.mutex);
    out = tally.outcome;
  }
  out.finished = tally.running.load() == 0;
  return out;
}

}  // namespace ostrelan::test
