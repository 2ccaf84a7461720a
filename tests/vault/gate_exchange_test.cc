// vault_call against the test gate: a real HTTPS peer on loopback with an
// independent Noise implementation (Python's dissononce). Every successful
// call shows that the responder opened our message 1 and we opened its
// message 2; the gate also checks every wire token and answers a bad one with
// an error reply, so a success means the token was accepted too.
#include "vault/gate_exchange.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <array>
#include <string>

#include "core/random.h"
#include "gate_helpers.h"
#include "noise/symmetric_state.h"
#include "support/process.h"
#include "support/test_gate.h"

namespace ostrelan {
namespace {

using json = boost::json::value;
using test::via_2047;

// Fixture for every test below: each test gets its own test gate and exchange options built by
// roomy_exchange (a 20 s deadline). Tests may change options or the gate's routes before calling.
// gate.requests() then holds one record for each HTTP request the gate received, in arrival order.
class GateExchange : public ::testing::Test {
 protected:
  // Mints a fresh token for the gate's own identity on every call, so the gate accepts it. Null
  // params send no content key, and system.ping is answered with "pong", so a bare call() is the
  // simplest round trip that succeeds.
  ProxyResult<json> call(const json& params = nullptr, std::string_view method = "system.ping") {
    auto token = test::mint_for(gate.identity());
    return vault_call(method, token.view(), params, gate.gate_url(), gate.public_key(), options);
  }
  // The same request as call(), sent to any URL but still sealed to this gate's key with the
  // fixture options. It is used for closed ports and unsupported schemes, where the call must fail
  // before any reply.
  ProxyResult<json> call_at(const std::string& url) {
    auto token = test::mint_for(gate.identity());
    return vault_call("system.ping", token.view(), nullptr, url, gate.public_key(), options);
  }

  test::TestGate gate;
  // Tests overwrite deadline or roots here before calling; call() and call_at() read the options
  // afresh on each call.
  GateExchangeOptions options = test::roomy_exchange();
};

// Text streamed after a failed assertion. An unexpected success is shown as its serialized JSON
// result; a failure is shown as the error's display string, e.g. "OL-5050: OL-2047: rng: entropy
// gone".
std::string failure(const ProxyResult<json>& r) {
  return r ? "(success: " + boost::json::serialize(*r) + ")" : r.error().display();
}

// ---------------------------------------------------------------- the request

TEST_F(GateExchange, NullParamsSendOnlyActionAndCred) {
  auto token = test::mint_for(gate.identity());
  auto r = vault_call("system.ping", token.view(), nullptr, gate.gate_url(), gate.public_key(), options);
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, "pong");

  // Exactly one record: the exchange made a single POST, with no retry and no redirect.
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The exact text is compared, so key order and the absence of blanks are pinned: action first,
  // then cred, and no content key at all when params are null.
  EXPECT_EQ(reqs[0]["request_text"].as_string(),
            "{\"action\":\"system.ping\",\"cred\":\"" + std::string(token.view()) + "\"}");
  EXPECT_FALSE(reqs[0]["has_content"].as_bool());
}

// Keys are inserted as q, exact, Zeta but must appear as Zeta, exact, q. In byte order 'Z' (0x5A)
// sorts before 'e' (0x65) and 'q' (0x71), so the content object is sorted by raw bytes, not
// case-insensitively, and still follows action and cred.
TEST_F(GateExchange, ContentKeysAreInByteOrderAfterActionAndCred) {
  boost::json::object params;
  params["q"] = "GitHub";
  params["exact"] = true;
  params["Zeta"] = 1;
  auto token = test::mint_for(gate.identity());
  auto r = vault_call("search.query", token.view(), params, gate.gate_url(), gate.public_key(), options);
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, boost::json::array());

  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["request_text"].as_string(), "{\"action\":\"search.query\",\"cred\":\"" +
                                                     std::string(token.view()) +
                                                     "\",\"content\":{\"Zeta\":1,\"exact\":true,\"q\":\"GitHub\"}}");
}

TEST_F(GateExchange, MessageOneIsThePayloadFramePlus96BytesInPaddedBase64) {
  ASSERT_TRUE(call(json{{"url", "https://example.test/x"}}, "ext.match"));
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& rq = reqs[0];
  const auto length = [&rq](std::string_view key) { return rq.at(key).to_number<std::size_t>(); };
  // The frame is 0x10 and the JSON text; the gate checked the byte.
  EXPECT_EQ(length("frame_length"), rq.at("request_text").as_string().size() + 1);
  // Fixed overhead of 96 bytes. It is consistent with a 32-byte ephemeral key, a 32-byte static
  // key with its 16-byte tag, and a 16-byte tag on the payload.
  EXPECT_EQ(length("msg1_length"), length("frame_length") + 96);
  // The body is padded base64: every started group of 3 bytes becomes 4 characters. For example, a
  // 100-byte message gives (102 / 3) * 4 = 136 characters.
  EXPECT_EQ(length("body_length"), (length("msg1_length") + 2) / 3 * 4);
}

