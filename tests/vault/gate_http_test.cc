// The gate's HTTP transport on its own, byte for byte: replies written by the
// test over socket pairs (the transport's `connected_socket`), a plain TCP
// listener on loopback where the transport connects itself, and the TLS
// set-up refusing names before anything is sent.
#include "vault/gate_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <new>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrelan {
namespace {

// Header lines of exactly `total` bytes, each counted with 2 for its end:
// the Content-Length of a 2-byte body (none for an interim head), then
// padding lines.
std::string header_lines(std::size_t total, bool interim = false) {
  std::string out = interim ? "X-Interim: yes\r\n" : "Content-Length: 2\r\n";
  while (out.size() < total) {
    const std::size_t chunk = std::min<std::size_t>(total - out.size(), 8000);
    if (chunk < 9) {  // too short for a line of its own ("X-Pad: " and the end): lengthen the last one
      out.insert(out.size() - 2, std::string(chunk, 'a'));
      break;
    }
    out += "X-Pad: " + std::string(chunk - 9, 'a') + "\r\n";
  }
  return out;
}

// A peer that answers each hop with a canned reply and records what the
// transport sent it.
class CannedGate {
 public:
  explicit CannedGate(std::vector<std::string> replies) : replies_(std::move(replies)) {
    received_.reserve(replies_.size());  // the peers hold pointers into it
  }
  ~CannedGate() { join(); }

  GateExchangeOptions options() {
    GateExchangeOptions o;
    o.deadline = std::chrono::seconds(20);
    o.roots = GateRoots::load("", "");
    o.connected_socket = [this]() -> int {
      if (next_ >= replies_.size()) return -1;
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
      received_.emplace_back();
      peers_.emplace_back([fd = fds[1], reply = &replies_[next_], got = &received_.back()] {
        std::size_t sent = 0;
        while (sent < reply->size()) {
          const ssize_t n = ::send(fd, reply->data() + sent, reply->size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got->append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
      });
      ++next_;
      return fds[0];
    };
    return o;
  }
  void join() {
    for (auto& t : peers_) {
      if (t.joinable()) t.join();
    }
  }
  // What the transport sent on each hop; complete once join() has returned.
  const std::vector<std::string>& received() const { return received_; }

 private:
  std::vector<std::string> replies_;
  std::size_t next_ = 0;
  std::vector<std::string> received_;
  std::vector<std::thread> peers_;
};

ProxyResult<std::string> post_canned(const std::string& reply) {
  CannedGate gate({reply});
  auto r = gate_http_post("http://127.0.0.1:9/gate", "AAAA", gate.options());
  gate.join();
  return r;
}

std::string failure(const ProxyResult<std::string>& r) {
  return r ? "(success: " + *r + ")" : r.error().display();
}

// ------------------------------------------------- status line and header lines

// The header lines are counted from the bytes that came in: the status line,
// whatever its reason phrase (none at all, one longer than the standard
// phrase), is not part of them and has a bound of its own.
struct HeadCase {
  const char* name;
  std::string status_line;  // without its line end
  std::size_t header_bytes;
  const char* outcome;  // the body, or the whole failure
};

const std::string kStatusOver = "OL-5050: POST /gate: response status line exceeds 102400 bytes";
const std::string kHeadersOver = "OL-5050: POST /gate: response header lines exceed 65536 bytes";

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

const HeadCase kHeadCases[] = {
    {"empty_reason_at_limit", "HTTP/1.1 200 ", 65536, "ok"},
    {"empty_reason_one_over", "HTTP/1.1 200 ", 65537, kHeadersOver.c_str()},
    {"empty_reason_two_over", "HTTP/1.1 200 ", 65538, kHeadersOver.c_str()},
    {"empty_reason_404_one_over", "HTTP/1.1 404 ", 65537, kHeadersOver.c_str()},
    {"empty_reason_404_at_limit", "HTTP/1.1 404 ", 65536, "OL-5050: gate refused handshake (HTTP 404)"},
    {"long_reason_at_limit", "HTTP/1.1 200 Fine, and said at some length", 65536, "ok"},
    {"long_reason_one_over", "HTTP/1.1 200 Fine, and said at some length", 65537, kHeadersOver.c_str()},
    // 102,400 bytes with the line end: the status line's own bound, reached.
    {"status_line_at_its_bound", "HTTP/1.1 200 " + std::string(102400 - 15, 'r'), 65536, "ok"},
    {"status_line_over_small_headers", "HTTP/1.1 200 " + std::string(102400 - 14, 'r'), 40, kStatusOver.c_str()},
    {"status_line_far_over", "HTTP/1.1 200 " + std::string(300 * 1024, 'r'), 40, kStatusOver.c_str()},
    {"status_line_over_headers_over", "HTTP/1.1 200 " + std::string(200 * 1024, 'r'), 70000, kStatusOver.c_str()},
};

class GateHttpHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(GateHttpHead, CountsTheBytesThatCameIn) {
  const HeadCase& c = GetParam();
  const std::string reply = c.status_line + "\r\n" + header_lines(c.header_bytes) + "\r\nok";
  ASSERT_EQ(header_lines(c.header_bytes).size(), c.header_bytes);
  auto r = post_canned(reply);
  if (std::string(c.outcome) == "ok") {
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(*r, "ok");
  } else {
    EXPECT_EQ(failure(r), c.outcome);
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, GateHttpHead, ::testing::ValuesIn(kHeadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Informational heads each get the same count; the final head decides.
TEST(GateHttp, EachInterimHeadIsCountedOnItsOwn) {
  const std::string interim = "HTTP/1.1 100 \r\n" + header_lines(65536, true) + "\r\n";
  auto ok = post_canned(interim + interim + "HTTP/1.1 200 \r\n" + header_lines(65536) + "\r\nok");
  ASSERT_TRUE(ok) << failure(ok);
  EXPECT_EQ(*ok, "ok");
  auto over = post_canned("HTTP/1.1 100 \r\n" + header_lines(65537, true) + "\r\n" + "HTTP/1.1 200 OK\r\n" +
                          header_lines(20) + "\r\nok");
  EXPECT_EQ(failure(over), kHeadersOver);
}

// A chunked reply's framing is held in the read buffer until it ends: one
// that never ends fails the hop once the buffer is full, long before the
// gate's 8 MiB are read; honest framing passes.
TEST(GateHttp, ChunkFramingWithoutEndFailsTheHop) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto honest = post_canned(head + "2;e=1\r\nok\r\n0\r\nX-A: b\r\n\r\n");
  ASSERT_TRUE(honest) << failure(honest);
  EXPECT_EQ(*honest, "ok");
  EXPECT_EQ(failure(post_canned(head + "2;e=" + std::string(8 << 20, 'x'))), "OL-5050: read reply: buffer overflow");
  EXPECT_EQ(failure(post_canned(head + "2\r\nok\r\n0\r\n" + header_lines(8 << 20, true))),
            "OL-5050: read reply: buffer overflow");
}

// ------------------------------------------------- the TLS name check's set-up

// A host name too long for the TLS server name: the hop fails before a byte
// goes out, instead of shaking hands with the name check missing.
TEST(GateHttp, AHostNameTheTlsSetUpRefusesFailsTheHopBeforeAnythingIsSent) {
  std::string host;
  for (int i = 0; i < 5; ++i) host += std::string(60, 'a' + i) + ".";
  host += "example";  // 312 characters, in labels of 60
  CannedGate gate({""});
  auto r = gate_http_post("https://" + host + "/gate", "AAAA", gate.options());
  gate.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  EXPECT_NE(r.error().detail.find("server name"), std::string::npos) << r.error().detail;
  ASSERT_EQ(gate.received().size(), 1u);
  EXPECT_EQ(gate.received()[0].size(), 0u) << "a ClientHello went out";
}

// ------------------------------------------------- connections of its own

// A listener on 127.0.0.1 that the transport connects to itself.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::system_error(errno, std::generic_category(), "listener");
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The descriptor of this process at the other end of `accepted`: the
// transport's side of the connection.
int transport_side_of(int accepted) {
  sockaddr_storage want{};
  socklen_t want_len = sizeof want;
  if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&want), &want_len) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd == accepted) continue;
    sockaddr_storage got{};
    socklen_t got_len = sizeof got;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len) != 0) continue;
    if (got_len == want_len && std::memcmp(&got, &want, want_len) == 0) return fd;
  }
  return -1;
}

