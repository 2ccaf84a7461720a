// The whole road through the real binary: curl as the agent, the test vault
// gate, and a loopback HTTPS upstream that echoes what it receives.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "proxy_road_fixture.h"

namespace ostrelan {
namespace {

using test::kSecret;
using test::ProxyRoad;

TEST_F(ProxyRoad, ABearerReferenceIsReplacedAndSeenUpstream) {
  auto r = curl({"-H", "Authorization: Bearer ostrelan://Echo/token"}, url("/v1/items?x=1"));
  ASSERT_EQ(r.exit_code, 0) << r.err << serve_->err();
  EXPECT_NE(r.out.find("GET /v1/items?x=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Authorization: Bearer " + std::string(kSecret) + "\n"), std::string::npos) << r.out;
}

TEST_F(ProxyRoad, KeepAliveRequestsShareOneTunnelAndBodiesStreamIntact) {
  const std::string big(3'000'000, 'z');
  test::write_file(upstream_ca_dir_ / "upload.bin", big);
  auto r = curl({"-H", "Authorization: Bearer ostrelan://Echo/token", "--data-binary",
                 "@" + (upstream_ca_dir_ / "upload.bin").string(), url("/first"), "--next", "--cacert",
                 (dir_ / "ca-cert.pem").string(), "--proxy",
                 "http://ostrelan:" + test::read_file(dir_ / "proxy-auth") + "@127.0.0.1:" + std::to_string(port_)},
                url("/second"));
  ASSERT_EQ(r.exit_code, 0) << r.err << serve_->err();
  EXPECT_NE(r.out.find("POST /first\n"), std::string::npos);
  EXPECT_NE(r.out.find(big), std::string::npos);
  EXPECT_NE(r.out.find("GET /second\n"), std::string::npos);
  EXPECT_EQ(upstream_->accepted(), 1);
}

TEST_F(ProxyRoad, CookiesAndHopByHopHeadersStayBehind) {
  auto r = curl({"-i", "-H", "Connection: X-Agent-Private", "-H", "X-Agent-Private: 1"}, url("/cookies"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("X-Agent-Private"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("et-Cookie"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("X-Hop"), std::string::npos) << r.out;
}

TEST_F(ProxyRoad, AReferenceBoundToAnotherHostIsRefused) {
  auto r = curl({"-i", "-H", "Authorization: Bearer ostrelan://Elsewhere/token"}, url("/v1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 502 Bad Gateway\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\n\r\nOL-50"), std::string::npos) << r.out;
  ASSERT_TRUE(serve_->wait_for_stderr(": injection failed for https://127.0.0.1:" + std::to_string(upstream_->port()) +
                                      "/v1\n"))
      << serve_->err();
  EXPECT_EQ(r.out.find("other-secret"), std::string::npos);
}

TEST_F(ProxyRoad, AHostHeaderOfAnotherServerIsRefused) {
  auto r = curl({"-i", "-H", "Host: other.example"}, url("/v1"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\r\n\r\nOL-5070: request Host does not match CONNECT target\n"), std::string::npos) << r.out;
  EXPECT_TRUE(serve_->wait_for_stderr("OL-5070: request Host other.example does not match CONNECT target 127.0.0.1:" +
                                      std::to_string(upstream_->port()) + "\n"));
}

TEST_F(ProxyRoad, TwoReferencesInOneValueAreReplacedInOrder) {
  const auto before = gate_->requests().size();
  auto r = curl({"-H", "X-Pair: ostrelan://Echo/token and OSTRELAN://ops@Second/KEY;tail"}, url("/pair"));
  ASSERT_EQ(r.exit_code, 0) << r.err << serve_->err();
  EXPECT_NE(r.out.find("X-Pair: " + std::string(kSecret) + " and " + std::string(test::kSecondSecret) + ";tail\n"),
            std::string::npos)
      << r.out;
  const auto calls = gate_->requests();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls[before].at("content"), (boost::json::object{{"exact", true}, {"q", "Echo"}}));
  EXPECT_EQ(calls[before + 1].at("content"), (boost::json::object{{"exact", true}, {"q", "Second"}}));
}

TEST_F(ProxyRoad, ATierTwoFieldIsOpenedBeforeItIsInjected) {
  auto r = curl({"-H", "Authorization: Bearer ostrelan://Sealed/token"}, url("/sealed"));
  ASSERT_EQ(r.exit_code, 0) << r.err << serve_->err();
  EXPECT_NE(r.out.find("Authorization: Bearer " + std::string(test::kSealedSecret) + "\n"), std::string::npos) << r.out;
}

struct ShapeCase {
  const char* path;
  const char* header;  // as the upstream receives it
};

class UrlMatchShapes : public ProxyRoad, public testing::WithParamInterface<ShapeCase> {};

TEST_P(UrlMatchShapes, TheMatchedEntryIsWrittenInItsShape) {
  // The agent's own Authorization header is overwritten, never kept beside.
  auto r = curl({"-H", "Authorization: Bearer agent-own"}, url(GetParam().path));
  ASSERT_EQ(r.exit_code, 0) << r.err << serve_->err();
  EXPECT_NE(r.out.find(std::string("\n") + GetParam().header + "\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UrlMatchShapes,
    testing::Values(ShapeCase{"/shape/bearer", "authorization: Bearer shape-bearer-3f21"},
                    ShapeCase{"/shape/apikey", "x-api-key: shape-apikey-9e04"},
                    ShapeCase{"/shape/basic", "authorization: Basic cm9hZC11c2VyOnJvYWQtcGFzcy03cQ=="}));

struct RefusalCase {
  std::vector<std::string> args;
  const char* path;  // the request target
  const char* log_path;
  const char* error;  // the 502 body without its line end, and the start of the log line
};

class Refusals : public ProxyRoad, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, TheAnswerAndTheLogLineAreExact) {
  if (std::string(GetParam().path) == "/unbound") {
    // The vault matches an entry whose URLs name another host.
    gate_->set_route("/gate", boost::json::parse(R"({"result": [{"entry_id": "e9", "title": "Unbound",
        "data": {"urls": ["https://elsewhere.example/"],
                 "fields": [{"label": "token", "value": "unbound-secret-41aa", "tier": 1}]}}]})"));
  }
  auto args = GetParam().args;
  args.insert(args.begin(), "-i");
  auto r = curl(args, url(GetParam().path));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string body = std::string(GetParam().error) + "\n";
  // curl shows the proxy's CONNECT reply first.
  EXPECT_NE(r.out.find("\r\n\r\nHTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain; charset=utf-8\r\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\n" + body)) << r.out;
  EXPECT_EQ(error_bodies_, std::vector<std::string>{body});  // held for the leak check
  const std::string line = "\n" + std::string(GetParam().error) + ": injection failed for https://127.0.0.1:" +
                           std::to_string(upstream_->port()) + GetParam().log_path + "\n";
  EXPECT_TRUE(serve_->wait_for_stderr(line)) << serve_->err();
}

INSTANTIATE_TEST_SUITE_P(
    Binding, Refusals,
    testing::Values(
        RefusalCase{{"-H", "Authorization: Bearer ostrelan://Elsewhere/token"},
                    "/v1",
                    "/v1",
                    "OL-5037: credential 'Elsewhere' is not bound to destination '127.0.0.1'; refusing to inject"},
        RefusalCase{{},
                    "/unbound",
                    "/unbound",
                    "OL-5054: matched entry does not list the upstream host in its urls \u2014 refusing to inject"},
        RefusalCase{{},
                    "/v1/q?next=ostrelan://Echo/token",
                    "/v1/q",
                    "OL-5030: an unresolvable ostrelan:// reference remained; refusing to forward it upstream"}));

// Beast keeps a header field of at most 65,533 bytes and throws past that.
// An upstream answer or a credential that would need more fails its own
// request; serve and the tunnel go on.
TEST_F(ProxyRoad, HeadersTooLargeForTheProxyFailOnlyTheirRequest) {
  const std::string upstream_failed = "HTTP/1.1 502 Bad Gateway\r\n";
  for (const char* path : {"/huge-header/65534/value", "/huge-header/70000/name"}) {
    auto r = curl({"-i"}, url(path));
    ASSERT_EQ(r.exit_code, 0) << r.err << serve_->err();
    EXPECT_NE(r.out.find(upstream_failed), std::string::npos) << r.out.substr(0, 200);
    EXPECT_TRUE(r.out.ends_with("\r\n\r\nOL-5070: upstream connection failed\n")) << r.out.substr(0, 200);
    EXPECT_TRUE(serve_->wait_for_stderr(std::string(path) + ": client error (SendRequest): header limit exceeded\n"))
        << serve_->err();
  }
  auto injected = curl({"-i", "-H", "Authorization: Bearer ostrelan://Huge/token"}, url("/huge-credential"));
  ASSERT_EQ(injected.exit_code, 0) << injected.err;
  EXPECT_NE(injected.out.find(upstream_failed), std::string::npos) << injected.out.substr(0, 200);
  EXPECT_TRUE(
      injected.out.ends_with("\r\n\r\nOL-5036: injected value not a valid header: failed to parse header value\n"))
      << injected.out.substr(0, 400);
  EXPECT_EQ(injected.out.find(test::huge_secret().substr(0, 40)), std::string::npos);
  // The largest field Beast can hold goes through, and serve is still there.
  auto largest = curl({"-i"}, url("/huge-header/65533/value"));
  ASSERT_EQ(largest.exit_code, 0) << largest.err;
  EXPECT_NE(largest.out.find("X-Big: " + std::string(65'533, 'h') + "\r\n"), std::string::npos);
  EXPECT_TRUE(largest.out.ends_with("\r\n\r\nok"));
  EXPECT_EQ(serve_->err().find("fatal"), std::string::npos) << serve_->err();
}

// No descriptor of serve's leaks into a program it might start: the
// listener, an agent's socket and an upstream connection are close-on-exec.
TEST_F(ProxyRoad, EverySocketOfServeIsCloseOnExec) {
  auto r = curl({}, url("/first"));  // leaves a pooled upstream connection behind
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const int agent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(agent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(serve_->wait_for_stderr("CONNECT 127.0.0.1:"));
  const auto fds = std::filesystem::path("/proc") / std::to_string(serve_->pid()) / "fd";
  int sockets = 0;
  // The agent's socket is accepted once the connection is taken from the backlog.
  for (int tries = 0; tries < 200 && sockets < 3; ++tries) {
    sockets = 0;
    for (const auto& fd : std::filesystem::directory_iterator(fds)) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!target.starts_with("socket:")) continue;
      ++sockets;
      std::ifstream info(std::filesystem::path("/proc") / std::to_string(serve_->pid()) / "fdinfo" /
                         fd.path().filename());
      std::string line;
      while (std::getline(info, line) && !line.starts_with("flags:")) {
      }
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      EXPECT_NE(flags & O_CLOEXEC, 0u) << "descriptor " << fd.path().filename() << " flags " << line;
    }
    if (sockets < 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(sockets, 3);  // listener, agent, pooled upstream connection
  ::close(agent);
}

TEST_F(ProxyRoad, TwentyMegabytesStreamIntactBothWays) {
  constexpr std::uint64_t kSize = 20'000'000;
  const auto upload = upstream_ca_dir_ / "upload.bin";
  const auto download = upstream_ca_dir_ / "download.bin";
  const std::string expected = test::write_pattern_file(upload, kSize);
  // Generous limits: the sanitizer build streams slowly.
  auto up = curl({"--max-time", "90", "-H", "Expect:", "-H", "Authorization: Bearer ostrelan://Echo/token", "-T",
                  upload.string()},
                 url("/sha256"));
  ASSERT_EQ(up.exit_code, 0) << up.err << serve_->err();
  EXPECT_EQ(up.out, "sha256=" + expected + " bytes=20000000");
  auto down = curl({"--max-time", "90", "-o", download.string()}, url("/bytes/20000000"));
  ASSERT_EQ(down.exit_code, 0) << down.err << serve_->err();
  EXPECT_EQ(test::hash_file(download), expected);
}

TEST_F(ProxyRoad, AGateFailureMidTrafficIsTheVaultsAnswerAndTheTunnelGoesOn) {
  test::AgentPlan plan;
  plan.requests = 3;
  plan.make = [&](int, int r) {
    // The gate fails for the second request only.
    if (r == 1) gate_->set_route("/gate", boost::json::parse(R"({"status": 500})"));
    if (r == 2) gate_->clear_routes();
    test::AgentRequestMsg req(boost::beast::http::verb::get, "/gate-fail/" + std::to_string(r), 11);
    req.set(boost::beast::http::field::authorization, "Bearer ostrelan://Echo/token");
    return req;
  };
  std::string failure_body;
  plan.check = [&](int, int r, const test::AgentResponseMsg& res) {
    if (r == 1) {
      failure_body = res.body();
      return res.result_int() == 502;
    }
    return res.result_int() == 200 && res.body().find("Bearer " + std::string(kSecret) + "\n") != std::string::npos;
  };
  const auto out = run(plan);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.correct, 3) << testing::PrintToString(out.failures);
  EXPECT_EQ(failure_body, "OL-5050: gate refused handshake (HTTP 500)\n");
  EXPECT_EQ(upstream_->accepted(), 1);
  EXPECT_TRUE(serve_->wait_for_stderr("\nOL-5050: gate refused handshake (HTTP 500): injection failed for "
                                      "https://127.0.0.1:" +
                                      std::to_string(upstream_->port()) + "/gate-fail/1\n"))
      << serve_->err();
}

TEST_F(ProxyRoad, TwoHundredAgentsAtOnceAreEachAnsweredOnTheirOwnTunnel) {
  test::AgentPlan plan;
  plan.agents = 200;
  plan.requests = 3;
  plan.make = [](int a, int r) {
    test::AgentRequestMsg req(boost::beast::http::verb::post, "/a" + std::to_string(a) + "/r" + std::to_string(r), 11);
    req.set(boost::beast::http::field::authorization, "Bearer ostrelan://Echo/token");
    req.body() = "agent " + std::to_string(a) + " request " + std::to_string(r);
    return req;
  };
  plan.check = [](int a, int r, const test::AgentResponseMsg& res) {
    const std::string& b = res.body();
    return res.result_int() == 200 &&
           b.starts_with("POST /a" + std::to_string(a) + "/r" + std::to_string(r) + "\n") &&
           b.find("\nAuthorization: Bearer " + std::string(kSecret) + "\n") != std::string::npos &&
           b.ends_with("\n\nagent " + std::to_string(a) + " request " + std::to_string(r));
  };
  const auto out = run(plan);
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.correct, 600) << testing::PrintToString(out.failures) << [&] {
    std::string lines;  // what the proxy said besides its CONNECT lines
    std::istringstream in(serve_->err());
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("CONNECT ")) lines += line + "\n";
    }
    return lines;
  }();
}

}  // namespace
}  // namespace ostrelan
