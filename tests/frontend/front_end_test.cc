// The CONNECT front end and the accept loop in-process, driven by raw
// loopback sockets and checked byte for byte. Limits and slot counts are
// shortened through the injected ServerLimits.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "frontend/accept_loop.h"
#include "frontend/connection.h"
#include "platform/unique_fd.h"
#include "runtime/runtime.h"
#include "support/stderr_capture.h"
#include "support/temp_dir.h"
#include "tunnel/server_state.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test::StderrCapture;

constexpr std::string_view kAuth = "Basic b3N0cmVsYW46dG9rZW4=";  // ostrelan:token
constexpr std::string_view kReply407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"ostrelan\"\r\n"
    "Content-Length: 0\r\n\r\n";
constexpr std::string_view kReply503 = "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReply403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
constexpr std::string_view kNotice407 = "proxy: 407 \u2014 CONNECT rejected, bad or missing Proxy-Authorization\n";

std::string authorised(std::string_view target) {
  return "CONNECT " + std::string(target) + " HTTP/1.1\r\nProxy-Authorization: " + std::string(kAuth) + "\r\n\r\n";
}

// A blocking agent socket; every receive is bounded.
class Agent {
 public:
  explicit Agent(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void half_close() { ::shutdown(fd_.get(), SHUT_WR); }

  // Closes with a reset instead of a FIN.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    fd_.reset();
  }

  // Everything until the proxy closes (or the 10 s receive limit passes).
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) {
        timed_out_ = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool timed_out() const { return timed_out_; }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  bool timed_out_ = false;
};

// The front end's part ends with the 200 reply: the tunnel here just closes.
ProxyResult<void> close_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  return {};
}
asio::awaitable<ProxyResult<void>> close_after_reply(tcp::socket socket, std::string, std::string, std::uint16_t,
                                                     std::shared_ptr<const ServerState>) {
  co_return close_socket(socket);
}

struct ServerOptions {
  ServerLimits limits;
  bool allow_private = false;
  bool ask_auth = true;
  AcceptFn accept = default_accept();
};

// The server as serve runs it: the accept loop on a thread of its own (the
// process's main thread in serve), connection tasks on the runtime's workers.
class Server {
 public:
  // Faults escaping a handler are reported as serve reports them.
  explicit Server(ServerOptions options = {}) : runtime_(2, &report_connection_fault) {
    auto state = std::make_shared<ServerState>();
    if (options.ask_auth) state->expected_auth = std::make_shared<const ZeroizingString>(kAuth);
    state->allow_private = options.allow_private;
    state->tunnel_slots = std::make_shared<AsyncSemaphore>(options.limits.tunnel_slots);
    state->pending_slots = std::make_shared<AsyncSemaphore>(options.limits.pending_slots);
    state->limits = options.limits;
    state->tunnel = close_after_reply;
    state_ = state;

    tcp::acceptor listener(loop_io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = listener.local_endpoint().port();
    shutdown_.emplace(loop_io_.get_executor());
    asio::co_spawn(loop_io_,
                   [](tcp::acceptor l, std::shared_ptr<const ServerState> s, NextWorker w, ShutdownSignal& sd,
                      AcceptFn a, std::atomic<bool>& ended) -> asio::awaitable<void> {
                     co_await accept_loop(std::move(l), std::move(s), std::move(w), sd, std::move(a));
                     ended = true;
                   }(std::move(listener), state_, [this] { return runtime_.executor(); }, *shutdown_,
                     std::move(options.accept), loop_ended_),
                   asio::detached);
    loop_thread_ = std::thread([this] { loop_io_.run(); });
  }

  ~Server() {
    loop_io_.stop();
    loop_thread_.join();
  }

  std::uint16_t port() const { return port_; }
  ServerState& state() { return *state_; }
  bool loop_ended() const { return loop_ended_; }

  bool wait_loop_ended(std::chrono::milliseconds limit = 10s) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!loop_ended_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return loop_ended_;
  }

  // One agent: sends `bytes`, then reads until the proxy closes.
  std::string exchange(std::string_view bytes) {
    Agent agent(port_);
    EXPECT_TRUE(agent.connected());
    agent.send(bytes);
    return agent.read_to_end();
  }

 private:
  Runtime runtime_;
  asio::io_context loop_io_;
  std::shared_ptr<ServerState> state_;
  std::optional<ShutdownSignal> shutdown_;
  std::atomic<bool> loop_ended_{false};
  std::uint16_t port_ = 0;
  std::thread loop_thread_;
};

