// Parsing a text that holds secrets leaves no copy of a secret string in any
// block freed on the way: not in the parser's scratch memory, not in a value
// replaced by a repeated key, not in the partial value of a failed parse, not
// in the parsed value when it goes. The global operator delete is replaced for
// this binary and searches every block it frees for pieces of the watched
// secret (support/freed_block_scan.h).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.h"
#include "support/freed_block_scan.h"

namespace {

// Unique to this test: no other text in the binary holds it.
constexpr char kSecret[] = "5e1f0c9a7b3d2e4f6a8c0b1d3e5f7a9c";

}  // namespace

namespace ostrelan {
namespace {

std::string config_text(std::string_view tail = {}) {
  // In the order the configuration is written: the secret is the longest
  // string, so nothing later overwrites it in the parser's buffers.
  return std::string(R"({"vault_url":"https://v.test","vault_id":"v-1","agent_id":"a-1","l2":")") + kSecret +
         R"(","device_id":"d-1")" + std::string(tail) + "}";
}

struct WipeCase {
  const char* name;
  std::string text;
  StrictJsonOptions options;
  bool parses;
};

// Parses with the hook armed and lets the value go. Returns the number of
// freed blocks holding the secret.
int leaks_while_parsing(const WipeCase& c) {
  test::FreedBlockScan scan(kSecret);
  {
    auto value = parse_json_strict(c.text, c.options);
    EXPECT_EQ(bool(value), c.parses) << c.name << (value ? "" : ": " + value.error().message);
  }
  return scan.found();
}

std::vector<WipeCase> cases(bool secret) {
  StrictJsonOptions top = StrictJsonOptions::unique_top_level();
  top.secret_strings = secret;
  StrictJsonOptions any_repeat;
  any_repeat.secret_strings = secret;
  // Objects one level down refuse repeated keys too, so the reader keeps the
  // path to each of them.
  StrictJsonOptions deep = top;
  deep.unique_key_objects.push_back(JsonPath{std::string(kSecret)});
  const std::string short_piece = std::string(kSecret).substr(0, 14);
  const std::string nested_repeat =
      std::string(R"({"x":{"k":")") + kSecret + R"(","k":"replacement"},"l2":"other"})";
  return {
      {"config record", config_text(), top, true},
      {"repeated key replaces the secret", nested_repeat, any_repeat, true},
      {"repeated top-level key refused", config_text(std::string(R"(,"l2":"x")")), top, false},
      {"syntax error after the secret", config_text(",oops"), top, false},
      // ends right after the secret's closing quote
      {"text cut short after the secret", config_text().substr(0, config_text().size() - 19), top, false},
      {"escapes in the secret", std::string(R"({"l2":"\u0035)") + (kSecret + 1) + R"(\n","k":1,"k":2})", any_repeat,
       true},
      {"secret turned into a key", std::string(R"({"vault_url":"u",")") + kSecret + R"(":"x"})", top, true},
      {"long secret beyond the scratch buffer", R"({"l2":")" + std::string(kSecret) + std::string(5000, 'x') + R"("})",
       top, true},
      {"secret inside an array", std::string(R"(["a",")") + kSecret + R"(",{"b":[")" + kSecret + R"("]}])", top,
       true},
      // A key short enough to sit inside its string object, not in a block of
      // its own: the lists of keys seen and of open objects hold it in theirs.
      {"short secret key among many", "{\"" + short_piece + R"(":1,"b":2,"c":3,"d":4,"e":5})", top, true},
      {"short secret key above nested objects", "{\"" + short_piece + R"(":{"a":{"b":{"c":1}}}})", top, true},
      {"secret key on the path to a checked object", std::string(R"({")") + kSecret + R"(":{"a":1,"b":2}})",
       deep, true},
  };
}

TEST(JsonWipe, SecretStringsLeaveNoFreedCopy) {
  for (const auto& c : cases(true)) EXPECT_EQ(leaks_while_parsing(c), 0) << c.name;
}

// The same parses without the flag: the hook must see the secret freed, or the
// test above could not fail.
TEST(JsonWipe, TheHookSeesTheLeakWithoutTheFlag) {
  for (const auto& c : cases(false)) EXPECT_GT(leaks_while_parsing(c), 0) << c.name;
}

TEST(JsonWipe, SecretStringsParseTheSameValue) {
  for (const auto& c : cases(true)) {
    StrictJsonOptions plain = c.options;
    plain.secret_strings = false;
    auto with = parse_json_strict(c.text, c.options);
    auto without = parse_json_strict(c.text, plain);
    ASSERT_EQ(bool(with), bool(without)) << c.name;
    if (with) {
      EXPECT_EQ(*with, *without) << c.name;
    } else {
      EXPECT_EQ(with.error().message, without.error().message) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrelan
