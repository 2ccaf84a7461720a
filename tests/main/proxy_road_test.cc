// The whole road through the real binary: curl as the agent, the test vault
// gate, and a loopback HTTPS upstream that echoes what it receives.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <boost/asio/ssl/stream.hpp>
#include <boost/json/parse.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

#include "ca/ca_state.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"
#include "tls_test_server.h"

namespace ostrelan {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ProcessOptions;
using test::ProcessResult;

constexpr std::string_view kSecret = "s3cr3t-bearer-value";

// Answers every request with its head and body, as received.
asio::awaitable<void> echo(test::TlsTestServer::Stream& stream, int) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto req = co_await test::read_request(stream, buffer);
    if (!req) co_return;
    std::string text = std::string(req->method_string()) + " " + std::string(req->target()) + "\n";
    for (const auto& f : *req) text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    text += "\n" + req->body();
    const bool cookies = req->target() == "/cookies";
    if (!co_await test::write_raw(stream, test::plain_response(text, cookies ? "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
                                                                                  "Set-Cookie: c=3\r\nConnection: X-Hop\r\n"
                                                                                  "X-Hop: 1\r\n"
                                                                                : "")))
      co_return;
  }
}

class ProxyRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gate_ = new test::TestGate(); }
  static void TearDownTestSuite() {
    delete gate_;
    gate_ = nullptr;
  }

  void SetUp() override {
    // The upstream's certificate comes from a CA of the test's own; the proxy
    // trusts it next to the gate's.
    auto upstream_ca = load_or_create_ca(upstream_ca_dir_.path());
    ASSERT_TRUE(upstream_ca);
    auto leaf = mint_leaf_cert(**upstream_ca, "127.0.0.1");
    ASSERT_TRUE(leaf);
    upstream_.emplace(**leaf, echo);
    roots_ = (upstream_ca_dir_ / "roots.pem").string();
    test::write_file(roots_, test::read_file(test::TestGate::trusted_ca_file()) +
                                 test::read_file(upstream_ca_dir_ / "ca-cert.pem"));

    binary_ = test::install_proxy(dir_.path());
    ::chmod(dir_.path().c_str(), 0755);
    const auto enrolment = test::mint_gate_enrolment(gate_->host(), gate_->public_key_hex(), gate_->identity());
    ProcessOptions o;
    o.stdin_data = enrolment.blob + "\n" + enrolment.key + "\n";
    o.env["OSTRELAN_PROXY_CONFIRM_VAULT"] = gate_->host();
    const ProcessResult r = test::run_process({binary_.string(), "init"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Loopback destinations are allowed only with the opt-in.
    test::write_file(dir_ / "proxy-allow-private", "", 0600);

    gate_->set_entries(boost::json::parse(R"([
      {"entry_id": "e1", "title": "Echo",
       "data": {"urls": ["https://127.0.0.1/"],
                "fields": [{"label": "token", "value": ")" + std::string(kSecret) + R"(", "tier": 1}]}},
      {"entry_id": "e2", "title": "Elsewhere",
       "data": {"urls": ["https://elsewhere.example/"],
                "fields": [{"label": "token", "value": "other-secret", "tier": 1}]}}
    ])"));

    port_ = test::TestGate::closed_port();
    ProcessOptions s;
    s.env["OSTRELAN_PROXY_PORT"] = std::to_string(port_);
    s.env["SSL_CERT_FILE"] = roots_;
    s.env["SSL_CERT_DIR"] = std::nullopt;
    serve_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{binary_.string(), "serve"}, s);
    ASSERT_TRUE(serve_->wait_for_stdout("\"\n")) << serve_->err();
  }

  void TearDown() override {
    if (serve_) {
      serve_->send_signal(SIGINT);
      const auto r = serve_->wait();
      EXPECT_EQ(r.err.find(kSecret), std::string::npos);
      EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    }
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(upstream_->port()) + std::string(path);
  }

  // curl through the proxy; extra arguments go before the URL.
  ProcessResult curl(std::vector<std::string> args, std::string_view target) const {
    const std::string token = test::read_file(dir_ / "proxy-auth");
    std::vector<std::string> argv = {"/usr/bin/curl",    "-sS",     "--max-time", "20",
                                     "--proxy", "http://ostrelan:" + token + "@127.0.0.1:" + std::to_string(port_),
                                     "--cacert", (dir_ / "ca-cert.pem").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back(target);
    return test::run_process(argv);
  }

  static test::TestGate* gate_;
  test::TempDir dir_;
  test::TempDir upstream_ca_dir_;
  std::string roots_;
  std::optional<test::TlsTestServer> upstream_;
  std::filesystem::path binary_;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ChildProcess> serve_;
};
test::TestGate* ProxyRoad::gate_ = nullptr;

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

}  // namespace
}  // namespace ostrelan