class FrontEnd : public ::testing::Test {
 protected:
  StderrCapture err_;
};

TEST_F(FrontEnd, AuthorisedConnectGetsTheTwoHundredReply) {
  Server server;
  EXPECT_EQ(server.exchange(authorised("api.example:443")), kReply200);
  ASSERT_TRUE(err_.wait_for("CONNECT api.example:443\n"));
  EXPECT_EQ(err_.text(), "CONNECT api.example:443\n");
}

TEST_F(FrontEnd, NoAuthorisationIsAskedForWithoutAnExpectedValue) {
  ServerOptions options;
  options.ask_auth = false;
  Server server(options);
  EXPECT_EQ(server.exchange("CONNECT api.example:443 HTTP/1.1\r\n\r\n"), kReply200);
  EXPECT_EQ(server.exchange("CONNECT\tapi.example:8443\tHTTP/1.1\r\nProxy-Authorization: junk\r\n\r\n"), kReply200);
  ASSERT_TRUE(err_.wait_for("CONNECT api.example:8443\n"));
  EXPECT_EQ(err_.text(), "CONNECT api.example:443\nCONNECT api.example:8443\n");
}

TEST_F(FrontEnd, WrongOrMissingAuthorisationGetsTheFourOhSeven) {
  Server server;
  const std::string token_line = "Proxy-Authorization: " + std::string(kAuth) + "\r\n";
  const std::string heads[] = {
      "CONNECT api.example:443 HTTP/1.1\r\n\r\n",
      "CONNECT api.example:443 HTTP/1.1\r\n" + token_line + "Proxy-Authorization: Basic wrong\r\n\r\n",
      "CONNECT api.example:443 HTTP/1.1\r\nProxy-Authorization: basic b3N0cmVsYW46dG9rZW4=\r\n\r\n",
      "CONNECT api.example:443 HTTP/1.1\r\nProxy-Authorization:\r\n\r\n",
      "CONNECT api.example:443 HTTP/1.1\r\nProxy-Authorization: Basic b3N0cmVsYW46dG9rZW4\r\n\r\n",
      "CONNECT api.example:443 HTTP/1.1\r\nProxy-Authorization: Basic b3N0cmVsYW46dG9rZW4=x\r\n\r\n",
  };
  std::string expected_log;
  for (const auto& head : heads) {
    EXPECT_EQ(server.exchange(head), kReply407) << head;
    expected_log += kNotice407;
  }
  // The last line wins, the name is matched without regard to case or blanks.
  EXPECT_EQ(server.exchange("CONNECT api.example:443 HTTP/1.1\r\nProxy-Authorization: Basic wrong\r\n"
                            " PROXY-AUTHORIZATION :  " +
                            std::string(kAuth) + " \r\n\r\n"),
            kReply200);
  ASSERT_TRUE(err_.wait_for("CONNECT api.example:443\n"));
  EXPECT_EQ(err_.text(), expected_log + "CONNECT api.example:443\n");
}

struct RefusedHead {
  std::string head;
  std::string line;
};

