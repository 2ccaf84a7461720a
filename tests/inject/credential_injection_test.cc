// Credential injection in-process against a vault double: which calls are
// made in which order, what is forwarded, and every refusal byte for byte.
#include "inject/credential_injection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_vault.h"

namespace ostrelan {
namespace {

namespace http = boost::beast::http;
using test::entry;
using test::field;
using test::found;
using test::VaultCall;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kHost = "api.s";
constexpr std::string_view kMatchUrl = "https://api.s/v1/chat";

// Secret values that must never reach an error text.
constexpr const char* kSecret = "sk_live_9f8e7d6c";
constexpr const char* kOtherSecret = "tok_4b3a2918";

VaultCall search(std::string title) { return {"search", std::move(title), ""}; }
VaultCall match(std::string url = std::string(kMatchUrl)) { return {"match_url", std::move(url), ""}; }
VaultCall decrypt(std::string label, std::string value) { return {"decrypt", std::move(label), std::move(value)}; }

class InjectionTest : public testing::Test {
 protected:
  InjectionTest() {
    request.method(http::verb::get);
    request.target("/v1/chat");
    request.version(11);
    vault.searches["Payments"] = found({entry({"https://api.s/"}, {field("api-key", kSecret), field("token", kSecret),
                                                                     field("x/y", kSecret)})});
    vault.searches["@Payments"] = vault.searches["Payments"];
    vault.searches["Other"] = found({entry({"*.s"}, {field("token", kOtherSecret)})});
  }

  ProxyResult<void> inject(std::string_view connect_host = kHost, std::string_view match_url = kMatchUrl) {
    return test::run_to_end(inject_credentials(request, vault, connect_host, match_url));
  }

  // Expects a refusal with exactly `text`, and no secret anywhere in it.
  void expect_refused(const ProxyResult<void>& r, std::string_view text) {
    ASSERT_FALSE(r) << "forwarded: " << dump();
    EXPECT_EQ(r.error().display(), text);
    EXPECT_THAT(r.error().display(), testing::Not(testing::HasSubstr(kSecret)));
    EXPECT_THAT(r.error().display(), testing::Not(testing::HasSubstr(kOtherSecret)));
  }

  Headers headers() const {
    Headers out;
    for (const auto& f : request) out.emplace_back(f.name_string(), f.value());
    return out;
  }
  std::string dump() const {
    std::string out;
    for (const auto& [n, v] : headers()) out += n + ": " + v + "\n";
    return out;
  }