TEST_F(GateExchange, SendsAPostWithOnlyContentTypeAndLengthBesidesHost) {
  ASSERT_TRUE(call());
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["http_method"].as_string(), "POST");
  EXPECT_EQ(reqs[0]["path"].as_string(), "/gate");
  // Header names are keyed exactly as the gate reports them, so a lookup such as "Content-Type" is
  // case-sensitive.
  std::map<std::string, std::string> headers;
  for (const auto& h : reqs[0]["headers"].as_array()) {
    headers[std::string(h.as_array()[0].as_string())] = std::string(h.as_array()[1].as_string());
  }
  EXPECT_EQ(headers.size(), 3u) << boost::json::serialize(reqs[0]["headers"]);
  EXPECT_EQ(headers["Host"], gate.host());
  EXPECT_EQ(headers["Content-Type"], "text/plain");
  // Content-Length must equal the body length the gate actually measured.
  EXPECT_EQ(headers["Content-Length"], std::to_string(reqs[0]["body_length"].to_number<std::size_t>()));
}

// The token is well formed, but it names an agent the gate does not expect. The refusal therefore
// comes back as the gate's own error reply, passed through as "gate error <code>: <message>" under
// OL-2047 and OL-5050.
TEST_F(GateExchange, ATokenForAnotherAgentIsRefusedByTheGate) {
  test::GateIdentity other;
  // Only the agent id is set; the other fields of the identity keep their defaults.
  other.agent_id_hex = "00000000000000000000000000000001";
  auto token = test::mint_for(other);
  auto r = vault_call("system.ping", token.view(), nullptr, gate.gate_url(), gate.public_key(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5050: OL-2047: gate error AUTH: bad wire token: agent id");
}

// ---------------------------------------------------------------- refusals before sending

struct LocalRefusal {
  const char* name;
  std::string method;
  std::string token;  // "<mint>" for a good one
};
// Lets gtest print a failing case by its name instead of dumping its bytes.
void PrintTo(const LocalRefusal& c, std::ostream* os) { *os << c.name; }

class GateExchangeRefuses : public GateExchange, public ::testing::WithParamInterface<LocalRefusal> {};

TEST_P(GateExchangeRefuses, WithOL0004AndSendsNothing) {
  const auto& c = GetParam();
  auto good = test::mint_for(gate.identity());
  // The "<mint>" marker swaps in a token the gate would accept, so those cases exercise the method
  // check alone.
  std::string token = c.token == "<mint>" ? std::string(good.view()) : c.token;
  auto r = vault_call(c.method, token, nullptr, gate.gate_url(), gate.public_key(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "OL-5050");
  EXPECT_EQ(r.error().detail, via_2047("encode request: " + errors::OL_0004.debug()));
  // No record at the gate: the refusal happened before anything went on the wire.
  EXPECT_TRUE(gate.requests().empty());
}

// Methods in capitals, with a trailing blank, or empty are refused. So are an empty token and a
// token whose prefix is written in capitals. The token test below shows that a lowercase olt_
// prefix passes. bad_method_and_token shows that two faults still give the single OL-0004.
INSTANTIATE_TEST_SUITE_P(
    MethodsAndTokens, GateExchangeRefuses,
    ::testing::Values(LocalRefusal{"capitalised_method", "Search.Query", "<mint>"},
                      LocalRefusal{"method_with_trailing_blank", "search.query ", "<mint>"},
                      LocalRefusal{"empty_method", "", "<mint>"},
                      LocalRefusal{"empty_token", "search.query", ""},
                      LocalRefusal{"capital_prefix", "search.query", "OLT_abc"},
                      LocalRefusal{"bad_method_and_token", "nope", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The token passes validation but holds byte 0xFF, which is not UTF-8. The failure therefore comes
// from writing the JSON, and it carries OL-0005 rather than the validation code OL-0004.
TEST_F(GateExchange, ATokenThatCannotBeWrittenAsJsonIsOL0005) {
  // It passes the prefix test; writing the request then fails on the invalid UTF-8.
  auto r = vault_call("system.ping", "olt_\xff", nullptr, gate.gate_url(), gate.public_key(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, via_2047("encode request: " + errors::OL_0005.debug()));
  EXPECT_TRUE(gate.requests().empty());
}

// Builds an array nested `levels` deep, e.g. 1 gives [] and 3 gives [[[]]]. Any levels of 1 or
// less gives a single empty array.
json nested_arrays(int levels) {
  json v = boost::json::array();
  for (int i = 1; i < levels; ++i) {
    boost::json::array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// The reader's limit itself is pinned by its own tests; here, that the call
// applies it to params: 127 levels are sent, 128 refused before sending.
TEST_F(GateExchange, ParamsAreReadBackUnderTheNestingLimit) {
  // 128 levels are one past the limit: the call refuses locally, and the gate sees nothing.
  auto too_deep = call(nested_arrays(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().detail, via_2047("encode request: " + errors::OL_0004.debug()));
  EXPECT_TRUE(gate.requests().empty());

  auto r = call(nested_arrays(127));
  ASSERT_TRUE(r) << failure(r);
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The gate echoes the content it decoded, and it must equal what was sent, all 127 levels of it.
  EXPECT_EQ(reqs[0]["content"], nested_arrays(127));
}

TEST_F(GateExchange, ParamsThatCannotBeWrittenAreEncodeArgs) {
  // Byte 0xFF inside a param string. The failure is reported as "encode args", not "encode
  // request", so params are written on their own before the request text is assembled.
  auto r = call(json{{"q", std::string("\xff")}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("OL-2047: encode args: ")) << r.error().detail;
  EXPECT_TRUE(gate.requests().empty());
}

// The parameter is the ordinal of the random draw that fails: 1 for the static key, 2 for the
// ephemeral one.
class GateExchangeRng : public GateExchange, public ::testing::WithParamInterface<int> {};

// The call draws s first and e second; either failing is "rng: " and nothing is sent.
TEST_P(GateExchangeRng, AFailingDrawIsRngAndSendsNothing) {
  auto token = test::mint_for(gate.identity());
  int draws = 0;
  const int failing = GetParam();
  // While `broken` lives, random draws go through this lambda. It fails the draw whose count
  // equals failing and fills every earlier draw with 0x42, so a failure at draw 2 follows one good
  // draw.
  ScopedRandomSource broken([&](std::span<std::uint8_t> out) {
    if (++draws == failing) return RandomResult(RandomError{"entropy gone"});
    std::fill(out.begin(), out.end(), std::uint8_t{0x42});
    return RandomResult();
  });
  auto r = vault_call("system.ping", token.view(), nullptr, gate.gate_url(), gate.public_key(), options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5050: OL-2047: rng: entropy gone");
  // draws equals failing, so the call stops at the failed draw and makes no further one.
  EXPECT_EQ(draws, failing);
  EXPECT_TRUE(gate.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(StaticThenEphemeral, GateExchangeRng, ::testing::Values(1, 2));

TEST_F(GateExchange, EachCallHasAStaticKeyOfItsOwn) {
  ASSERT_TRUE(call());
  ASSERT_TRUE(call());
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // 64 hex characters, i.e. a 32-byte key. The two calls differ, so a static key is never carried
  // over between calls.
  EXPECT_EQ(reqs[0]["initiator_static"].as_string().size(), 64u);
  EXPECT_NE(reqs[0]["initiator_static"], reqs[1]["initiator_static"]);
}

TEST_F(GateExchange, AMessageForAnotherGateKeyDoesNotOpenAtTheGate) {
  // A random key the gate does not hold. Message 1 is sealed to it, so the gate cannot open it.
  X25519Key stranger;
  ASSERT_TRUE(fill_random(stranger.span()));
  auto token = test::mint_for(gate.identity());
  auto r = vault_call("system.ping", token.view(), nullptr, gate.gate_url(), x25519_public_key(stranger.span()),
                      options);
  ASSERT_FALSE(r);
  // The gate answers with HTTP 400, and this surfaces as a plain refusal without the OL-2047
  // prefix. The gate's record still shows the request arrived and failed to decode.
  EXPECT_EQ(r.error().detail, "gate refused handshake (HTTP 400)");
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].contains("decode_error")) << boost::json::serialize(reqs[0]);
}

TEST_F(GateExchange, AnAllZeroGateKeyFailsMessageOneAndSendsNothing) {
  // The es shared secret with the all-zero point is all zero.
  const std::array<std::uint8_t, 32> zero{};
  auto token = test::mint_for(gate.identity());
  auto r = vault_call("system.ping", token.view(), nullptr, gate.gate_url(), zero, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5050: OL-2047: handshake msg1: " + errors::OL_0027.debug());
  EXPECT_TRUE(gate.requests().empty());
}

// ---------------------------------------------------------------- replies

struct ReplyCase {
  const char* name;
  json action;            // the gate's route action for /gate
  std::string expected;   // "=<json>": a result; "^text": the detail's start; else the whole detail
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class GateExchangeReplies : public GateExchange, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(GateExchangeReplies, AreReadAsTheyShould) {
  const auto& c = GetParam();
  // Replaces the gate's behaviour for /gate with the case's action before the call.
  gate.set_route("/gate", c.action);
  auto r = call();
  // "=" means the call succeeds with the given JSON; "^" means it fails with a detail that starts
  // with the rest; anything else is the whole detail of an OL-5050 failure.
  if (c.expected.starts_with("=")) {
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(*r, test::parse_deep(c.expected.substr(1)));
  } else if (c.expected.starts_with("^")) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail.starts_with(c.expected.substr(1))) << r.error().detail;
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "OL-5050");
    EXPECT_EQ(r.error().detail, c.expected);
  }
}

// Expected detail when message 2 itself cannot be opened.
std::string open_msg2(const OstrelanError& e) { return via_2047("open msg2: " + e.debug()); }
// Expected detail when message 2 opens but its payload is not an acceptable reply.
std::string decode_reply(const OstrelanError& e) { return via_2047("decode reply: " + e.debug()); }

// A reply is either an object {ok, result, error} or an array [ok, result, error]. Any result is
// taken when ok is true, and error is then ignored; a missing result reads as null. When ok is
// false without an error, the outcome is "UNKNOWN: no detail". Decoding is strict: four array
// items, unknown keys, duplicate keys, a wrong type, trailing text or a wrong frame byte all fail
// with OL-0004. White space around the base64 body, Unicode white space included, is trimmed, but
// a line break inside it is not.
INSTANTIATE_TEST_SUITE_P(
    Forms, GateExchangeReplies,
    ::testing::Values(
        ReplyCase{"ok_only", {{"reply", {{"ok", true}}}}, "=null"},
        ReplyCase{"ok_with_null_result", {{"reply", {{"ok", true}, {"result", nullptr}}}}, "=null"},
        ReplyCase{"ok_ignores_error", {{"reply", {{"ok", true}, {"result", 7}, {"error", {{"code", "E"}, {"message", "m"}}}}}},
                  "=7"},
        ReplyCase{"array_form_true", {{"reply_text", "[true]"}}, "=null"},
        ReplyCase{"array_form_with_result", {{"reply_text", " [true,{\"a\":1}] \n"}}, "={\"a\":1}"},
        ReplyCase{"not_ok_without_error", {{"reply", {{"ok", false}}}}, via_2047("gate error UNKNOWN: no detail")},
        ReplyCase{"not_ok_with_error",
                  {{"reply", {{"ok", false}, {"result", 1}, {"error", {{"code", "E42"}, {"message", "no \"such\" entry"}}}}}},
                  via_2047("gate error E42: no \"such\" entry")},
        ReplyCase{"array_form_not_ok", {{"reply_text", "[false,null,{\"code\":\"C\",\"message\":\"M\"}]"}},
                  via_2047("gate error C: M")},
        ReplyCase{"array_of_four", {{"reply_text", "[true,null,null,null]"}}, decode_reply(errors::OL_0004)},
        ReplyCase{"extra_key", {{"reply", {{"ok", true}, {"result", 1}, {"quota", 2}}}}, decode_reply(errors::OL_0004)},
        ReplyCase{"duplicate_ok", {{"reply_text", "{\"ok\":true,\"ok\":true}"}}, decode_reply(errors::OL_0004)},
        ReplyCase{"ok_as_text", {{"reply_text", "{\"ok\":\"true\"}"}}, decode_reply(errors::OL_0004)},
        ReplyCase{"trailing_characters", {{"reply_text", "{\"ok\":true} x"}}, decode_reply(errors::OL_0004)},
        ReplyCase{"frame_0x11", {{"frame", 0x11}}, decode_reply(errors::OL_0004)},
        ReplyCase{"frame_0x00", {{"frame", 0x00}}, decode_reply(errors::OL_0004)},
        // 48 bytes with a valid tag: an empty payload, so no frame at all.
        ReplyCase{"msg2_of_48_bytes", {{"payload_hex", ""}}, decode_reply(errors::OL_0010)},
        ReplyCase{"msg2_of_47_bytes", {{"truncate", 47}}, open_msg2(errors::OL_0010)},
        ReplyCase{"msg2_cut_short", {{"truncate", 60}}, open_msg2(errors::OL_0003)},
        // 48 zero bytes: the gate's ephemeral key is the all-zero point, so ee is all zero.
        ReplyCase{"msg2_with_zero_ephemeral", {{"body", std::string(64, 'A')}}, open_msg2(errors::OL_0027)},
        ReplyCase{"empty_body", {{"body", ""}}, open_msg2(errors::OL_0010)},
        ReplyCase{"blank_body", {{"body", " \r\n\t "}}, open_msg2(errors::OL_0010)},
        ReplyCase{"trailing_line_feed", {{"body_suffix", "\n"}}, "=\"pong\""},
        // Unicode white space (U+3000, U+00A0) is trimmed too.
        ReplyCase{"unicode_white_space_around", {{"body_prefix", "\xe3\x80\x80"}, {"body_suffix", "\xc2\xa0\n"}}, "=\"pong\""},
        ReplyCase{"inner_line_break", {{"newline_at", 8}}, "^OL-2047: msg2 not base64: "},
        ReplyCase{"not_base64", {{"body", "@@@@"}}, "^OL-2047: msg2 not base64: "},
        ReplyCase{"url_alphabet", {{"body", "AAAA-___"}}, "^OL-2047: msg2 not base64: "},
        ReplyCase{"not_utf8", {{"body_hex", "41ff42"}}, "^reply not UTF-8: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The parameter is the index of the single bit the gate flips in message 2.
class GateExchangeBitFlip : public GateExchange, public ::testing::WithParamInterface<int> {};

// Bytes 0 to 31 are the gate's ephemeral key. A flip at bit 256 (byte 32) or later lands in the
// ciphertext or tag, so the tag check fails with OL-0003.
TEST_P(GateExchangeBitFlip, FromByte32OnIsATagFailure) {
  gate.set_route("/gate", {{"flip_bit", GetParam()}});
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, open_msg2(errors::OL_0003));
}

// msg2 for "pong" is 32 + 1 + 25 + 16 = 74 bytes: the ciphertext's first bit,
// one in the middle, and the tag's last.
INSTANTIATE_TEST_SUITE_P(Positions, GateExchangeBitFlip, ::testing::Values(32 * 8, 45 * 8 + 3, 74 * 8 - 1));

// ---------------------------------------------------------------- HTTP

class GateExchangeStatus : public GateExchange, public ::testing::WithParamInterface<int> {};

// The gate announces a 1000-byte body and then stalls. A client that tried to read the body would
// hit the deadline instead of reporting the status, so a prompt refusal proves the body is not
// read.
TEST_P(GateExchangeStatus, OutsideTwoHundredsIsARefusalAndTheBodyIsNotRead) {
  // The body is announced but never sent: reading it would run into the deadline.
  gate.set_route("/gate", {{"status", GetParam()}, {"declared_length", 1000}, {"stall", 30}});
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5050: gate refused handshake (HTTP " + std::to_string(GetParam()) + ")");
}

// The codes include 300, 304 and 308, which are not followed: unlike 301, 302, 303 and 307, they
// are refusals like 404 or 500.
INSTANTIATE_TEST_SUITE_P(Statuses, GateExchangeStatus, ::testing::Values(404, 500, 503, 308, 304, 300));

// A 307 repeats the POST at the new path, keeping the same credential and body length.
TEST_F(GateExchange, A307IsFollowedWithTheSamePost) {
  gate.set_route("/gate", {{"status", 307}, {"location", "/elsewhere"}});
  auto r = call();
  ASSERT_TRUE(r) << failure(r);
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["http_method"].as_string(), "POST");
  EXPECT_EQ(reqs[1]["path"].as_string(), "/elsewhere");
  EXPECT_EQ(reqs[1]["cred"], reqs[0]["cred"]);
  EXPECT_EQ(reqs[1]["body_length"], reqs[0]["body_length"]);
}

// A 301 with an absolute Location leads to /b. The 302 from /b carries the relative "c", which
// resolves against /b to /c. That makes three requests in all, every one a POST.
TEST_F(GateExchange, A301And302KeepThePostToo) {
  gate.set_route("/gate", {{"status", 301}, {"location", gate.base_url() + "/b"}});
  gate.set_route("/b", {{"status", 302}, {"location", "c"}});  // relative to /b
  auto r = call();
  ASSERT_TRUE(r) << failure(r);
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2]["path"].as_string(), "/c");
  EXPECT_EQ(reqs[2]["http_method"].as_string(), "POST");
}

// A 303 switches to a GET with an empty body. The call's outcome is taken from the final hop's
// status, here 404, not from the 303.
TEST_F(GateExchange, A303IsFollowedAsAGetAndTheFinalStatusDecides) {
  gate.set_route("/gate", {{"status", 303}, {"location", "/seen"}});
  gate.set_route("/seen", {{"status", 404}});
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail, "gate refused handshake (HTTP 404)");
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["http_method"].as_string(), "GET");
  EXPECT_EQ(reqs[1]["body_length"], 0);
}

// 100 redirects plus the final answer make 101 requests, all of them accepted.
TEST_F(GateExchange, OneHundredRedirectsAreFollowed) {
  gate.set_route("/gate", {{"hops", 100}});  // /gate, then /hop/1 ... /hop/100: 100 redirects
  auto r = call();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(gate.requests().size(), 101u);
}

// The 101st redirect is refused without being followed. The gate therefore still sees 101
// requests, and the failure is reported against the original POST.
TEST_F(GateExchange, The101stRedirectFails) {
  gate.set_route("/gate", {{"hops", 101}});
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  EXPECT_EQ(gate.requests().size(), 101u);
}

struct RedirectFailure {
  const char* name;
  json routes;
  std::size_t requests;  // how many requests reach the gate before the call gives up
};
void PrintTo(const RedirectFailure& c, std::ostream* os) { *os << c.name; }

class GateExchangeRedirectFails : public GateExchange, public ::testing::WithParamInterface<RedirectFailure> {};

TEST_P(GateExchangeRedirectFails, AsAPostFailure) {
  // Installs every path's action from the case, so multi-hop topologies can be described in one
  // JSON object.
  for (const auto& route : GetParam().routes.as_object()) gate.set_route(std::string(route.key()), route.value());
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  // A loop is caught when it closes, not after a hundred hops.
  EXPECT_EQ(gate.requests().size(), GetParam().requests);
}

// A redirect to a URL already visited is refused at once: to_itself stops after 1 request and the
// two-path loop after 2. A redirect without a Location, or to a scheme other than HTTP(S), stops
// after the first request.
INSTANTIATE_TEST_SUITE_P(
    Redirects, GateExchangeRedirectFails,
    ::testing::Values(RedirectFailure{"to_itself", {{"/gate", {{"status", 307}, {"location", "/gate"}}}}, 1},
                      RedirectFailure{"loop", {{"/gate", {{"status", 302}, {"location", "/a"}}},
                                               {"/a", {{"status", 302}, {"location", "/gate"}}}}, 2},
                      RedirectFailure{"without_location", {{"/gate", {{"status", 301}}}}, 1},
                      RedirectFailure{"to_another_scheme",
                                      {{"/gate", {{"status", 302}, {"location", "ftp://127.0.0.1/x"}}}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// 65536 header bytes in total are accepted; the next test shows that 65537 are refused as a POST
// failure.
TEST_F(GateExchange, HeaderLinesUpTo65536BytesAreAccepted) {
  gate.set_route("/gate", {{"headers_total", 65536}});
  auto r = call();
  EXPECT_TRUE(r) << failure(r);
}

TEST_F(GateExchange, OneHeaderByteMoreFails) {
  gate.set_route("/gate", {{"headers_total", 65537}});
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
}

// The body is message 2 followed by blanks, padded to exactly 1048576 bytes. It is read whole and
// the blanks are trimmed away.
TEST_F(GateExchange, ABodyOfExactlyTheCapIsReadInFull) {
  gate.set_route("/gate", {{"pad_to", 1048576}});  // message 2, then blanks
  auto r = call();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, "pong");
}

class GateExchangeOverCap : public GateExchange, public ::testing::WithParamInterface<bool> {};

// One byte over the cap fails both with a Content-Length and with chunked transfer. The cap error
// is reported directly under OL-5050, without OL-2047.
TEST_P(GateExchangeOverCap, OneByteMoreFails) {
  gate.set_route("/gate", {{"pad_to", 1048577}, {"chunked", GetParam()}});
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "OL-5050: gate reply exceeds 1048576-byte cap");
}

INSTANTIATE_TEST_SUITE_P(LengthOrChunked, GateExchangeOverCap, ::testing::Bool());

TEST_F(GateExchange, AChunkedBodyIsDecoded) {
  gate.set_route("/gate", {{"chunked", true}, {"pad_to", 20000}});
  auto r = call();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(*r, "pong");
}

TEST_F(GateExchange, ARefusedConnectionIsAPostFailure) {
  // closed_port gives a port with no listener, so the TCP connection is refused.
  auto r = call_at("https://127.0.0.1:" + std::to_string(test::TestGate::closed_port()) + "/gate");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
}

TEST_F(GateExchange, ProxiesNamedInTheEnvironmentAreNotUsed) {
  // An agent's environment points at this very proxy; the gate call must go direct.
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::TestGate::closed_port());
  const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
  // Every common spelling of the proxy variables points at a closed port. If the call honoured any
  // of them, it would fail to connect.
  for (const char* n : names) ::setenv(n, nowhere.c_str(), 1);
  auto r = call();
  // The variables are cleared before the assertion, so later tests run with the proxy variables
  // unset.
  for (const char* n : names) ::unsetenv(n);
  EXPECT_TRUE(r) << failure(r);
}

TEST_F(GateExchange, OnlyHttpAndHttpsAreSpoken) {
  // A foreign scheme, no scheme, a file URL or unparsable text all fail as POST failures; none of
  // them reaches the network.
  for (std::string url : {"ftp://127.0.0.1/gate", "127.0.0.1/gate", "file:///etc/passwd", "not a url"}) {
    auto r = call_at(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  }
}

TEST_F(GateExchange, AGateWhoseCertificateIsNotTrustedIsAPostFailure) {
  test::TestGateOptions o;
  o.untrusted_ca = true;
  // A separate gate whose certificate chains to a CA that the options do not trust. TLS fails, so
  // that gate never records a request.
  test::TestGate stranger(o);
  auto token = test::mint_for(stranger.identity());
  auto r = vault_call("system.ping", token.view(), nullptr, stranger.gate_url(), stranger.public_key(), options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  EXPECT_TRUE(stranger.requests().empty());
}

// The certificate chains to a trusted root and names localhost only: the same
// gate is refused at 127.0.0.1 and accepted at localhost.
TEST_F(GateExchange, AGateWhoseCertificateNamesAnotherHostIsAPostFailure) {
  test::TestGateOptions o;
  o.certificate_name = "localhost";
  test::TestGate named(o);
  auto token = test::mint_for(named.identity());
  auto r = vault_call("system.ping", token.view(), nullptr, named.gate_url(), named.public_key(), options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  EXPECT_TRUE(named.requests().empty());

  // The same gate reached by the name its certificate carries: verification passes and the call
  // succeeds.
  const std::string by_name = "https://localhost:" + std::to_string(named.port()) + "/gate";
  auto ok = vault_call("system.ping", token.view(), nullptr, by_name, named.public_key(), options);
  EXPECT_TRUE(ok) << failure(ok);
}

// Reached by name, the gate's certificate must name that host: one that
// chains to a trusted root but names another host is refused before any
// request goes out. (The case above reaches the gate by address.)
TEST_F(GateExchange, AGateReachedByNameWhoseCertificateNamesAnotherHostIsAPostFailure) {
  test::TestGateOptions o;
  o.certificate_name = "gate.other.example";
  test::TestGate other(o);
  auto token = test::mint_for(other.identity());
  // The gate is reached as localhost while its certificate names another host. The handshake must
  // fail on name verification, as the "certificate verify failed" check below confirms.
  const std::string by_name = "https://localhost:" + std::to_string(other.port()) + "/gate";
  auto r = vault_call("system.ping", token.view(), nullptr, by_name, other.public_key(), options);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
  EXPECT_NE(r.error().detail.find("certificate verify failed"), std::string::npos) << r.error().detail;
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(GateExchange, RootsComeFromAFileOrAColonSeparatedDirectoryList) {
  // A hashed directory holding the CA, as c_rehash lays it out.
  test::TempDir dir;
  // openssl prints the subject-name hash of the CA; directory lookup finds a CA through a file
  // named <hash>.0.
  auto run = test::run_process({"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", gate.ca_file().string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string hash = run.out.substr(0, run.out.find('\n'));
  std::filesystem::copy_file(gate.ca_file(), dir / (hash + ".0"));

  // The first directory in the list does not exist and is passed over; the second holds the CA, so
  // the call succeeds.
  options.roots = GateRoots::load("", "/nonexistent-ostrelan-dir:" + dir.path().string());
  EXPECT_TRUE(call()) << "directory list";
  options.roots = GateRoots::load(gate.ca_file().string(), "");
  EXPECT_TRUE(call()) << "file";
  // With neither a file nor a directory, the gate's CA is not trusted and the call fails as a POST
  // failure.
  options.roots = GateRoots::load("", "");
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("POST /gate: ")) << r.error().detail;
}

// A call resumes the TLS session that an earlier clean call to the same gate
// left, and only under the root store that verified it: another GateRoots,
// even over the same file, starts with a full handshake.
TEST_F(GateExchange, ALaterCallResumesTheSessionOfTheSameRoots) {
  // The roots are loaded once and shared by the three calls through options.
  options.roots = GateRoots::load(gate.ca_file().string(), "");
  ASSERT_TRUE(call());
  ASSERT_TRUE(call());
  ASSERT_TRUE(call());
  // A copy of the options with a fresh GateRoots loaded from the same file. Its first call starts
  // with a full handshake.
  GateExchangeOptions other = options;
  other.roots = GateRoots::load(gate.ca_file().string(), "");
  auto token = test::mint_for(gate.identity());
  ASSERT_TRUE(vault_call("system.ping", token.view(), nullptr, gate.gate_url(), gate.public_key(), other));
  auto reqs = gate.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The first call has nothing to resume; the second and third resume its session; the fourth,
  // under other roots, does not.
  EXPECT_FALSE(reqs[0]["tls_resumed"].as_bool());
  EXPECT_TRUE(reqs[1]["tls_resumed"].as_bool());
  EXPECT_TRUE(reqs[2]["tls_resumed"].as_bool());
  EXPECT_FALSE(reqs[3]["tls_resumed"].as_bool());
}

// ---------------------------------------------------------------- the deadline

// A deadline is behaviour: the call ends with the client's time-out error at
// the deadline, not when a silent or slow gate finally lets go (its delays
// below run far past it).
constexpr auto kDeadlineSlack = std::chrono::milliseconds(1000);

class GateExchangeDeadline : public GateExchange {
 protected:
  // Times the whole call with the steady clock and stores the result in elapsed for
  // expect_timed_out, so that check must follow this call.
  ProxyResult<json> timed_call() {
    const auto start = std::chrono::steady_clock::now();
    auto r = call();
    elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return r;
  }
  // Requires a failure whose detail starts with the given stage prefix and mentions "timed out",
  // ending within [deadline - 50 ms, deadline + 1 s).
  void expect_timed_out(const ProxyResult<json>& r, std::string_view prefix) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().detail.starts_with(prefix)) << r.error().detail;
    EXPECT_NE(r.error().detail.find("timed out"), std::string::npos) << r.error().detail;
    EXPECT_GE(elapsed, options.deadline - std::chrono::milliseconds(50));
    EXPECT_LT(elapsed, options.deadline + kDeadlineSlack);
  }
  std::chrono::milliseconds elapsed{};
};

TEST_F(GateExchangeDeadline, SilenceBeforeTheHeadIsAPostFailure) {
  options.deadline = std::chrono::milliseconds(700);
  // The gate says nothing before the response head, so the deadline expires while the POST is
  // still waiting.
  gate.set_route("/gate", {{"silence", 20}});
  expect_timed_out(timed_call(), "POST /gate: ");
}

TEST_F(GateExchangeDeadline, ABodyStalledPastItIsAReadFailure) {
  options.deadline = std::chrono::milliseconds(1500);
  // The head announces 5000 bytes and then stalls, so the deadline expires while the body is being
  // read.
  gate.set_route("/gate", {{"declared_length", 5000}, {"stall", 20}});
  expect_timed_out(timed_call(), "read reply: ");
}

// Each hop alone fits in the deadline, both together do not: a hop that got
// the whole deadline again would succeed.
TEST_F(GateExchangeDeadline, CoversAllRedirectHops) {
  // Each hop waits 1.0 s, which fits within 1.5 s on its own, but the two together take 2.0 s. The
  // call must therefore time out about 0.5 s into the second hop.
  options.deadline = std::chrono::milliseconds(1500);
  gate.set_route("/gate", {{"delay", 1.0}, {"status", 307}, {"location", "/slow"}});
  gate.set_route("/slow", {{"delay", 1.0}});
  expect_timed_out(timed_call(), "POST /gate: ");
}

TEST_F(GateExchange, ABodyCutShortIsAReadFailure) {
  // The gate announces 5000 bytes but sends fewer and does not stall, so the failure is a short
  // read rather than the deadline.
  gate.set_route("/gate", {{"declared_length", 5000}});
  auto r = call();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().detail.starts_with("read reply: ")) << r.error().detail;
}

// The production limit is the 15-second deadline; the tests above shorten it
// instead of waiting it out.
TEST(GateExchangeDefaults, TheDeadlineIsFifteenSecondsAndTheRootsComeFromTheEnvironment) {
  // Default-constructed options, without the test's roomy deadline.
  const GateExchangeOptions defaults;
  EXPECT_EQ(defaults.deadline, std::chrono::seconds(15));
  // Null roots mean that the trust store is taken from the environment at call time.
  EXPECT_EQ(defaults.roots, nullptr);
}

}  // namespace
}  // namespace ostrelan