TEST_F(FrontEnd, MalformedHeadsEndWithoutAReply) {
  Server server;
  const RefusedHead cases[] = {
      {"connect api.example:443 HTTP/1.1\r\n\r\n", "OL-5071: only CONNECT is supported\n"},
      {"GET / HTTP/1.1\r\n\r\n", "OL-5071: only CONNECT is supported\n"},
      {"\r\n\r\n", "OL-5071: only CONNECT is supported\n"},
      {"CONNECT\r\n\r\n", "OL-5071: CONNECT missing target\n"},
      {"CONNECT a:1\nX: y\r\n\r\n", "OL-5071: CONNECT preamble not strictly CRLF-framed\n"},
      {"CONNECT \xff:1\r\n\r\n", "OL-5071: CONNECT preamble not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    StderrCapture one;
    EXPECT_EQ(server.exchange(c.head), "") << c.head;
    ASSERT_TRUE(one.wait_for(c.line)) << one.text();
    EXPECT_EQ(one.text(), c.line);
  }
}

TEST_F(FrontEnd, AgentClosingEarlyIsReported) {
  Server server;
  Agent agent(server.port());
  agent.send("CONNECT api.example:443 HTTP/1.1\n\n");  // bare LFs never end the head
  agent.half_close();
  EXPECT_EQ(agent.read_to_end(), "");
  ASSERT_TRUE(err_.wait_for("\n"));
  EXPECT_EQ(err_.text(), "OL-5071: client closed before CONNECT\n");
}

TEST_F(FrontEnd, AResetIsReportedWithTheSystemsText) {
  Server server;
  {
    Agent agent(server.port());
    agent.send("CONNECT api.example:443 HTTP/1.1\r\n");
    agent.reset();
  }
  ASSERT_TRUE(err_.wait_for("\n"));
  EXPECT_EQ(err_.text(), "OL-5071: read CONNECT: Connection reset by peer (os error 104)\n");
}

TEST_F(FrontEnd, TheHeadMustArriveBeforeTheDeadline) {
  ServerOptions options;
  options.limits.preamble_deadline = 300ms;
  Server server(options);
  Agent agent(server.port());
  agent.send("CONNECT api.example:443 HTTP/1.1\r\n");
  EXPECT_EQ(agent.read_to_end(), "");
  EXPECT_FALSE(agent.timed_out());
  ASSERT_TRUE(err_.wait_for("\n"));
  EXPECT_EQ(err_.text(), "OL-5071: CONNECT read timed out\n");
}

TEST_F(FrontEnd, AnOverlongHeadIsRefused) {
  Server server;
  Agent agent(server.port());
  agent.send(std::string(8700, 'x'));
  EXPECT_EQ(agent.read_to_end(), "");
  ASSERT_TRUE(err_.wait_for("\n"));
  EXPECT_EQ(err_.text(), "OL-5071: CONNECT preamble too large\n");
}

TEST_F(FrontEnd, ALongHeadWithinTheLastReadIsTaken) {
  Server server;
  std::string head = authorised("api.example:443");
  head.insert(head.size() - 2, "X-Pad: " + std::string(8500 - head.size() - 9, 'p') + "\r\n");
  ASSERT_EQ(head.size(), 8500u);
  EXPECT_EQ(server.exchange(head), kReply200);
}

TEST_F(FrontEnd, HostsAreEscapedInTheNotices) {
  Server server;
  EXPECT_EQ(server.exchange(authorised("a\x1b[31mb\xe2\x80\xae:444")), kReply200);
  ASSERT_TRUE(err_.wait_for("\n"));
  EXPECT_EQ(err_.text(), "CONNECT a\\x1b[31mb\\u{202e}:444\n");
}

struct GuardCase {
  std::string target;
  std::string host;  // as logged
  std::string port;
  bool refused;
};

const GuardCase kGuardCases[] = {
    {"127.0.0.1:443", "127.0.0.1", "443", true},
    {"[::1]:443", "::1", "443", true},
    {"169.254.169.254:80", "169.254.169.254", "80", true},
    {"10.1.2.3:443", "10.1.2.3", "443", true},
    {"[::ffff:127.0.0.1]:443", "::ffff:127.0.0.1", "443", true},
    {"[fe80::1%25em0]:443", "fe80::1%25em0", "443", true},
    {"api.example%2f:443", "api.example%2f", "443", true},
    {"localhost:443", "localhost", "443", false},
    {"127.1:443", "127.1", "443", false},  // not a strict literal: left to the resolver
    {"93.184.216.34:443", "93.184.216.34", "443", false},
};

TEST_F(FrontEnd, BlockedIpLiteralsAreRefusedAfterTheirConnectLine) {
  Server server;
  for (const auto& c : kGuardCases) {
    StderrCapture one;
    const std::string reply = server.exchange(authorised(c.target));
    std::string expected = "CONNECT " + c.host + ":" + c.port + "\n";
    if (c.refused) {
      EXPECT_EQ(reply, kReply403) << c.target;
      expected += "OL-5070: refusing CONNECT to blocked IP literal " + c.host + "\n";
    } else {
      EXPECT_EQ(reply, kReply200) << c.target;
    }
    ASSERT_TRUE(one.wait_for(expected)) << one.text();
    EXPECT_EQ(one.text(), expected);
  }
}

TEST_F(FrontEnd, TheOptInLiftsTheGuard) {
  ServerOptions options;
  options.allow_private = true;
  Server server(options);
  for (const auto& c : kGuardCases) EXPECT_EQ(server.exchange(authorised(c.target)), kReply200) << c.target;
}

TEST_F(FrontEnd, EveryTunnelSlotHeldGetsTheFiveOhThree) {
  ServerOptions options;
  options.limits.tunnel_slots = 2;
  options.limits.tunnel_slot_wait = 300ms;
  options.limits.pending_slots = 4;
  Server server(options);
  auto first = server.state().tunnel_slots->try_acquire();
  auto second = server.state().tunnel_slots->try_acquire();
  ASSERT_TRUE(first && second);

  Agent agent(server.port());
  agent.send(authorised("[2001:db8::1]:8443"));
  // While it waits for a slot the connection keeps its pending permit: the
  // loop holds one more for its next accept.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (server.state().pending_slots->available() != 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(server.state().pending_slots->available(), 2u);
  EXPECT_EQ(agent.read_to_end(), kReply503);
  ASSERT_TRUE(err_.wait_for("\n"));
  EXPECT_EQ(err_.text(), "OL-5074: all 512 tunnel slots busy; refusing CONNECT to 2001:db8::1\n");

  // A freed slot is granted to the next agent.
  second.reset();
  EXPECT_EQ(server.exchange(authorised("api.example:443")), kReply200);
}

// The grant releases the pending permit: with one permit, a held tunnel does
// not stop the loop from taking the next connection.
TEST_F(FrontEnd, AGrantedTunnelGivesBackItsPendingPermit) {
  ServerOptions options;
  options.limits.pending_slots = 1;
  options.limits.tunnel_slots = 1;
  options.limits.tunnel_slot_wait = 200ms;
  Server server(options);
  Agent first(server.port());
  first.send(authorised("api.example:443"));
  EXPECT_EQ(first.read_to_end(), kReply200);
  EXPECT_EQ(server.exchange("GET / HTTP/1.1\r\n\r\n"), "");
  ASSERT_TRUE(err_.wait_for("OL-5071: only CONNECT is supported\n")) << err_.text();
}

TEST_F(FrontEnd, ASlowAgentDoesNotDelayAnother) {
  ServerOptions options;
  options.limits.preamble_deadline = 60s;
  options.limits.pending_slots = 8;
  Server server(options);
  Agent slow(server.port());
  slow.send("CONNECT api.example:443 HTTP/1.1\r\nProxy-Auth");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server.exchange("CONNECT api.example:443 HTTP/1.1\r\n\r\n"), kReply407);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(FrontEnd, CtrlCEndsTheLoopAndClosesTheListener) {
  ServerOptions options;
  options.limits.pending_slots = 1;
  Server server(options);
  // The one permit is held by an agent that never sends: the loop waits for a permit.
  Agent idle(server.port());
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(server.wait_loop_ended());
  Agent late(server.port());
  EXPECT_FALSE(late.connected());
}

TEST_F(FrontEnd, CtrlCWhileWaitingForAConnection) {
  Server server;
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_TRUE(server.wait_loop_ended());
  Agent late(server.port());
  EXPECT_FALSE(late.connected());
}

// Many agents at once over few slots: every one is answered, and every
// permit finds its way back.
TEST_F(FrontEnd, ConcurrentAgentsLoseNoPermits) {
  ServerOptions options;
  options.limits.pending_slots = 8;
  options.limits.tunnel_slots = 3;
  options.limits.tunnel_slot_wait = 20s;
  Server server(options);
  constexpr int kAgents = 48;
  std::atomic<int> granted{0}, refused{0}, other{0};
  std::vector<std::thread> agents;
  for (int i = 0; i < kAgents; ++i) {
    agents.emplace_back([&, i] {
      Agent agent(server.port());
      agent.send(i % 3 == 0 ? std::string("CONNECT api.example:443 HTTP/1.1\r\n\r\n")
                            : authorised("host" + std::to_string(i) + ".example:443"));
      const std::string reply = agent.read_to_end();
      (reply == kReply200 ? granted : reply == kReply407 ? refused : other)++;
    });
  }
  for (auto& t : agents) t.join();
  EXPECT_EQ(granted.load(), kAgents - kAgents / 3);
  EXPECT_EQ(refused.load(), kAgents / 3);
  EXPECT_EQ(other.load(), 0);
  // Tasks end just after their last write: wait (bounded) for the permits.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while ((server.state().tunnel_slots->available() != 3 || server.state().pending_slots->available() != 7) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(server.state().tunnel_slots->available(), 3u);
  EXPECT_EQ(server.state().pending_slots->available(), 7u);  // the loop holds one for its next accept
}

// Out of descriptors every accept fails at once; the loop must pause between
// attempts rather than spin.
TEST_F(FrontEnd, RunningOutOfDescriptorsDoesNotSpin) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  options.limits.accept_backoff = 50ms;
  options.accept = [attempts](tcp::acceptor&, asio::any_io_executor ex) -> asio::awaitable<AcceptResult> {
    ++*attempts;
    co_return AcceptResult{boost::system::error_code(EMFILE, boost::system::system_category()), tcp::socket(ex)};
  };
  Server server(options);
  std::this_thread::sleep_for(500ms);
  const int seen = attempts->load();
  EXPECT_GE(seen, 3);
  EXPECT_LE(seen, 15);  // about one per 50 ms; a spinning loop makes many thousands
  // Ctrl-C still ends the loop while it pauses.
  ASSERT_EQ(::raise(SIGINT), 0);
  EXPECT_TRUE(server.wait_loop_ended());
}