// Every other socket of serve is close-on-exec; a child started while a gate
// call is open must not inherit the gate's connection either.
TEST(GateHttp, TheGateConnectionIsCloseOnExec) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    LoopbackListener listener;
    GateExchangeOptions options;
    options.deadline = std::chrono::seconds(20);
    options.roots = GateRoots::load("", "");
    ProxyResult<std::string> r = ProxyError{"", ""};
    std::thread call([&] {
      r = gate_http_post("http://" + host + ":" + std::to_string(listener.port()) + "/gate", "AAAA", options);
    });
    // The call waits for its reply while the test looks at its connection.
    const int accepted = listener.accept();
    EXPECT_GE(accepted, 0) << host;
    const int fd = accepted >= 0 ? transport_side_of(accepted) : -1;
    EXPECT_GE(fd, 0) << host;
    if (fd >= 0) {
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << host;
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (accepted >= 0) {
      EXPECT_EQ(::send(accepted, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    }
    call.join();
    if (accepted >= 0) ::close(accepted);
    EXPECT_TRUE(r) << failure(r);
  }
}

// ------------------------------------------------- exceptions stay inside the call

// The name lookup's thread cannot be started (the process is out of threads):
// the hop fails as a gate call does, with its prefix for the fail-over.
TEST(GateHttp, ALookupThreadThatCannotStartFailsTheCall) {
  LoopbackListener listener;
  GateExchangeOptions options;
  options.deadline = std::chrono::seconds(20);
  options.roots = GateRoots::load("", "");  // nothing resolved yet
  options.start_lookup = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  auto r = gate_http_post("http://localhost:" + std::to_string(listener.port()) + "/gate", "AAAA", options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  EXPECT_NE(r.error().detail.find("Resource temporarily unavailable"), std::string::npos) << r.error().detail;
}

// Whatever else throws on the way (here: no memory to start the lookup)
// ends that call only.
TEST(GateHttp, AnExceptionOnTheWayIsAPostFailure) {
  LoopbackListener listener;
  GateExchangeOptions options;
  options.roots = GateRoots::load("", "");
  options.start_lookup = [](std::function<void()>) { throw std::bad_alloc(); };
  auto r = gate_http_post("http://localhost:" + std::to_string(listener.port()) + "/gate", "AAAA", options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  EXPECT_NE(r.error().detail.find("bad_alloc"), std::string::npos) << r.error().detail;
}

}  // namespace
}  // namespace ostrelan
