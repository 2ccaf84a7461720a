// The whole road through the real binary: curl as the agent, the test vault
// gate, and a loopback HTTPS upstream that echoes what it receives.
#include <string>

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

}  // namespace
}  // namespace ostrelan