TEST(AcceptErrors, RunningOutOfDescriptorsOrMemoryCountsAsExhaustion) {
  using boost::system::error_code;
  using boost::system::system_category;
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(is_resource_exhaustion(error_code(e, system_category())));
  for (int e : {ECONNABORTED, EPROTO, EPERM, EINVAL}) {
    EXPECT_FALSE(is_resource_exhaustion(error_code(e, system_category())));
  }
  EXPECT_TRUE(is_resource_exhaustion(boost::asio::error::no_descriptors));
}

// Other accept failures are retried at once and the loop goes on serving.
TEST_F(FrontEnd, OtherAcceptFailuresAreDroppedSilently) {
  auto attempts = std::make_shared<std::atomic<int>>(0);
  ServerOptions options;
  options.accept = [attempts](tcp::acceptor& l, asio::any_io_executor ex) -> asio::awaitable<AcceptResult> {
    if (++*attempts <= 3) {
      co_return AcceptResult{boost::system::error_code(ECONNABORTED, boost::system::system_category()),
                             tcp::socket(ex)};
    }
    co_return co_await default_accept()(l, ex);
  };
  Server server(options);
  EXPECT_EQ(server.exchange(authorised("api.example:443")), kReply200);
  EXPECT_GE(attempts->load(), 4);
  ASSERT_TRUE(err_.wait_for("\n"));
  EXPECT_EQ(err_.text(), "CONNECT api.example:443\n");
}