  test::FakeVault vault;
  http::request_header<> request;
};

// --- Reference mode: one header value -------------------------------------

struct ValueCase {
  const char* name;
  std::string sent;
  std::vector<std::string> searched;
  std::optional<std::string> forwarded;  // none: refused with OL-5030
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class ReferenceValues : public InjectionTest, public testing::WithParamInterface<ValueCase> {};

TEST_P(ReferenceValues, AreRewrittenOrRefused) {
  request.insert("X-Cred", GetParam().sent);
  const auto r = inject();

  std::vector<VaultCall> expected;
  for (const auto& title : GetParam().searched) expected.push_back(search(title));
  EXPECT_EQ(vault.calls, expected);
  if (!GetParam().forwarded) {
    expect_refused(r, "OL-5030: an unresolvable ostrelan:// reference remained; refusing to forward it upstream");
    return;
  }
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(headers(), (Headers{{"X-Cred", *GetParam().forwarded}}));
}

const std::string P = kSecret;
const std::string Q = kOtherSecret;

INSTANTIATE_TEST_SUITE_P(
    Values, ReferenceValues,
    testing::Values(
        ValueCase{"bearer_upper_case_scheme", "Bearer OSTRELAN://Payments/api-key", {"Payments"}, "Bearer " + P},
        ValueCase{"user_before_at_and_comma_stop", "ostrelan://ops@Payments/token,other", {"Payments"}, P + ",other"},
        ValueCase{"title_starting_with_at", "ostrelan://@Payments/token", {"@Payments"}, P},
        ValueCase{"last_at_and_slash_in_field", "ostrelan://a@b@Payments/x/y", {"Payments"}, P},
        ValueCase{"field_label_case_folded", "ostrelan://Payments/API-KEY", {"Payments"}, P},
        ValueCase{"semicolon_stop", "k=ostrelan://Payments/token;path=/", {"Payments"}, "k=" + P + ";path=/"},
        ValueCase{"tab_stop", "a\tostrelan://Payments/token\tb", {"Payments"}, "a\t" + P + "\tb"},
        ValueCase{"two_references_left_to_right", "ostrelan://Payments/token and  ostrelan://Other/token end",
                  {"Payments", "Other"}, P + " and  " + Q + " end"},
        ValueCase{"adjacent_references", "ostrelan://Payments/token,ostrelan://Other/token",
                  {"Payments", "Other"}, P + "," + Q},
        ValueCase{"no_slash", "ostrelan://Payments", {}, std::nullopt},
        ValueCase{"empty_title", "ostrelan:///token", {}, std::nullopt},
        ValueCase{"empty_field", "ostrelan://Payments/", {}, std::nullopt},
        ValueCase{"nothing_after_an_invalid_reference_is_rewritten",
                  "ostrelan://Payments/token ostrelan://bad ostrelan://Other/token", {"Payments"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

std::string references(std::size_t n) {
  std::string value;
  for (std::size_t i = 0; i < n; ++i) value += (i ? " " : "") + std::string("ostrelan://Payments/token");
  return value;
}

TEST_F(InjectionTest, SixteenReferencesInOneValueAreReplaced) {
  request.insert("X-Cred", references(16));
  request.insert("X-Second", references(16));
  const auto r = inject();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(vault.calls.size(), 32u);  // the count starts again for each value
  std::string expected;
  for (int i = 0; i < 16; ++i) expected += (i ? " " : "") + P;
  EXPECT_EQ(headers(), (Headers{{"X-Cred", expected}, {"X-Second", expected}}));
}

TEST_F(InjectionTest, TheSeventeenthReferenceRemainsAndIsRefused) {
  request.insert("X-Cred", references(17));
  expect_refused(inject(), "OL-5030: an unresolvable ostrelan:// reference remained; refusing to forward it upstream");
  EXPECT_EQ(vault.calls.size(), 16u);
}

TEST_F(InjectionTest, APlaintextIsNotScannedAgain) {
  vault.searches["Payments"] = found({entry({"api.s"}, {field("token", "ostrelan://Other/token")})});
  request.insert("X-Cred", "ostrelan://Payments/token");
  expect_refused(inject(), "OL-5030: an unresolvable ostrelan:// reference remained; refusing to forward it upstream");
  EXPECT_EQ(vault.calls, (std::vector{search("Payments")}));
}

// --- Reference mode: the header map ---------------------------------------

TEST_F(InjectionTest, ReferencesInSeveralHeadersResolveInHeaderThenValueOrder) {
  request.insert("Accept", "application/json");
  request.insert("X-Multi", "first ostrelan://Other/token");
  request.insert("Proxy-Authorization", "Basic ostrelan://Payments/token");
  request.insert("Content-Type", "text/plain");
  request.insert("x-multi", "plain second");
  request.insert("X-MULTI", "third ostrelan://Payments/api-key");
  const auto r = inject();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(vault.calls, (std::vector{search("Other"), search("Payments"), search("Payments")}));
  // Names without a reference stay where they were; rewritten names are appended
  // anew, their values in their old order, under the first spelling of the name.
  EXPECT_EQ(headers(), (Headers{{"Accept", "application/json"},
                                {"Content-Type", "text/plain"},
                                {"X-Multi", "first " + Q},
                                {"X-Multi", "plain second"},
                                {"X-Multi", "third " + P},
                                {"Proxy-Authorization", "Basic " + P}}));
}

TEST_F(InjectionTest, ValuesThatAreNotTextAreDroppedFromARewrittenName) {
  request.insert("X-Cred", "ostrelan://Payments/token");
  request.insert("X-Cred", "caf\xc3\xa9");
  request.insert("X-Keep", "caf\xc3\xa9");
  const auto r = inject();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(headers(), (Headers{{"X-Keep", "caf\xc3\xa9"}, {"X-Cred", P}}));
}

TEST_F(InjectionTest, AReferenceInAValueThatIsNotTextIsRefused) {
  request.insert("X-Cred", "\xc3\xa9 ostrelan://Payments/token");
  expect_refused(inject(), "OL-5030: an unresolvable ostrelan:// reference remained; refusing to forward it upstream");
  EXPECT_TRUE(vault.calls.empty());
}

TEST_F(InjectionTest, APlaintextWithHighBytesIsForwarded) {
  vault.searches["Payments"] = found({entry({"api.s"}, {field("token", "p\xc3\xa4ss\tword")})});
  request.insert("X-Cred", "ostrelan://Payments/token");
  ASSERT_TRUE(inject());
  EXPECT_EQ(headers(), (Headers{{"X-Cred", "p\xc3\xa4ss\tword"}}));
}

class BadPlaintexts : public InjectionTest, public testing::WithParamInterface<std::string> {};

TEST_P(BadPlaintexts, AreRefusedAsInvalidHeaders) {
  vault.searches["Payments"] = found({entry({"api.s"}, {field("token", GetParam())})});
  request.insert("X-Cred", "ostrelan://Payments/token");
  const auto r = inject();
  expect_refused(r, "OL-5036: injected value not a valid header: failed to parse header value");
}

INSTANTIATE_TEST_SUITE_P(Controls, BadPlaintexts,
                         testing::Values(P + "\nX-Evil: 1", P + "\r", std::string(P + '\0'), P + "\x7f", "\x01"));

// Beast keeps a header value of at most 65,533 bytes and throws past that: a
// credential that would make a longer value refuses the request instead.
TEST_F(InjectionTest, AValueLongerThanAHeaderFieldCanHoldIsRefused) {
  const auto with_token = [this](std::string value) {
    vault.searches["Payments"] = found({entry({"api.s"}, {field("token", std::move(value))})});
  };
  with_token(std::string(65'533, 'v'));
  request.insert("X-Cred", "ostrelan://Payments/token");
  ASSERT_TRUE(inject());
  EXPECT_EQ(headers(), (Headers{{"X-Cred", std::string(65'533, 'v')}}));

  for (const auto& [value, plaintext] : {std::pair{std::string("ostrelan://Payments/token"), std::string(65'534, 'v')},
                                         std::pair{references(16), std::string(5'000, 'v')}}) {
    request = {};
    with_token(plaintext);
    request.insert("X-Cred", value);
    expect_refused(inject(), "OL-5036: injected value not a valid header: failed to parse header value");
  }

  // URL match: "Bearer " and the token together.
  request = {};
  vault.matches = std::vector{entry({"https://api.s/v1"}, {field("token", std::string(65'526, 't'))})};
  ASSERT_TRUE(inject());
  EXPECT_EQ(headers(), (Headers{{"authorization", "Bearer " + std::string(65'526, 't')}}));
  request = {};
  vault.matches = std::vector{entry({"https://api.s/v1"}, {field("token", std::string(65'527, 't'))})};
  expect_refused(inject(), "OL-5053: bad header value: failed to parse header value");
}

TEST_F(InjectionTest, AReferenceOnlyInTheQueryIsRefusedWithoutAVaultCall) {
  request.insert("Authorization", "Bearer agent-token");
  request.target("/v1/chat?key=ostrelan://Payments/token");
  expect_refused(inject(), "OL-5030: an unresolvable ostrelan:// reference remained; refusing to forward it upstream");
  EXPECT_TRUE(vault.calls.empty());
  EXPECT_EQ(headers(), (Headers{{"Authorization", "Bearer agent-token"}}));
}

TEST_F(InjectionTest, AReferenceInThePathIsRefusedAfterTheHeadersAreRewritten) {
  request.insert("X-Cred", "ostrelan://Payments/token");
  request.target("https://api.s/OSTRELAN://Payments/token");
  expect_refused(inject(), "OL-5030: an unresolvable ostrelan:// reference remained; refusing to forward it upstream");
  EXPECT_EQ(vault.calls, (std::vector{search("Payments")}));
}

struct TargetCase {
  const char* name;
  std::string target;
  bool refused;  // with OL-5030 and no vault call; else URL-match mode
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class RequestTargets : public InjectionTest, public testing::WithParamInterface<TargetCase> {};

// Only the forwarded part of the target counts: path and query, no fragment.
TEST_P(RequestTargets, AreCheckedWhereTheyAreForwarded) {
  request.target(GetParam().target);
  const auto r = inject();
  if (GetParam().refused) {
    expect_refused(r, "OL-5030: an unresolvable ostrelan:// reference remained; refusing to forward it upstream");
    EXPECT_TRUE(vault.calls.empty());
  } else {
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(vault.calls, (std::vector{match()}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RequestTargets,
    testing::Values(TargetCase{"origin_path", "/ostrelan://Payments/token", true},
                    TargetCase{"origin_query_upper_case", "/v1?k=OSTRELAN://Payments/token", true},
                    TargetCase{"absolute_path", "https://api.s/OSTRELAN://Payments/token", true},
                    TargetCase{"absolute_query_without_path", "https://api.s?ostrelan://Payments/token", true},
                    TargetCase{"asterisk", "*", false},
                    TargetCase{"in_the_fragment", "/v1#ostrelan://Payments/token", false},
                    TargetCase{"in_an_absolute_fragment", "https://api.s#ostrelan://Payments/token", false},
                    TargetCase{"as_the_scheme", "ostrelan://Payments/token", false},
                    TargetCase{"authority_form", "api.s:443", false},
                    TargetCase{"absolute_without_authority", "https:///ostrelan://Payments/token", true},
                    TargetCase{"of_no_known_form", "v1/ostrelan://Payments/token", true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reference mode: refusals ---------------------------------------------

struct RefusalCase {
  const char* name;
  ProxyResult<SearchResponse> search;
  std::string connect_host;
  std::string refusal;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReferenceRefusals : public InjectionTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(ReferenceRefusals, CarryTheirCodeAndDetail) {
  vault.searches["Payments"] = GetParam().search;
  request.insert("Authorization", "Bearer ostrelan://Payments/token");
  expect_refused(inject(GetParam().connect_host), GetParam().refusal);
  EXPECT_EQ(vault.calls.front(), search("Payments"));
}

SearchCount count_of(std::uint32_t n) {
  SearchCount c;
  c.count = n;
  c.titles = {"Payments"};
  return c;
}

const std::string kHostText(kHost);
const std::string kDash = "\u2014";

INSTANTIATE_TEST_SUITE_P(
    Replies, ReferenceRefusals,
    testing::Values(
        RefusalCase{"count_zero", SearchResponse(count_of(0)), kHostText, "OL-5032: 'Payments' not found"},
        RefusalCase{"empty_list", found({}), kHostText, "OL-5032: 'Payments' not found"},
        RefusalCase{"empty_wrapped", SearchResponse(SearchWrapped{}), kHostText, "OL-5032: 'Payments' not found"},
        RefusalCase{"count_one", SearchResponse(count_of(1)), kHostText,
                    "OL-5038: the vault returned a count-only reply for 'Payments' with no entry; cannot verify the "
                    "destination binding or decrypt. Retry, and report this if it persists"},
        RefusalCase{"count_three", SearchResponse(count_of(3)), kHostText,
                    "OL-5033: 'Payments' matched 3 entries; use an exact title"},
        RefusalCase{"two_entries", found({entry({"api.s"}, {field("token", kSecret)}), entry({"api.s"}, {})}),
                    kHostText, "OL-5033: 'Payments' matched 2 entries; use an exact title"},
        RefusalCase{"three_wrapped_entries", SearchResponse(SearchWrapped{{entry({}, {}), entry({}, {}), entry({}, {})}, {}}),
                    kHostText, "OL-5033: 'Payments' matched 3 entries; use an exact title"},
        RefusalCase{"not_bound", found({entry({"https://other.s/"}, {field("token", kSecret)})}), "API.S",
                    "OL-5037: credential 'Payments' is not bound to destination 'API.S'; refusing to inject"},
        RefusalCase{"bound_only_by_a_suffix_without_dot", found({entry({"*.pi.s"}, {field("token", kSecret)})}),
                    kHostText, "OL-5037: credential 'Payments' is not bound to destination 'api.s'; refusing to inject"},
        RefusalCase{"no_data", found({Entry{"e1", {}, {}, {}}}), kHostText,
                    "OL-5037: credential 'Payments' is not bound to destination 'api.s'; refusing to inject"},
        RefusalCase{"no_such_field", found({entry({"api.s"}, {field("tokens", kSecret), field("toke", kSecret)})}),
                    kHostText, "OL-5034: field 'token' not found in entry"},
        RefusalCase{"tier_three", found({entry({"api.s"}, {field("Token", kSecret, 3)})}), kHostText,
                    "OL-5035: field 'Token' is tier-3 (hardware key only)"},
        RefusalCase{"tier_zero", found({entry({"api.s"}, {field("Token", kSecret, 0)})}), kHostText,
                    "OL-5035: field 'Token' has unsupported tier 0 " + kDash + " refuse to inject"},
        RefusalCase{"tier_four", found({entry({"api.s"}, {field("TOKEN", kSecret, 4)})}), kHostText,
                    "OL-5035: field 'TOKEN' has unsupported tier 4 " + kDash + " refuse to inject"},
        RefusalCase{"tier_255", found({entry({"api.s"}, {field("token", kSecret, 255)})}), kHostText,
                    "OL-5035: field 'token' has unsupported tier 255 " + kDash + " refuse to inject"},
        RefusalCase{"tier_two_that_does_not_open", found({entry({"api.s"}, {field("token", "c2VhbGVk", 2)})}),
                    kHostText, "OL-5036: decrypt token: OstrelanError { code: \"OL-0003\" }"},
        RefusalCase{"gate_failure_passed_on", ProxyError{"OL-5050", "gate refused handshake (HTTP 503)"}, kHostText,
                    "OL-5050: gate refused handshake (HTTP 503)"},
        RefusalCase{"shape_failure_passed_on",
                    ProxyError{"OL-5031", "search shape: data did not match any variant of untagged enum SearchResponse"},
                    kHostText, "OL-5031: search shape: data did not match any variant of untagged enum SearchResponse"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InjectionTest, TheFirstFailureEndsTheInjection) {
  vault.searches["Other"] = found({});
  request.insert("X-A", "ostrelan://Other/token");
  request.insert("X-B", "ostrelan://Payments/token");
  expect_refused(inject(), "OL-5032: 'Other' not found");
  EXPECT_EQ(vault.calls, (std::vector{search("Other")}));
}

TEST_F(InjectionTest, TheBindingHostIsTheConnectHostNotTheMatchUrl) {
  request.insert("X-Cred", "ostrelan://Payments/token");
  expect_refused(inject("evil.s", "https://api.s/v1/chat"),
                 "OL-5037: credential 'Payments' is not bound to destination 'evil.s'; refusing to inject");
}

TEST_F(InjectionTest, TiersOneAndTwoGiveThePlaintext) {
  Field untiered;
  untiered.label = "Plain";
  untiered.value = kOtherSecret;  // no tier given: tier 1
  vault.searches["Payments"] = SearchResponse(SearchWrapped{{entry({"API.S."}, {field("Sealed", "Y2lwaGVy", 2), untiered})}, {}});
  vault.plaintexts["Y2lwaGVy"] = kSecret;
  request.insert("X-Cred", "ostrelan://Payments/sealed ostrelan://Payments/plain");
  const auto r = inject("Api.S.");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(vault.calls, (std::vector{search("Payments"), decrypt("Sealed", "Y2lwaGVy"), search("Payments")}));
  EXPECT_EQ(headers(), (Headers{{"X-Cred", P + " " + Q}}));
}

TEST_F(InjectionTest, TheFirstFieldWithTheLabelIsUsed) {
  vault.searches["Payments"] = found({entry({"api.s"}, {field("TOKEN", "first"), field("token", "second")})});
  request.insert("X-Cred", "ostrelan://Payments/Token");
  ASSERT_TRUE(inject());
  EXPECT_EQ(headers(), (Headers{{"X-Cred", "first"}}));
}

TEST_F(InjectionTest, AReferenceSkipsURLMatching) {
  request.insert("X-Cred", "oStReLaN://Payments/token");
  ASSERT_TRUE(inject());
  EXPECT_EQ(vault.calls, (std::vector{search("Payments")}));
}

// --- URL-match mode -------------------------------------------------------

TEST_F(InjectionTest, NoMatchingEntryForwardsTheRequestUnchanged) {
  request.insert("Authorization", "Bearer agent-token");
  request.insert("X-Note", "ostrelan:/not-a-reference");
  const Headers before = headers();
  const auto r = inject();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(vault.calls, (std::vector{match()}));
  EXPECT_EQ(headers(), before);
}

struct ShapeCase {
  const char* name;
  std::vector<Field> fields;
  Headers written;  // after an agent's "Authorization: Bearer agent" and "Accept: */*"
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class UrlMatchShapes : public InjectionTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(UrlMatchShapes, WriteTheirHeader) {
  vault.matches = std::vector{entry({"https://api.s/v1"}, GetParam().fields)};
  request.insert("Authorization", "Bearer agent");
  request.insert("Accept", "*/*");
  request.insert("authorization", "Basic agent");
  const auto r = inject();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(headers(), GetParam().written);
}

Headers with_authorization(std::string value) { return {{"Accept", "*/*"}, {"authorization", std::move(value)}}; }
Headers with_api_key(std::string value) {
  // A name inserted again joins the earlier values of that name in the map.
  return {{"Authorization", "Bearer agent"}, {"authorization", "Basic agent"}, {"Accept", "*/*"},
          {"x-api-key", std::move(value)}};
}

INSTANTIATE_TEST_SUITE_P(
    Fields, UrlMatchShapes,
    testing::Values(
        ShapeCase{"key", {field("key", "v")}, with_authorization("Bearer v")},
        ShapeCase{"apikey", {field("apikey", "v")}, with_authorization("Bearer v")},
        ShapeCase{"api_key", {field("api_key", "v")}, with_authorization("Bearer v")},
        ShapeCase{"token", {field("token", "v")}, with_authorization("Bearer v")},
        ShapeCase{"secret", {field("secret", "v")}, with_authorization("Bearer v")},
        ShapeCase{"bearer", {field("bearer", "v")}, with_authorization("Bearer v")},
        ShapeCase{"access_token", {field("Access_Token", "v")}, with_authorization("Bearer v")},
        ShapeCase{"bearer_labels_in_order", {field("access_token", "late"), field("KEY", "early")},
                  with_authorization("Bearer early")},
        ShapeCase{"later_of_two_alike_labels", {field("Token", "first"), field("token", "second")},
                  with_authorization("Bearer second")},
        ShapeCase{"kelvin_sign_lower_cases_to_k", {field("\u212aey", "v")}, with_authorization("Bearer v")},
        ShapeCase{"bearer_before_api_key", {field("x-api-key", "x"), field("secret", "v")},
                  with_authorization("Bearer v")},
        ShapeCase{"x_api_key", {field("X-API-Key", "v")}, with_api_key("v")},
        ShapeCase{"api_key_label_writes_x_api_key", {field("api-key", "v")}, with_api_key("v")},
        ShapeCase{"x_api_key_before_api_key", {field("api-key", "b"), field("x-api-key", "a")}, with_api_key("a")},
        ShapeCase{"api_key_before_basic", {field("username", "u"), field("password", "p"), field("api-key", "v")},
                  with_api_key("v")},
        // RFC 7617's own example.
        ShapeCase{"basic", {field("username", "Aladdin"), field("password", "open sesame")},
                  with_authorization("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==")},
        ShapeCase{"basic_padding_and_high_bytes", {field("Password", "\xc3\xa9"), field("USERNAME", "a")},
                  with_authorization("Basic YTrDqQ==")},
        // White space around a field value is not part of it on the wire.
        ShapeCase{"empty_value", {field("token", "")}, with_authorization("Bearer")},
        ShapeCase{"control_bytes_are_encoded_in_basic", {field("username", "u\x7f"), field("password", "\n")},
                  with_authorization("Basic dX86Cg==")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InjectionTest, BasicFetchesTheUsernameFirst) {
  vault.matches = std::vector{entry({"api.s"}, {field("password", "cGFzcw==", 2), field("username", "dXNlcg==", 2)})};
  vault.plaintexts = {{"cGFzcw==", "pass"}, {"dXNlcg==", "user"}};
  ASSERT_TRUE(inject());
  EXPECT_EQ(vault.calls, (std::vector{match(), decrypt("username", "dXNlcg=="), decrypt("password", "cGFzcw==")}));
  EXPECT_EQ(headers(), (Headers{{"authorization", "Basic dXNlcjpwYXNz"}}));
}

TEST_F(InjectionTest, TheMatchUrlNamesTheBindingHost) {
  vault.matches = std::vector{entry({"API.S"}, {field("token", "v")})};
  ASSERT_TRUE(inject("other.s", "https://Api.S:8443/v1"));
  EXPECT_EQ(vault.calls, (std::vector{match("https://Api.S:8443/v1")}));
  EXPECT_EQ(headers(), (Headers{{"authorization", "Bearer v"}}));
}

struct UrlRefusalCase {
  const char* name;
  ProxyResult<std::vector<Entry>> matches;
  std::string match_url;
  std::string refusal;
};

void PrintTo(const UrlRefusalCase& c, std::ostream* os) { *os << c.name; }

class UrlMatchRefusals : public InjectionTest, public testing::WithParamInterface<UrlRefusalCase> {};

TEST_P(UrlMatchRefusals, CarryTheirCodeAndDetail) {
  vault.matches = GetParam().matches;
  vault.plaintexts["c2VjcmV0"] = std::string(kSecret) + "\n";
  request.insert("Authorization", "Bearer agent");
  expect_refused(inject(kHost, GetParam().match_url), GetParam().refusal);
  EXPECT_EQ(vault.calls.front(), match(GetParam().match_url));
}

std::vector<Entry> one(std::vector<std::string> urls, std::vector<Field> fields) {
  return {entry(std::move(urls), std::move(fields))};
}

INSTANTIATE_TEST_SUITE_P(
    Matches, UrlMatchRefusals,
    testing::Values(
        UrlRefusalCase{"two_entries", std::vector{entry({"api.s"}, {}), entry({"api.s"}, {})}, std::string(kMatchUrl),
                       "OL-5051: ambiguous match; use ostrelan:// to disambiguate"},
        UrlRefusalCase{"no_host", one({"api.s"}, {field("token", kSecret)}), "https:///v1",
                       "OL-5054: upstream URL has no host to bind to"},
        UrlRefusalCase{"not_bound", one({"https://api.s.evil.s/"}, {field("token", kSecret)}), std::string(kMatchUrl),
                       "OL-5054: matched entry does not list the upstream host in its urls " + kDash +
                           " refusing to inject"},
        UrlRefusalCase{"no_data", std::vector{Entry{"e1", {}, {}, {}}}, std::string(kMatchUrl),
                       "OL-5054: matched entry does not list the upstream host in its urls " + kDash +
                           " refusing to inject"},
        UrlRefusalCase{"username_only", one({"api.s"}, {field("username", kSecret)}), std::string(kMatchUrl),
                       "OL-5052: no recognised field shape for URL-match injection"},
        UrlRefusalCase{"no_fields", one({"api.s"}, {}), std::string(kMatchUrl),
                       "OL-5052: no recognised field shape for URL-match injection"},
        UrlRefusalCase{"line_feed_in_plaintext", one({"api.s"}, {field("token", std::string(kSecret) + "\n")}),
                       std::string(kMatchUrl), "OL-5053: bad header value: failed to parse header value"},
        UrlRefusalCase{"line_feed_in_decrypted_api_key", one({"api.s"}, {field("x-api-key", "c2VjcmV0", 2)}),
                       std::string(kMatchUrl), "OL-5053: bad header value: failed to parse header value"},
        UrlRefusalCase{"delete_in_api_key", one({"api.s"}, {field("api-key", std::string(kSecret) + "\x7f")}),
                       std::string(kMatchUrl), "OL-5053: bad header value: failed to parse header value"},
        UrlRefusalCase{"tier_three", one({"api.s"}, {field("Secret", kSecret, 3)}), std::string(kMatchUrl),
                       "OL-5035: field 'Secret' is tier-3 (hardware key only)"},
        UrlRefusalCase{"tier_nine_password", one({"api.s"}, {field("username", "u"), field("password", kSecret, 9)}),
                       std::string(kMatchUrl), "OL-5035: field 'password' has unsupported tier 9 " + kDash +
                                                   " refuse to inject"},
        UrlRefusalCase{"match_failure_passed_on", ProxyError{"OL-5050", "match shape: invalid type"},
                       std::string(kMatchUrl), "OL-5050: match shape: invalid type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InjectionTest, ARefusedUrlMatchLeavesTheAgentsHeader) {
  vault.matches = one({"api.s"}, {field("token", std::string(kSecret) + "\r\n")});
  request.insert("Authorization", "Bearer agent");
  expect_refused(inject(), "OL-5053: bad header value: failed to parse header value");
  EXPECT_EQ(headers(), (Headers{{"Authorization", "Bearer agent"}}));
}

}  // namespace
}  // namespace ostrelan
