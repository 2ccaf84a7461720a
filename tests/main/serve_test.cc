// `serve` through the real binary in a temporary install directory, enrolled
// first by a real `init` against the test vault gate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "main/config.h"
#include "platform/unique_fd.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::ProcessOptions;
using test::ProcessResult;

// The exact bytes the proxy sends when it grants a tunnel; tests compare whole replies against
// them, so any extra header fails them.
constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";

// Encodes base64 independently of the proxy. Each full three-byte group forms a 24-bit value,
// which is split into four 6-bit indices from bit 18 down. A one-byte tail gives two characters
// and "=="; a two-byte tail gives three characters and "=". For "ab", v = 0x616200 gives indices
// 24, 22 and 8, so the result is "YWI=".
std::string base64(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    // Bytes are cast to unsigned char first, so values above 0x7f are not sign-extended into the
    // higher bits.
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8) |
                       static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i + 1 == text.size()) {
    const unsigned v = static_cast<unsigned char>(text[i]) << 16;
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == text.size()) {
    const unsigned v = (static_cast<unsigned char>(text[i]) << 16) | (static_cast<unsigned char>(text[i + 1]) << 8);
    out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// A connection to the proxy on loopback, its reads bounded by 10 s; none when refused.
UniqueFd connect_to(int family, std::uint16_t port) {
  // The receive timeout makes a read fail after 10 s instead of blocking, so a proxy that never
  // answers or never closes cannot hang a test.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // A refused connect returns a UniqueFd holding -1, which callers detect with !fd.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return UniqueFd(-1);
  return fd;
}

// Sends one CONNECT to the proxy and returns what came back before it closed.
std::string connect_through(int family, std::uint16_t port, const std::string& head) {
  UniqueFd fd = connect_to(family, port);
  if (!fd) return "<refused>";
  ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[1024];
  // Reads until the proxy closes, or a read fails or times out, so the result is the whole reply.
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Sends one CONNECT and returns the reply's head, then closes: a granted
// tunnel ends there, before its TLS handshake, at once rather than at a limit.
std::string connect_and_leave(int family, std::uint16_t port, const std::string& head) {
  UniqueFd fd = connect_to(family, port);
  if (!fd) return "<refused>";
  ::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL);
  std::string out;
  char c;
  while (!out.ends_with("\r\n\r\n") && ::recv(fd.get(), &c, 1, 0) == 1) out += c;
  return out;
}

// A CONNECT to a fixed host and port, with the user word, a colon and the token base64-encoded as
// the credentials.
std::string connect_head(std::string_view token) {
  return "CONNECT api.example:443 HTTP/1.1\r\nProxy-Authorization: Basic " + base64("ostrelan:" + std::string(token)) +
         "\r\n\r\n";
}

// Returns true for an empty string; callers check the length separately.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

class Serve : public ::testing::Test {
 protected:
  // One gate serves every test in the suite: it is created before the first test and deleted after
  // the last.
  static void SetUpTestSuite() { gate_ = new test::TestGate(); }
  static void TearDownTestSuite() {
    delete gate_;
    gate_ = nullptr;
  }

  void SetUp() override {
    // Each test installs its own binary in its own temporary directory, then runs init so that
    // serve has an enrolled configuration to load.
    binary_ = test::install_proxy(dir_.path());
    ::chmod(dir_.path().c_str(), 0755);
    const auto enrolment = test::mint_gate_enrolment(gate_->host(), gate_->public_key_hex(), gate_->identity());
    ProcessOptions o;
    // init reads the enrolment blob and then its key, one per line, from standard input.
    o.stdin_data = enrolment.blob + "\n" + enrolment.key + "\n";
    o.env["OSTRELAN_PROXY_CONFIRM_VAULT"] = gate_->host();
    const ProcessResult r = test::run_process({binary_.string(), "init"}, o);
    // A failing init stops the test here, since nothing after it would have a configuration.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    port_ = test::TestGate::closed_port();
  }

  // With no host, the listen variable is set to std::nullopt. The port defaults to port_, so
  // callers pass a port string only to try other values.
  ProcessOptions env(std::optional<std::string> host = std::nullopt, std::optional<std::string> port = {}) const {
    ProcessOptions o;
    o.env["OSTRELAN_PROXY_LISTEN"] = std::move(host);
    o.env["OSTRELAN_PROXY_PORT"] = port ? *port : std::to_string(port_);
    return o;
  }

  // Starts serve in the background; the caller reads its output while it runs and ends it with a
  // signal.
  std::unique_ptr<ChildProcess> start(const ProcessOptions& options) const {
    return std::make_unique<ChildProcess>(std::vector<std::string>{binary_.string(), "serve"}, options);
  }

  // Runs serve expecting it to fail at set-up.
  ProcessResult run_failing(const ProcessOptions& options) const {
    ProcessOptions o = options;
    // Bounds the wait, so a serve that wrongly starts listening fails the test instead of hanging
    // it.
    o.timeout = 30s;
    return test::run_process({binary_.string(), "serve"}, o);
  }

  // The exact standard output once serve listens. The token appears only as "<token>", and the
  // last line ends with a quote and a newline, which is the marker the tests wait for.
  std::string banner(const std::string& address) const {
    const std::string token_path = (dir_ / "proxy-auth").string();
    return "ostrelan-proxy 1.7.1 listening on " + address + "\n" +
           "Point your agent at:  HTTPS_PROXY=http://ostrelan:<token>@" + address + "\n" +
           "  Token redacted above; it is stored 0600 at " + token_path + ".\n" +
           "  e.g.  export HTTPS_PROXY=\"http://ostrelan:$(cat " + token_path + ")@" + address + "\"\n";
  }

  std::string token() const { return test::read_file(dir_ / "proxy-auth"); }

  // A reply proves the accept loop runs, and with it the Ctrl-C handler.
  void ensure_looping() const {
    // An unauthenticated CONNECT is answered with 407, so this check needs no token.
    EXPECT_NE(connect_through(AF_INET, port_, "CONNECT a:1\r\n\r\n").find(" 407 "), std::string::npos);
  }

  // Shared by all tests in the suite; set and cleared only by SetUpTestSuite and
  // TearDownTestSuite.
  static test::TestGate* gate_;
  test::TempDir dir_;
  fs::path binary_;
  std::uint16_t port_ = 0;
};

test::TestGate* Serve::gate_ = nullptr;

TEST_F(Serve, PrintsTheBannerServesAndEndsOnCtrlC) {
  auto serve = start(env());
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(serve->wait_for_stdout("\"\n")) << serve->err();
  EXPECT_EQ(serve->out(), banner(address));

  // A created token is 64 lowercase hex characters, stored owner-only, and never printed in the
  // banner.
  const std::string t = token();
  EXPECT_EQ(t.size(), 64u);
  EXPECT_TRUE(is_lower_hex(t)) << t;
  EXPECT_EQ(test::file_mode(dir_ / "proxy-auth"), 0600u);
  EXPECT_EQ(serve->out().find(t), std::string::npos);

  // Each connection's line is awaited before the next step: Ctrl-C drops the
  // tasks still running, and a line not yet printed with them.
  EXPECT_EQ(connect_and_leave(AF_INET, port_, connect_head(t)), kReply200);
  ASSERT_TRUE(serve->wait_for_stderr("OL-5071: MITM handshake")) << serve->err();
  // Dropping the token's last character must give exactly the 407 reply, with the Basic challenge
  // and an empty body.
  EXPECT_EQ(connect_through(AF_INET, port_, connect_head(std::string(t.begin(), t.end() - 1))),
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"ostrelan\"\r\n"
            "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(serve->wait_for_stderr("Proxy-Authorization\n")) << serve->err();

  serve->send_signal(SIGINT);
  const ProcessResult r = serve->wait();
  // SIGINT ends serve with exit code 0, not with death by signal.
  EXPECT_EQ(r.exit_code, 0);
  // The granted agent leaves before its TLS, so its tunnel ends with a handshake failure line.
  EXPECT_TRUE(r.err.starts_with("CONNECT api.example:443\n")) << r.err;
  EXPECT_NE(r.err.find("OL-5071: MITM handshake"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("proxy: 407 \u2014 CONNECT rejected, bad or missing Proxy-Authorization\n"), std::string::npos)
      << r.err;
  // After the exit nothing listens on the port, so the connect is refused.
  EXPECT_EQ(connect_through(AF_INET, port_, connect_head(t)), "<refused>");
}

// Ctrl-C is handled from the moment the listening line is out. A script that
// starts serve in the background and sends Ctrl-C on seeing that line gets an
// exit, even though the process started with SIGINT ignored, where a signal
// that comes before the handler is lost.
TEST_F(Serve, ACtrlCAsSoonAsTheListeningLineIsOutEndsIt) {
  ProcessOptions o = env();
  o.sigint_ignored = true;
  const std::string line = "listening on 127.0.0.1:" + std::to_string(port_) + "\n";
  // Twenty starts, because a lost signal depends on the timing between the printed line and the
  // handler, which one run may not show.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    auto serve = start(o);
    ASSERT_TRUE(serve->wait_for_stdout(line)) << serve->err();
    serve->send_signal(SIGINT);
    // The 10 s wait tells a lost signal, reported as a time-out, apart from a slow exit.
    const ProcessResult r = serve->wait(10s);
    ASSERT_FALSE(r.timed_out) << "Ctrl-C was lost";
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
}

TEST_F(Serve, ReusesTheTokenAndTrimsAWrittenOne) {
  {
    auto first = start(env());
    ASSERT_TRUE(first->wait_for_stdout("\"\n")) << first->err();
    ensure_looping();
    first->send_signal(SIGINT);
    EXPECT_EQ(first->wait().exit_code, 0);
  }
  // The token the first run created is kept, and the second run accepts it without rewriting the
  // file.
  const std::string created = token();
  {
    auto second = start(env());
    ASSERT_TRUE(second->wait_for_stdout("\"\n")) << second->err();
    EXPECT_EQ(connect_through(AF_INET, port_, connect_head(created)), kReply200);
    second->send_signal(SIGINT);
    EXPECT_EQ(second->wait().exit_code, 0) << second->err();
  }
  EXPECT_EQ(token(), created);

  // A hand-written token with a leading space and tab and a trailing newline is used in its
  // trimmed form.
  test::write_file(dir_ / "proxy-auth", " \tmy own token\n", 0600);
  auto third = start(env());
  ASSERT_TRUE(third->wait_for_stdout("\"\n")) << third->err();
  EXPECT_EQ(connect_through(AF_INET, port_, connect_head("my own token")), kReply200);
  third->send_signal(SIGINT);
  EXPECT_EQ(third->wait().exit_code, 0) << third->err();
}

TEST_F(Serve, RefusesAnUnusableTokenFile) {
  const std::string path = (dir_ / "proxy-auth").string();
  // Each unusable file makes serve exit 1 with only the error line on stderr and nothing on
  // stdout.
  test::write_file(dir_ / "proxy-auth", " \n", 0600);
  ProcessResult r = run_failing(env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "OL-5009: " + path + " is empty; delete it to regenerate\n");
  EXPECT_EQ(r.out, "");

  // Mode 640 is refused, with the mode shown in octal and a chmod hint.
  test::write_file(dir_ / "proxy-auth", "token", 0640);
  r = run_failing(env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "OL-5009: " + path + " is group/other-accessible (mode 640); it holds secret key material. Fix: "
                   "chmod 600 " + path + "\n");

  // 0xff can never start a UTF-8 sequence, so it is reported as an invalid one-byte sequence at
  // index 2.
  test::write_file(dir_ / "proxy-auth", "ab\xff", 0600);
  r = run_failing(env());
  EXPECT_EQ(r.err, "OL-5009: " + path + " not UTF-8: invalid utf-8 sequence of 1 bytes from index 2\n");
}

// One refused listen setting: the host text, the port text and the expected stderr.
struct ListenCase {
  std::string host;
  std::string port;  // empty: the test's free port
  std::string line;  // the failure, with {port} for the port
};

// Replaces every "{port}" with the decimal port; 6 is the length of "{port}". With port 40000,
// "localhost:{port}" becomes "localhost:40000".
std::string with_port(std::string text, std::uint16_t port) {
  for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

// The full refusal for a host that is not loopback, ending in a newline as serve prints it.
std::string not_loopback(const std::string& host) {
  return "OL-5010: refusing to bind " + host +
         ": not loopback and the proxy has no transport TLS, so its Basic-auth token would cross the network in "
         "cleartext. Bind 127.0.0.1 or ::1, or create an owner-only proxy-allow-private file next to the binary only "
         "if " +
         host + " is a trusted private network (VPN/Tailscale).\n";
}

// The port has a variable of its own; a host that carries one is refused for
// that, not as "not loopback".
std::string port_in_host(const std::string& host) {
  return "OL-5010: refusing to bind " + host +
         ": OSTRELAN_PROXY_LISTEN takes an address only, without a port; set the port in OSTRELAN_PROXY_PORT.\n";
}

TEST_F(Serve, RefusesListenAddressesItMayNotOrCannotBind) {
  const ListenCase cases[] = {
      {"127.0.0.1:23456", "", port_in_host("127.0.0.1:23456")},
      {"localhost:{port}", "", port_in_host("localhost:{port}")},
      {"[::1]:1983", "", port_in_host("[::1]:1983")},
      {"0.0.0.0:80", "", port_in_host("0.0.0.0:80")},
      {"127.0.0.1:", "", port_in_host("127.0.0.1:")},
      {"0.0.0.0", "", not_loopback("0.0.0.0")},
      {"[::1]", "", not_loopback("[::1]")},
      {"LOCALHOST", "", not_loopback("LOCALHOST")},
      {"::ffff:127.0.0.1", "", not_loopback("::ffff:127.0.0.1")},
      {"127.0.0.1", "19a3", "OL-5010: bind 127.0.0.1:19a3: invalid port value\n"},
      {"127.0.0.1", "65536", "OL-5010: bind 127.0.0.1:65536: invalid port value\n"},
      {"localhost", "x", "OL-5010: bind localhost:x: invalid port value\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r =
        run_failing(env(with_port(c.host, port_), c.port.empty() ? std::nullopt : std::optional(c.port)));
    EXPECT_EQ(r.exit_code, 1) << c.host;
    EXPECT_EQ(r.err, with_port(c.line, port_)) << c.host;
    EXPECT_EQ(r.out, "") << c.host;
  }
}

TEST_F(Serve, APortInUseFailsTheBind) {
  // A listening socket on the same loopback port makes serve's bind fail; the holder stays open
  // until the test ends.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  const ProcessResult r = run_failing(env());
  EXPECT_EQ(r.exit_code, 1);
  // 98 is EADDRINUSE on Linux, given in the message with its system text.
  EXPECT_EQ(r.err, "OL-5010: bind 127.0.0.1:" + std::to_string(port_) + ": Address already in use (os error 98)\n");
}

TEST_F(Serve, PortZeroLetsTheSystemChooseWhileTheBannerSaysZero) {
  auto serve = start(env("localhost", "0"));
  ASSERT_TRUE(serve->wait_for_stdout("\"\n")) << serve->err();
  // The banner repeats the configured port 0, not the port the system picked, and nothing goes to
  // stderr.
  EXPECT_EQ(serve->out(), banner("localhost:0"));
  EXPECT_EQ(serve->err(), "");
}

TEST_F(Serve, BindsIpv6LoopbackThroughTheResolver) {
  auto serve = start(env("::1"));
  ASSERT_TRUE(serve->wait_for_stdout("\"\n")) << serve->err();
  // The IPv6 host is joined to its port without brackets in the banner.
  EXPECT_EQ(serve->out(), banner("::1:" + std::to_string(port_)));
  EXPECT_EQ(connect_through(AF_INET6, port_, connect_head(token())), kReply200);
  serve->send_signal(SIGINT);
  EXPECT_EQ(serve->wait().exit_code, 0) << serve->err();
}

TEST_F(Serve, TheOptInAllowsANonLoopbackListenerWithAWarning) {
  test::write_file(dir_ / "proxy-allow-private", "", 0600);
  // This host fails the text rule for loopback, yet the test reaches it with an IPv4 connection to
  // 127.0.0.1.
  auto serve = start(env("::ffff:127.0.0.1"));
  const std::string address = "::ffff:127.0.0.1:" + std::to_string(port_);
  ASSERT_TRUE(serve->wait_for_stdout("\"\n")) << serve->err();
  EXPECT_EQ(serve->out(), banner(address));
  // With the opt-in, the only difference at start is this one warning on stderr; the banner is
  // unchanged.
  EXPECT_EQ(serve->err(),
            "WARNING: binding ::ffff:127.0.0.1 (not loopback) with the proxy-allow-private opt-in present. This proxy "
            "injects live credentials and authenticates with a plaintext Basic token (no transport TLS); only expose "
            "it on a trusted private network.\n");
  // The opt-in also lifts the guard on IP literals.
  const std::string head = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nProxy-Authorization: Basic " +
                           base64("ostrelan:" + token()) + "\r\n\r\n";
  EXPECT_EQ(connect_through(AF_INET, port_, head), kReply200);
  serve->send_signal(SIGINT);
  EXPECT_EQ(serve->wait().exit_code, 0) << serve->err();

  // Nor does the opt-in let a port through in the host.
  const ProcessResult r = run_failing(env("0.0.0.0:" + std::to_string(port_)));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, port_in_host("0.0.0.0:" + std::to_string(port_)));
}

TEST_F(Serve, AnOptInOthersCouldHavePlantedIsIgnored) {
  const std::string path = (dir_ / "proxy-allow-private").string();
  test::write_file(dir_ / "proxy-allow-private", "", 0644);
  ProcessResult r = run_failing(env("0.0.0.0"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "WARNING: " + path +
                       " is group/other-accessible (mode 644); ignoring the private-network opt-in. chmod 600 it to "
                       "enable.\n" +
                       not_loopback("0.0.0.0"));

  // A symbolic link to a good file is ignored without a word.
  fs::remove(dir_ / "proxy-allow-private");
  test::write_file(dir_ / "real-opt-in", "", 0600);
  fs::create_symlink(dir_ / "real-opt-in", dir_ / "proxy-allow-private");
  r = run_failing(env("0.0.0.0"));
  EXPECT_EQ(r.err, not_loopback("0.0.0.0"));

  // Owned by someone other than the directory's owner.
  fs::remove(dir_ / "proxy-allow-private");
  test::write_file(dir_ / "proxy-allow-private", "", 0600);
  // Changing the owner needs root, so this case runs only as root; uid 4242 only has to differ
  // from the directory owner's uid 0.
  if (::getuid() == 0 && ::chown(path.c_str(), 4242, 4242) == 0) {
    r = run_failing(env("0.0.0.0"));
    EXPECT_EQ(r.err, "WARNING: " + path + " is owned by uid 4242 but its directory by uid 0; ignoring the "
                                          "private-network opt-in.\n" +
                         not_loopback("0.0.0.0"));
  }
}

TEST_F(Serve, ATamperedConfigurationIsRefused) {
  const fs::path conf = dir_ / "ostrelan.conf";
  std::string sealed = test::read_file(conf);
  // Flipping the low bit of the last byte breaks the sealed file's authentication, so decryption
  // fails.
  sealed[sealed.size() - 1] ^= 0x01;
  test::write_file(conf, sealed, 0600);
  const ProcessResult r = run_failing(env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "OL-5002: OL-2004: config decrypt failed: OL-0003: Could not decrypt. The data may be corrupt or the wrong "
            "key was used.\n");
  EXPECT_EQ(r.out, "");
  // The configuration is loaded before the token file is made, so a failed load leaves no token
  // behind.
  EXPECT_FALSE(fs::exists(dir_ / "proxy-auth"));
}

// Configurations written in-process: the gate keys and the replica rules.
struct GateKeyCase {
  std::string vault_gate_pub;
  std::string replica_url;
  std::string replica_gate_pub;
  std::string line;  // empty: serve starts
};

TEST_F(Serve, GateKeysAreCheckedBeforeListening) {
  const std::string good(64, 'a');
  // Blank vault keys are read as an enrolment too old to carry the key. An odd length or non-hex
  // characters give "not valid hex", and 62 hex characters decode to 31 bytes, not 32. A replica
  // key is checked only when a replica URL is set, and a blank replica key means no replica.
  const GateKeyCase cases[] = {
      {"", "", "", "OL-5002: OL-2004: this config was enrolled before the enrolment blob carried the POP key: make a "
                   "new client blob in the vault and enrol again\n"},
      {" \t ", "", "", "OL-5002: OL-2004: this config was enrolled before the enrolment blob carried the POP key: make "
                       "a new client blob in the vault and enrol again\n"},
      {"abc", "", "", "OL-5002: OL-2004: vault_gate_pub is not valid hex\n"},
      {std::string(62, 'a') + "zz", "", "", "OL-5002: OL-2004: vault_gate_pub is not valid hex\n"},
      {std::string(62, 'A'), "", "", "OL-5002: OL-2004: vault_gate_pub expected 32 bytes, got 31\n"},
      {good, "https://replica.test", "xyz0", "OL-5002: replica_gate_pub not hex\n"},
      {good, "https://replica.test", "abcd", "OL-5002: replica_gate_pub not 32 bytes\n"},
      {" " + good + " ", "https://replica.test", "", ""},  // no replica key: no replica, no check
      {good, "  ", "zz", ""},                              // no replica URL: the key is not looked at
  };
  // The enrolled configuration supplies the vault URL and the identities; each case replaces only
  // the gate and replica fields.
  auto loaded = load_config(dir_ / "ostrelan.conf");
  ASSERT_TRUE(loaded) << loaded.error().display();
  for (const auto& c : cases) {
    Config config;
    config.vault_url = ZeroizingString(loaded->config.vault_url.view());
    config.vault_gate_pub = ZeroizingString(c.vault_gate_pub);
    config.replica_url = ZeroizingString(c.replica_url);
    config.replica_gate_pub = ZeroizingString(c.replica_gate_pub);
    config.vault_id = ZeroizingString(loaded->config.vault_id.view());
    config.agent_id = ZeroizingString(loaded->config.agent_id.view());
    config.l2 = ZeroizingString(loaded->config.l2.view());
    config.device_id = ZeroizingString(loaded->config.device_id.view());
    fs::remove(dir_ / "ostrelan.conf");  // the writer never replaces a configuration
    // Written in-process, so serve can be given configurations that init would never produce.
    ASSERT_TRUE(write_config_file(dir_ / "ostrelan.conf", config));
    if (!c.line.empty()) {
      const ProcessResult r = run_failing(env());
      EXPECT_EQ(r.exit_code, 1) << c.vault_gate_pub;
      EXPECT_EQ(r.err, c.line) << c.vault_gate_pub;
      continue;
    }
    auto serve = start(env());
    EXPECT_TRUE(serve->wait_for_stdout("\"\n")) << serve->err();
    // Reaching the accept loop proves that every key check passed.
    ensure_looping();
    serve->send_signal(SIGINT);
    EXPECT_EQ(serve->wait().exit_code, 0) << c.vault_gate_pub;
  }
}

}  // namespace
}  // namespace ostrelan