// A library that throws inside one connection ends that connection with an
// OL-5071 line: thrown in the task's own code, or in a completion handler on
// a worker, which the task was waiting for. serve, the tunnel slot and every
// other connection go on.
asio::awaitable<ProxyResult<void>> throw_in_task(tcp::socket, std::string, std::string, std::uint16_t,
                                                 std::shared_ptr<const ServerState>) {
  throw std::length_error("field value too large");
  co_return ProxyResult<void>{};
}

asio::awaitable<ProxyResult<void>> throw_in_handler(tcp::socket socket, std::string, std::string, std::uint16_t,
                                                    std::shared_ptr<const ServerState>) {
  auto ex = co_await asio::this_coro::executor;
  // Named, not temporaries: GCC 12 destroys a temporary closure inside a co_await twice.
  auto initiation = [ex](auto handler) {
    asio::post(ex, [h = std::move(handler)]() mutable { throw std::length_error("field name too large"); });
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiation), asio::use_awaitable);
  co_await std::move(op);
  co_return close_socket(socket);
}

TEST_F(FrontEnd, ALibraryThrowingInsideAConnectionEndsOnlyThatConnection) {
  ServerOptions options;
  options.limits.tunnel_slots = 1;  // a slot the failed connection kept would refuse the next one
  options.limits.tunnel_slot_wait = 200ms;
  Server server(options);
  for (const auto& [tunnel, line] :
       {std::pair{&throw_in_task, "OL-5071: connection task: field value too large\n"},
        std::pair{&throw_in_handler, "OL-5071: connection task: field name too large\n"}}) {
    StderrCapture one;
    server.state().tunnel = tunnel;
    Agent agent(server.port());
    agent.send(authorised("api.example:443"));
    EXPECT_EQ(agent.read_to_end(), kReply200);  // then the close
    EXPECT_FALSE(agent.timed_out());
    ASSERT_TRUE(one.wait_for(line)) << one.text();
  }
  server.state().tunnel = close_after_reply;
  EXPECT_EQ(server.exchange(authorised("api.example:443")), kReply200);
}

