// Credential injection through the real gate client and the test vault gate:
// a tier-2 value found by title and opened locally, and a URL match.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "inject/credential_injection.h"
#include "runtime/runtime.h"
#include "support/gate_client_settings.h"
#include "support/test_gate.h"

namespace ostrelan {
namespace {

namespace http = boost::beast::http;

// Stored as the seal of a tier-2 field. The tests expect this plain text in headers, so opening
// the seal must yield it.
constexpr const char* kSecret = "sk_gate_5e4d3c2b1a";

class InjectionThroughGate : public testing::Test {
 protected:
  // The client is built from rt and gate, which are declared before it, so both exist by the time
  // the client is constructed.
  InjectionThroughGate() : client(rt.blocking_pool(), test::gate_client_settings(gate)) {
    gate.set_entries(boost::json::parse(R"([
      {"entry_id": "e1", "title": "Payments",
       "data": {"urls": ["https://api.example.test/"],
                "fields": [{"label": "Token", "seal": ")" + std::string(kSecret) + R"(", "tier": 2},
                           {"label": "user", "value": "octocat"}]}}
    ])"));
    request.method(http::verb::post);
    request.target("/v1/charges?limit=3");
    request.version(11);
  }

  ProxyResult<void> inject() {
    // Runs injection to completion on rt for the host and full URL.
    return rt.block_on(inject_credentials(request, client, "api.example.test", "https://api.example.test/v1/charges"));
  }

  std::vector<std::pair<std::string, std::string>> headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Headers are listed in request order, with names as written.
    for (const auto& f : request) out.emplace_back(f.name_string(), f.value());
    return out;
  }

  Runtime rt{2};
  test::TestGate gate;
  GateClient client;
  http::request_header<> request;
};

TEST_F(InjectionThroughGate, ATierTwoReferenceIsSearchedAndOpenedLocally) {
  // The label "token" resolves the "Token" field, and "USER" in the next reference resolves
  // "user", so labels are matched without regard to case.
  request.insert("Authorization", "Bearer ostrelan://Payments/token");
  request.insert("X-User", "ostrelan://ops@Payments/USER");
  const auto r = inject();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(headers(), (std::vector<std::pair<std::string, std::string>>{
                           {"Authorization", "Bearer " + std::string(kSecret)}, {"X-User", "octocat"}}));

  const auto calls = gate.requests();
  ASSERT_EQ(calls.size(), 2u);  // one search per reference; decryption never reaches the gate
  for (const auto& call : calls) {
    EXPECT_EQ(call.at("action"), "search.query");
    // Each search is exact, on the title alone.
    EXPECT_EQ(call.at("content"), (boost::json::object{{"exact", true}, {"q", "Payments"}}));
  }
}

TEST_F(InjectionThroughGate, AURLMatchWritesTheBearerShape) {
  request.insert("Authorization", "Bearer agent-own");
  const auto r = inject();
  ASSERT_TRUE(r) << r.error().display();
  // The agent's own bearer is replaced, and the name comes back as "authorization" in lowercase.
  // The header is written anew rather than edited in place.
  EXPECT_EQ(headers(), (std::vector<std::pair<std::string, std::string>>{
                           {"authorization", "Bearer " + std::string(kSecret)}}));

  const auto calls = gate.requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("action"), "ext.match");
  // A URL match sends the full URL in a single ext.match call.
  EXPECT_EQ(calls[0].at("content"), (boost::json::object{{"url", "https://api.example.test/v1/charges"}}));
}

}  // namespace
}  // namespace ostrelan
