// The whole road through the real binary, as a fixture: the proxy installed in a
// temporary directory and enrolled against the test vault gate, `serve`
// running with the opt-in (loopback destinations allowed), and a loopback
// HTTPS upstream that echoes what it receives.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "ca/ca_state.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_gate.h"
#include "tls_test_server.h"

namespace ostrelan::test {

namespace asio = boost::asio;

inline constexpr std::string_view kSecret = "s3cr3t-bearer-value";

// Answers every request with its head and body, as received.
inline asio::awaitable<void> echo(TlsTestServer::Stream& stream, int) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto req = co_await read_request(stream, buffer);
    if (!req) co_return;
    std::string text = std::string(req->method_string()) + " " + std::string(req->target()) + "\n";
    for (const auto& f : *req) text += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    text += "\n" + req->body();
    const bool cookies = req->target() == "/cookies";
    if (!co_await write_raw(stream, plain_response(text, cookies ? "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
                                                                                  "Set-Cookie: c=3\r\nConnection: X-Hop\r\n"
                                                                                  "X-Hop: 1\r\n"
                                                                                : "")))
      co_return;
  }
}

class ProxyRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gate_ = new TestGate(); }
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
    write_file(roots_, read_file(TestGate::trusted_ca_file()) +
                                 read_file(upstream_ca_dir_ / "ca-cert.pem"));

    binary_ = install_proxy(dir_.path());
    ::chmod(dir_.path().c_str(), 0755);
    const auto enrolment = mint_gate_enrolment(gate_->host(), gate_->public_key_hex(), gate_->identity());
    ProcessOptions o;
    o.stdin_data = enrolment.blob + "\n" + enrolment.key + "\n";
    o.env["OSTRELAN_PROXY_CONFIRM_VAULT"] = gate_->host();
    const ProcessResult r = run_process({binary_.string(), "init"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Loopback destinations are allowed only with the opt-in.
    write_file(dir_ / "proxy-allow-private", "", 0600);

    gate_->set_entries(boost::json::parse(R"([
      {"entry_id": "e1", "title": "Echo",
       "data": {"urls": ["https://127.0.0.1/"],
                "fields": [{"label": "token", "value": ")" + std::string(kSecret) + R"(", "tier": 1}]}},
      {"entry_id": "e2", "title": "Elsewhere",
       "data": {"urls": ["https://elsewhere.example/"],
                "fields": [{"label": "token", "value": "other-secret", "tier": 1}]}}
    ])"));

    port_ = TestGate::closed_port();
    ProcessOptions s;
    s.env["OSTRELAN_PROXY_PORT"] = std::to_string(port_);
    s.env["SSL_CERT_FILE"] = roots_;
    s.env["SSL_CERT_DIR"] = std::nullopt;
    serve_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary_.string(), "serve"}, s);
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
    const std::string token = read_file(dir_ / "proxy-auth");
    std::vector<std::string> argv = {"/usr/bin/curl",    "-sS",     "--max-time", "20",
                                     "--proxy", "http://ostrelan:" + token + "@127.0.0.1:" + std::to_string(port_),
                                     "--cacert", (dir_ / "ca-cert.pem").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.emplace_back(target);
    return run_process(argv);
  }

  inline static TestGate* gate_ = nullptr;
  TempDir dir_;
  TempDir upstream_ca_dir_;
  std::string roots_;
  std::optional<TlsTestServer> upstream_;
  std::filesystem::path binary_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> serve_;
};

}  // namespace ostrelan::test
