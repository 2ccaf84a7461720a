// Agents as people run them, each through the real binary: curl, Python's
// standard library (urllib with strict verification, also on Python 3.13 where
// installed), requests and httpx (sync and async) set up only through the
// environment as README.md tells their users, and Node's fetch through an
// undici ProxyAgent. Each trusts the `ca` command's output, as a user would,
// and prints what the upstream echoed.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "proxy_road_fixture.h"

namespace ostrelan {
namespace {

namespace fs = std::filesystem;
using test::kSecret;
using test::ProxyRoad;

enum class Agent { kCurl, kPython, kPython313, kRequests, kHttpx, kHttpxAsync, kNodeUserInfo, kNodeToken };

const fs::path kSupport = fs::path(OSTRELAN_TEST_SOURCE_DIR).parent_path() / "support";
const fs::path kNodeDir = kSupport / "node";

std::vector<fs::path> path_entries() {
  std::vector<fs::path> dirs;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (colon != 0) dirs.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

std::optional<fs::path> find_program(std::string_view name) {
  for (const auto& dir : path_entries()) {
    const fs::path candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A Python 3.13 that runs: on PATH, or one of pyenv's versions (whose shim on
// PATH fails unless that version is selected).
std::optional<fs::path> find_python313() {
  std::vector<fs::path> candidates;
  for (const auto& dir : path_entries()) candidates.push_back(dir / "python3.13");
  const char* root = std::getenv("PYENV_ROOT");
  const char* home = std::getenv("HOME");
  const fs::path pyenv = root ? fs::path(root) : home ? fs::path(home) / ".pyenv" : fs::path();
  std::error_code ec;
  if (!pyenv.empty() && fs::is_directory(pyenv / "versions", ec)) {
    for (const auto& version : fs::directory_iterator(pyenv / "versions", ec)) {
      candidates.push_back(version.path() / "bin" / "python3.13");
    }
  }
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    const auto r = test::run_process(
        {candidate.string(), "-c", "import ssl, sys; print(sys.version_info[:2] == (3, 13))"});
    if (r.exit_code == 0 && r.out == "True\n") return candidate;
  }
  return std::nullopt;
}

class AgentClients : public ProxyRoad, public ::testing::WithParamInterface<Agent> {
 protected:
  void SetUp() override {
    switch (GetParam()) {
      case Agent::kPython313:
        interpreter_ = find_python313();
        if (!interpreter_) GTEST_SKIP() << "python3.13 is not installed";
        break;
      case Agent::kNodeUserInfo:
      case Agent::kNodeToken:
        interpreter_ = find_program("node");
        if (!interpreter_) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(fs::exists(kNodeDir / "node_modules" / "undici" / "package.json"))
            << "undici is missing from " << kNodeDir.string() << "; scripts/install-deps.sh installs it";
        break;
      case Agent::kCurl:
        interpreter_ = "/usr/bin/curl";
        break;
      case Agent::kPython:
        interpreter_ = test::kPython;
        break;
      case Agent::kRequests:
      case Agent::kHttpx:
      case Agent::kHttpxAsync: {
        interpreter_ = test::kPython;
        const char* module = GetParam() == Agent::kRequests ? "requests" : "httpx";
        const auto r = test::run_process({test::kPython, "-c", std::string("import ") + module});
        ASSERT_EQ(r.exit_code, 0) << "python3-" << module
                                  << " is missing; scripts/install-deps.sh installs it\n" << r.err;
        break;
      }
    }
    ProxyRoad::SetUp();
    if (HasFatalFailure()) return;

    // The CA certificate exactly as the `ca` command hands it to a user.
    const auto ca = test::run_process({binary_.string(), "ca"});
    ASSERT_EQ(ca.exit_code, 0) << ca.err;
    ca_file_ = agent_dir_ / "proxy-ca.pem";
    test::write_file(ca_file_, ca.out);
  }

  std::string proxy_url() const { return proxy_url_with(test::read_file(dir_ / "proxy-auth")); }
  std::string proxy_url_with(std::string_view token) const {
    return "http://ostrelan:" + std::string(token) + "@127.0.0.1:" + std::to_string(port_);
  }

  // Runs the agent with one request header; its output is "status: N", a
  // blank line, then the body as received.
  test::ProcessResult request(std::string_view target, std::string_view header,
                              std::optional<std::string> proxy = std::nullopt) const {
    const std::string t(target), h(header);
    const std::string p = proxy ? *proxy : proxy_url();
    switch (GetParam()) {
      case Agent::kCurl: {
        const fs::path body = agent_dir_ / "body";
        auto r = test::run_process({interpreter_->string(), "-sS", "--max-time", "20", "--proxy", p,
                                    "--cacert", ca_file_.string(), "-H", h, "-o", body.string(), "--write-out",
                                    "status: %{http_code}\n\n", t});
        if (fs::exists(body)) r.out += test::read_file(body);
        return r;
      }
      case Agent::kPython:
      case Agent::kPython313:
        return test::run_process(
            {interpreter_->string(), (kSupport / "urllib_agent.py").string(), p, ca_file_.string(), t, h});
      case Agent::kRequests:
      case Agent::kHttpx:
      case Agent::kHttpxAsync:
        return test::run_process({interpreter_->string(), (kSupport / "python_http_agent.py").string(),
                                  GetParam() == Agent::kRequests ? "requests"
                                  : GetParam() == Agent::kHttpx  ? "httpx"
                                                                 : "httpx-async",
                                  t, h},
                                 library_environment(p));
      case Agent::kNodeUserInfo:
      case Agent::kNodeToken:
        return test::run_process({interpreter_->string(), (kNodeDir / "fetch_agent.mjs").string(),
                                  GetParam() == Agent::kNodeToken ? "token" : "userinfo", p,
                                  ca_file_.string(), t, h});
    }
    return {};
  }

  // What README.md tells users of requests and httpx to set: HTTPS_PROXY with
  // the token in it, and the CA in the variable the library reads. The rest of
  // the caller's proxy and CA settings are cleared so that only these count.
  test::ProcessOptions library_environment(const std::string& proxy) const {
    test::ProcessOptions o;
    for (const char* name : {"https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY",
                             "no_proxy", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      o.env[name] = std::nullopt;
    }
    o.env["HTTPS_PROXY"] = proxy;
    o.env[GetParam() == Agent::kRequests ? "REQUESTS_CA_BUNDLE" : "SSL_CERT_FILE"] = ca_file_.string();
    return o;
  }

  std::optional<fs::path> interpreter_;
  test::TempDir agent_dir_;
  fs::path ca_file_;
};

TEST_P(AgentClients, AReferenceInAHeaderReachesTheUpstreamReplaced) {
  const auto r = request(url("/v1/agents?x=1"), "Authorization: Bearer ostrelan://Echo/token");
  ASSERT_EQ(r.exit_code, 0) << r.err << serve_->err();
  ASSERT_TRUE(r.out.starts_with("status: 200\n\n")) << r.out;
  EXPECT_NE(r.out.find("\n\nGET /v1/agents?x=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nAuthorization: Bearer " + std::string(kSecret) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ostrelan://"), std::string::npos) << r.out;
  EXPECT_EQ(upstream_->accepted(), 1);
}

TEST_P(AgentClients, ARefusedReferenceReachesTheAgentAsA502) {
  const auto r = request(url("/v1/agents"), "Authorization: Bearer ostrelan://Elsewhere/token");
  ASSERT_EQ(r.exit_code, 0) << r.err << serve_->err();
  EXPECT_TRUE(r.out.starts_with("status: 502\n\nOL-50")) << r.out;
  EXPECT_EQ(r.out.find("other-secret"), std::string::npos) << r.out;
  EXPECT_EQ(upstream_->accepted(), 0);
}

// Without the agent's token the tunnel never opens, so the credentials each
// agent carries from the proxy URL are what let the cases above through.
TEST_P(AgentClients, AWrongProxyTokenIsRefusedBeforeTheTunnel) {
  const auto r = request(url("/v1/agents"), "Authorization: Bearer ostrelan://Echo/token",
                         proxy_url_with(std::string(64, '0')));
  EXPECT_NE(r.exit_code, 0) << r.out;
  EXPECT_EQ(upstream_->accepted(), 0);
  // Node 18's built-in fetch drops the ProxyAgent's reason; the others name the status.
  if (GetParam() != Agent::kNodeUserInfo && GetParam() != Agent::kNodeToken) {
    EXPECT_NE(r.err.find("407"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(People, AgentClients,
                         ::testing::Values(Agent::kCurl, Agent::kPython, Agent::kPython313, Agent::kRequests,
                                           Agent::kHttpx, Agent::kHttpxAsync, Agent::kNodeUserInfo,
                                           Agent::kNodeToken),
                         [](const ::testing::TestParamInfo<Agent>& info) -> std::string {
                           switch (info.param) {
                             case Agent::kCurl: return "Curl";
                             case Agent::kPython: return "PythonUrllib";
                             case Agent::kPython313: return "Python313Urllib";
                             case Agent::kRequests: return "PythonRequests";
                             case Agent::kHttpx: return "PythonHttpx";
                             case Agent::kHttpxAsync: return "PythonHttpxAsync";
                             case Agent::kNodeUserInfo: return "NodeFetchProxyUrlUserInfo";
                             case Agent::kNodeToken: return "NodeFetchProxyAgentToken";
                           }
                           return "";
                         });

}  // namespace
}  // namespace ostrelan