// Accepted sockets never leak into a child process, and are non-blocking from
// the accept on.
std::atomic<int> g_sockets_right{0};  // close-on-exec and non-blocking
std::atomic<int> g_sockets_seen{0};
asio::awaitable<ProxyResult<void>> record_socket_flags(tcp::socket socket, std::string, std::string, std::uint16_t,
                                                       std::shared_ptr<const ServerState>) {
  const int fd_flags = ::fcntl(socket.native_handle(), F_GETFD);
  const int fl_flags = ::fcntl(socket.native_handle(), F_GETFL);
  if (fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0 && fl_flags >= 0 && (fl_flags & O_NONBLOCK) != 0)
    ++g_sockets_right;
  ++g_sockets_seen;
  co_return close_socket(socket);
}

// The loop takes a connection that is already waiting with its own accept4,
// and otherwise waits in Asio's accept, which sets no flags itself. The loop
// runs on this thread, so each connection is made where it takes one path for
// certain: three before the loop starts, one once it is parked in the wait.
TEST_F(FrontEnd, AcceptedSocketsAreCloseOnExecAndNonBlocking) {
  g_sockets_right = 0;
  g_sockets_seen = 0;
  Runtime workers(1);
  asio::io_context loop_io;
  tcp::acceptor listener(loop_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  auto state = std::make_shared<ServerState>();
  state->expected_auth = std::make_shared<const ZeroizingString>(kAuth);
  state->tunnel_slots = std::make_shared<AsyncSemaphore>(16);
  state->pending_slots = std::make_shared<AsyncSemaphore>(16);
  state->tunnel = record_socket_flags;
  ShutdownSignal shutdown(loop_io.get_executor());

  const auto connect_agent = [&](std::vector<std::unique_ptr<Agent>>& agents) {
    agents.push_back(std::make_unique<Agent>(port));
    ASSERT_TRUE(agents.back()->connected());
    agents.back()->send(authorised("api.example:443"));
  };
  // Runs the loop until `n` sockets have been looked at, then until it waits.
  const auto run_until_seen = [&](int n) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (g_sockets_seen < n && std::chrono::steady_clock::now() < end) {
      if (loop_io.poll() == 0) std::this_thread::sleep_for(1ms);
    }
    while (loop_io.poll() > 0) {
    }
  };

  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < 3; ++i) connect_agent(agents);
  asio::co_spawn(loop_io, accept_loop(std::move(listener), state, [&] { return workers.executor(); }, shutdown),
                 asio::detached);
  run_until_seen(3);
  EXPECT_EQ(g_sockets_seen.load(), 3);
  EXPECT_EQ(g_sockets_right.load(), 3) << "taken by accept4";

  // Nothing waits now: the loop is parked in Asio's accept.
  connect_agent(agents);
  run_until_seen(4);
  EXPECT_EQ(g_sockets_seen.load(), 4);
  EXPECT_EQ(g_sockets_right.load(), 4) << "taken by Asio's accept";
  for (auto& agent : agents) EXPECT_EQ(agent->read_to_end(), kReply200);

  ASSERT_EQ(::raise(SIGINT), 0);
  loop_io.run();  // returns once the loop has ended
}

// A loop that always finds a connection waiting still gives Ctrl-C its turn:
// with a Ctrl-C already delivered, it stops long before the backlog is empty.
TEST_F(FrontEnd, CtrlCIsSeenWhileConnectionsAreWaiting) {
  constexpr int kWaiting = 200;
  Runtime workers(1);
  asio::io_context loop_io;
  tcp::acceptor listener(loop_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  std::vector<std::unique_ptr<Agent>> agents;
  for (int i = 0; i < kWaiting; ++i) agents.push_back(std::make_unique<Agent>(port));
  auto state = std::make_shared<ServerState>();
  state->tunnel_slots = std::make_shared<AsyncSemaphore>(16);
  state->pending_slots = std::make_shared<AsyncSemaphore>(4096);
  state->tunnel = close_after_reply;
  ShutdownSignal shutdown(loop_io.get_executor());
  ASSERT_EQ(::raise(SIGINT), 0);
  asio::co_spawn(loop_io, accept_loop(std::move(listener), state, [&] { return workers.executor(); }, shutdown),
                 asio::detached);
  loop_io.run();  // returns once the loop has ended
  // Each accepted agent sent nothing: its task still holds its pending permit.
  const auto accepted = 4096 - static_cast<int>(state->pending_slots->available());
  EXPECT_LT(accepted, kWaiting / 2);
  agents.clear();
}

}  // namespace
}  // namespace ostrelan
