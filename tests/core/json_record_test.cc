#include "core/json_record.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <array>
#include <atomic>
#include <thread>
#include <vector>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace ostrelan {
namespace {

JsonValue parsed(std::string_view text) { return boost::json::parse(text); }

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Objects and arrays alternating: {"a":[{"a":[ ... ]}]}
std::string nested_mixed(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    if (i % 2 == 0) {
      open += "{\"a\":";
      close = "}" + close;
    } else {
      open += "[";
      close = "]" + close;
    }
  }
  // the innermost level needs a value when it is an object
  return levels % 2 == 1 ? open + "null" + close : open + close;
}

std::string parse_error(std::string_view text, const StrictJsonOptions& options = {}) {
  auto r = parse_json_strict(text, options);
  if (r) return "<parsed>";
  return r.error().message;
}

// ---------------------------------------------------------------------------
// Strict parsing

TEST(ParseJsonStrict, AcceptsOneValueWithWhiteSpaceAround) {
  for (std::string_view text : {"true", " \t\r\n{\"a\": [1, 2.5, \"x\", null]} \n", "\"s\"", "-0", "[]", "0"}) {
    auto r = parse_json_strict(text, {});
    ASSERT_TRUE(r) << text << ": " << r.error().message;
  }
  auto r = parse_json_strict(" {\"a\": [1, 2.5, \"x\", null], \"b\": {}} ", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, parsed(R"({"a":[1,2.5,"x",null],"b":{}})"));
}

struct RefusedText {
  std::string_view text;  // may hold a NUL
  std::string_view message;
};

void PrintTo(const RefusedText& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.text)); }

class ParseJsonStrictRefuses : public ::testing::TestWithParam<RefusedText> {};

TEST_P(ParseJsonStrictRefuses, WithItsText) {
  const auto& c = GetParam();
  EXPECT_EQ(parse_error(c.text), c.message) << testing::PrintToString(std::string(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseJsonStrictRefuses,
    ::testing::Values(RefusedText{"true x", "trailing characters at line 1 column 6"},
                      RefusedText{"{}\n{}", "trailing characters at line 2 column 1"},
                      RefusedText{"[1] ]", "trailing characters at line 1 column 5"},
                      RefusedText{std::string_view("{}\0{junk", 7), "trailing characters at line 1 column 3"},
                      RefusedText{std::string_view("{\"a\":1} \0", 9), "trailing characters at line 1 column 9"},
                      RefusedText{std::string_view("\0{}", 3), "syntax error at line 1 column 1"},
                      RefusedText{"", "EOF while parsing a value at line 1 column 0"},
                      RefusedText{"   ", "EOF while parsing a value at line 1 column 3"},
                      RefusedText{"[1,\n2", "EOF while parsing a value at line 2 column 1"},
                      RefusedText{"{\"a\":1,}", "syntax error at line 1 column 8"},
                      RefusedText{"tru", "EOF while parsing a value at line 1 column 3"},
                      RefusedText{"01", "trailing characters at line 1 column 2"},
                      RefusedText{"[01]", "syntax error at line 1 column 3"},
                      RefusedText{"\"\xff\"", "syntax error at line 1 column 2"},  // not UTF-8
                      RefusedText{"\"\\ud800\"", "syntax error at line 1 column 8"},  // lone surrogate
                      RefusedText{"\"\\udc00\"", "invalid unicode code point at line 1 column 8"},
                      RefusedText{"\"a\x01\"", "syntax error at line 1 column 3"},  // raw control character
                      RefusedText{"/*c*/ 1", "syntax error at line 1 column 1"},       // no comments
                      RefusedText{"\xEF\xBB\xBF{}", "syntax error at line 1 column 1"},  // no byte-order mark
                      RefusedText{"1e400", "number out of range at line 1 column 5"},
                      RefusedText{"[-1e400]", "number out of range at line 1 column 8"}));

// A syntax error names the place, never the token: a damaged secret text does
// not reach an error message.
TEST(ParseJsonStrict, SyntaxErrorsQuoteNoToken) {
  const std::string secret = "5e1f0c9a7b3d2e4f";
  const std::string texts[] = {
      R"({"l2":")" + secret + "\x01\"}",   R"({"l2":")" + secret + R"(\q"})",
      R"({"l2":")" + secret,                 R"({"l2":)" + secret + "}",
      R"({"l2":")" + secret + "\xff\"}",   R"({"l2":")" + secret + R"(\ud800"})",
      R"({")" + secret + R"(" 1})",
  };
  for (const auto& text : texts) {
    for (const bool secret_mode : {false, true}) {
      StrictJsonOptions options;
      options.secret_strings = secret_mode;
      const std::string message = parse_error(text, options);
      EXPECT_EQ(message.find(secret.substr(0, 4)), std::string::npos) << text << " -> " << message;
    }
  }
}

TEST(ParseJsonStrict, DepthLimitCountsEveryArrayAndObject) {
  EXPECT_EQ(parse_error(nested_arrays(127)), "<parsed>");
  EXPECT_EQ(parse_error(nested_arrays(128)), "recursion limit exceeded");
  EXPECT_EQ(parse_error(nested_mixed(127)), "<parsed>");
  EXPECT_EQ(parse_error(nested_mixed(128)), "recursion limit exceeded");

  StrictJsonOptions three;
  three.max_depth = 3;
  EXPECT_EQ(parse_error("[[[1]]]", three), "<parsed>");
  EXPECT_EQ(parse_error("[[[[1]]]]", three), "recursion limit exceeded");
  EXPECT_EQ(parse_error("[[[]], [[{}]]]", three), "recursion limit exceeded");
}

TEST(ParseJsonStrict, IntegersBeyondSixtyFourBitsBecomeFloatingPoint) {
  auto big = parse_json_strict("18446744073709551616", {});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_double());
  auto max = parse_json_strict("18446744073709551615", {});
  ASSERT_TRUE(max);
  EXPECT_TRUE(max->is_uint64());
  auto low = parse_json_strict("-9223372036854775809", {});
  ASSERT_TRUE(low);
  EXPECT_TRUE(low->is_double());
}

// Numbers are correctly rounded to the nearest double, as strtod reads them (Boost.JSON's own conversion misses by
// one step for long mantissas), so a written number reads back to itself. The first case came from fuzzing.
TEST(ParseJsonStrict, FloatingPointIsTheNearestDouble) {
  for (const char* text : {"184466537407044466544073774406", "1.8446653740704446e29", "0.30000000000000004441",
                           "9007199254740993.0000000001", "2.2250738585072011e-308", "1e-400", "-1e-400",
                           "123456789012345678901234567890e-10"}) {
    auto parsed = parse_json_strict(text, {});
    ASSERT_TRUE(parsed) << text;
    ASSERT_TRUE(parsed->is_double()) << text;
    EXPECT_EQ(parsed->as_double(), std::strtod(text, nullptr)) << text;
    auto written = write_json_sorted(*parsed);
    ASSERT_TRUE(written) << text;
    auto again = parse_json_strict(*written, {});
    ASSERT_TRUE(again) << *written;
    EXPECT_EQ(again->as_double(), parsed->as_double()) << *written;
  }
  EXPECT_FALSE(parse_json_strict("1e400", {}));
  EXPECT_FALSE(parse_json_strict("-1e400", {}));
}

TEST(ParseJsonStrict, MinusZeroIsFloatingPoint) {
  auto minus_zero = parse_json_strict("[-0, 0, -0.0, -1]", {});
  ASSERT_TRUE(minus_zero);
  const auto& a = minus_zero->as_array();
  ASSERT_TRUE(a[0].is_double());
  EXPECT_TRUE(std::signbit(a[0].as_double()));
  EXPECT_TRUE(a[1].is_int64());
  EXPECT_TRUE(a[2].is_double());
  EXPECT_EQ(a[3].as_int64(), -1);
}

TEST(ParseJsonStrict, ObjectsKeepDocumentOrder) {
  auto r = parse_json_strict(R"({"z":1,"a":2,"m":{"y":0,"b":1}})", {});
  ASSERT_TRUE(r);
  std::string keys;
  for (const auto& member : r->as_object()) keys += std::string(member.key());
  for (const auto& member : r->as_object().at("m").as_object()) keys += std::string(member.key());
  EXPECT_EQ(keys, "zamyb");
}

TEST(ParseJsonStrict, RepeatedKeysKeepTheLastValueUnlessRefused) {
  auto r = parse_json_strict(R"({"a":1,"b":{"c":1,"c":2},"a":3})", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, parsed(R"({"a":3,"b":{"c":2}})"));

  const auto top = StrictJsonOptions::unique_top_level();
  EXPECT_EQ(parse_error(R"({"a":1,"a":1})", top), "duplicate field `a`");
  auto nested = parse_json_strict(R"({"a":{"x":1,"x":[2]},"b":[{"y":1,"y":2}]})", top);
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, parsed(R"({"a":{"x":[2]},"b":[{"y":2}]})"));
}

TEST(ParseJsonStrict, UniqueKeyPathsNameObjectKeysAndArrayIndices) {
  StrictJsonOptions options;
  options.unique_key_objects = {JsonPath{}, JsonPath{std::string("error")}, JsonPath{std::size_t{2}}};
  struct Case {
    std::string_view text;
    std::string_view result;
  };
  const Case cases[] = {
      {R"({"error":{"code":"a","code":"b"}})", "duplicate field `code`"},
      {R"({"result":{"code":"a","code":"b"}})", "<parsed>"},
      {R"({"error":{"inner":{"k":1,"k":2}}})", "<parsed>"},
      {R"([false, null, {"code":"a","code":"b"}])", "duplicate field `code`"},
      {R"([false, {"code":"a","code":"b"}, null])", "<parsed>"},
      {R"([false, null, [{"k":1,"k":2}]])", "<parsed>"},
      // index 2 of the top-level array only, not key "2" of an object
      {R"({"2":{"k":1,"k":2}})", "<parsed>"},
      {R"([[1], [2], {"k":1,"k":2}])", "duplicate field `k`"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text, options), c.result) << c.text;
}

TEST(ParseJsonStrict, DeepValuesBesideShortUniquePathsStillParse) {
  StrictJsonOptions options;
  options.unique_key_objects = {JsonPath{std::string("error")}};
  std::string text = R"({"result":)" + nested_arrays(100) + R"(,"error":{"a":1,"a":2}})";
  EXPECT_EQ(parse_error(text, options), "duplicate field `a`");
}

TEST(WriteJsonSorted, CompactWithMembersInByteOrder) {
  const JsonValue v = parsed(
      R"({"q":"a\"b\\c\n\u0001\u007f\u00e9","exact":true,"B":[1,-2,2.5,null,{"z":0,"a":{}}],)"
      R"("n":18446744073709551615})");
  EXPECT_EQ(write_json_sorted(v).value(),
            "{\"B\":[1,-2,2.5,null,{\"a\":{},\"z\":0}],\"exact\":true,\"n\":18446744073709551615,"
            "\"q\":\"a\\\"b\\\\c\\n\\u0001\x7f\u00e9\"}");
  EXPECT_FALSE(write_json_sorted(JsonValue("\xff")));
  boost::json::object bad_key;
  bad_key["a\xc0"] = 1;
  EXPECT_FALSE(write_json_sorted(bad_key));
}

// Gate replies are parsed on several blocking-pool threads at once, secret
// texts with the one shared wiping memory.
TEST(ParseJsonStrict, ParsesOnManyThreadsAtOnce) {
  const std::string text = R"({"ok":true,"result":[{"entry_id":"e","data":{"fields":[{"label":"k","value":")" +
                           std::string(200, 'v') + R"("}]}}],"l2":"0f1e2d3c4b5a69788796a5b4c3d2e1f0"})";
  const JsonValue expected = parsed(text);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      StrictJsonOptions options = StrictJsonOptions::unique_top_level();
      options.secret_strings = t % 2 == 0;
      for (int i = 0; i < 300; ++i) {
        auto r = parse_json_strict(text, options);
        if (!r || *r != expected) ++mismatches;
        if (parse_json_strict(text + "x", options)) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---------------------------------------------------------------------------
// Typed readers

struct ReaderCase {
  std::string_view json_text;
  std::string_view reader;  // bool, string, optional, u8, u32, list
  std::string_view outcome;  // "ok" or the error text
};

class JsonReaders : public ::testing::TestWithParam<ReaderCase> {};

std::string run_reader(std::string_view reader, const JsonValue& v) {
  auto outcome = [](const auto& r) -> std::string { return r ? std::string("ok") : r.error().message; };
  if (reader == "bool") return outcome(read_json_bool(v));
  if (reader == "string") return outcome(read_json_string(v));
  if (reader == "optional") return outcome(read_json_optional_string(v));
  if (reader == "u8") return outcome(read_json_u8(v));
  if (reader == "u32") return outcome(read_json_u32(v));
  if (reader == "list") return outcome(read_json_list<std::string>(v, read_json_string));
  return "no such reader";
}

TEST_P(JsonReaders, AcceptOrNameTheValue) {
  const auto& c = GetParam();
  auto v = parse_json_strict(c.json_text, {});
  ASSERT_TRUE(v) << c.json_text;
  EXPECT_EQ(run_reader(c.reader, *v), c.outcome) << c.reader << " of " << c.json_text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonReaders,
    ::testing::Values(
        ReaderCase{"true", "bool", "ok"},
        ReaderCase{R"("x")", "bool", R"(invalid type: string "x", expected a boolean)"},
        ReaderCase{"1", "bool", "invalid type: integer `1`, expected a boolean"},
        ReaderCase{"null", "bool", "invalid type: null, expected a boolean"},
        ReaderCase{R"("")", "string", "ok"},
        ReaderCase{"false", "string", "invalid type: boolean `false`, expected a string"},
        ReaderCase{"[]", "string", "invalid type: sequence, expected a string"},
        ReaderCase{"{}", "string", "invalid type: map, expected a string"},
        ReaderCase{"null", "optional", "ok"},
        ReaderCase{"-5", "optional", "invalid type: integer `-5`, expected a string"},
        ReaderCase{"0", "u8", "ok"},
        ReaderCase{"255", "u8", "ok"},
        ReaderCase{"-0", "u8", "invalid type: floating point `-0.0`, expected u8"},
        ReaderCase{"-0", "u32", "invalid type: floating point `-0.0`, expected u32"},
        ReaderCase{"256", "u8", "invalid value: integer `256`, expected u8"},
        ReaderCase{"-1", "u8", "invalid value: integer `-1`, expected u8"},
        ReaderCase{"2.0", "u8", "invalid type: floating point `2.0`, expected u8"},
        ReaderCase{"2e0", "u8", "invalid type: floating point `2.0`, expected u8"},
        ReaderCase{R"("2")", "u8", R"(invalid type: string "2", expected u8)"},
        ReaderCase{"18446744073709551616", "u8",
                   "invalid type: floating point `1.8446744073709552e19`, expected u8"},
        ReaderCase{"4294967295", "u32", "ok"},
        ReaderCase{"4294967296", "u32", "invalid value: integer `4294967296`, expected u32"},
        ReaderCase{"18446744073709551615", "u32", "invalid value: integer `18446744073709551615`, expected u32"},
        ReaderCase{"-9223372036854775808", "u32", "invalid value: integer `-9223372036854775808`, expected u32"},
        ReaderCase{"1e2", "u32", "invalid type: floating point `100.0`, expected u32"},
        ReaderCase{"[]", "list", "ok"},
        ReaderCase{R"(["a","b"])", "list", "ok"},
        ReaderCase{"null", "list", "invalid type: null, expected a sequence"},
        ReaderCase{R"({"a":"b"})", "list", "invalid type: map, expected a sequence"},
        ReaderCase{R"(["a",1])", "list", "invalid type: integer `1`, expected a string"}));

TEST(DescribeJsonValue, FloatsAndTextsAsTheErrorsShowThem) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case floats[] = {{2.0, "2.0"},          {0.0, "0.0"},           {-0.5, "-0.5"},
                         {0.1, "0.1"},          {123456.789, "123456.789"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
                         {1e17, "1e17"},        {1.5e300, "1.5e300"},   {0.0001, "0.0001"},
                         {1.5e-7, "1.5e-7"},    {1e-5, "0.00001"}, {1e-6, "1e-6"}};
  for (const auto& c : floats) {
    EXPECT_EQ(describe_json_value(JsonValue(c.value)), "floating point `" + std::string(c.text) + "`") << c.text;
  }
  EXPECT_EQ(describe_json_value(JsonValue("a\"b\\c\n")), R"(string "a\"b\\c\n")");
  EXPECT_EQ(describe_json_value(JsonValue(true)), "boolean `true`");
}

// ---------------------------------------------------------------------------
// Records

struct Sample {
  std::string name;
  std::optional<std::string> note;
  std::uint8_t level = 1;
};

constexpr std::array<JsonFieldSpec, 3> kSampleFields{{{"name", true}, {"note", false, "remark"}, {"level"}}};

JsonResult<Sample> read_sample(const JsonValue& v, UnknownKeys unknown, RecordForms forms) {
  Sample s;
  const JsonRecordShape shape{"struct Sample", kSampleFields, unknown, forms};
  auto r = read_json_record(v, shape, [&](std::size_t field, const JsonValue& value) -> JsonStatus {
    switch (field) {
      case 0: {
        auto name = read_json_string(value);
        if (!name) return name.error();
        s.name = *name;
        return {};
      }
      case 1: {
        auto note = read_json_optional_string(value);
        if (!note) return note.error();
        s.note = *note;
        return {};
      }
      default: {
        auto level = read_json_u8(value);
        if (!level) return level.error();
        s.level = *level;
        return {};
      }
    }
  });
  if (!r) return r.error();
  return s;
}

struct RecordCase {
  std::string_view json_text;
  UnknownKeys unknown;
  RecordForms forms;
  std::string_view outcome;  // "name|note|level" or the error text
};

class JsonRecords : public ::testing::TestWithParam<RecordCase> {};

TEST_P(JsonRecords, ReadOrRefuse) {
  const auto& c = GetParam();
  auto v = parse_json_strict(c.json_text, {});
  ASSERT_TRUE(v) << c.json_text;
  auto r = read_sample(*v, c.unknown, c.forms);
  std::string got = r ? r->name + "|" + r->note.value_or("-") + "|" + std::to_string(r->level) : r.error().message;
  EXPECT_EQ(got, c.outcome) << c.json_text;
}

constexpr auto kRefuse = UnknownKeys::refuse;
constexpr auto kIgnore = UnknownKeys::ignore;
constexpr auto kBoth = RecordForms::object_or_array;
constexpr auto kObject = RecordForms::object_only;

INSTANTIATE_TEST_SUITE_P(
    ObjectForm, JsonRecords,
    ::testing::Values(
        RecordCase{R"({"name":"n"})", kRefuse, kBoth, "n|-|1"},
        RecordCase{R"({"level":7,"note":"x","name":"n"})", kRefuse, kBoth, "n|x|7"},
        RecordCase{R"({"name":"n","remark":"r"})", kRefuse, kBoth, "n|r|1"},
        RecordCase{R"({"name":"n","note":null})", kRefuse, kBoth, "n|-|1"},
        RecordCase{R"({"name":"n","note":"a","remark":"b"})", kRefuse, kBoth, "duplicate field `note`"},
        RecordCase{R"({"level":1})", kRefuse, kBoth, "missing field `name`"},
        RecordCase{R"({"name":"n","x":1})", kRefuse, kBoth,
                   "unknown field `x`, expected one of `name`, `note`, `level`"},
        // With several faults, the first in the text is named.
        RecordCase{R"({"zz":1,"aa":2,"name":"n"})", kRefuse, kBoth,
                   "unknown field `zz`, expected one of `name`, `note`, `level`"},
        RecordCase{R"({"level":-1,"name":7})", kRefuse, kBoth, "invalid value: integer `-1`, expected u8"},
        RecordCase{R"({"name":7,"level":-1})", kRefuse, kBoth, "invalid type: integer `7`, expected a string"},
        RecordCase{R"({"name":"n","level":-0})", kRefuse, kBoth, "invalid type: floating point `-0.0`, expected u8"},
        RecordCase{R"({"name":"n","x":{"deep":[1]}})", kIgnore, kBoth, "n|-|1"},
        RecordCase{R"({"name":null})", kRefuse, kBoth, "invalid type: null, expected a string"},
        RecordCase{R"({"name":"n","level":256})", kRefuse, kBoth, "invalid value: integer `256`, expected u8"},
        RecordCase{R"("n")", kRefuse, kBoth, R"(invalid type: string "n", expected struct Sample)"},
        RecordCase{"null", kRefuse, kBoth, "invalid type: null, expected struct Sample"}));

INSTANTIATE_TEST_SUITE_P(
    ArrayForm, JsonRecords,
    ::testing::Values(RecordCase{R"(["n"])", kRefuse, kBoth, "n|-|1"},
                      RecordCase{R"(["n",null,3])", kRefuse, kBoth, "n|-|3"},
                      RecordCase{R"(["n","x"])", kRefuse, kBoth, "n|x|1"},
                      RecordCase{"[]", kRefuse, kBoth, "invalid length 0, expected struct Sample with 3 elements"},
                      RecordCase{R"(["n",null,3,4])", kRefuse, kBoth,
                                 "invalid length 4, expected fewer elements in array"},
                      RecordCase{R"([1])", kRefuse, kBoth, "invalid type: integer `1`, expected a string"},
                      RecordCase{R"(["n"])", kRefuse, kObject, "invalid type: sequence, expected struct Sample"}));

TEST(JsonUnknownField, NamesTheAllowedKeys) {
  constexpr std::string_view one[] = {"a"};
  constexpr std::string_view two[] = {"code", "message"};
  EXPECT_EQ(json_unknown_field("x", {}).message, "unknown field `x`, there are no fields");
  EXPECT_EQ(json_unknown_field("x", one).message, "unknown field `x`, expected `a`");
  EXPECT_EQ(json_unknown_field("x", two).message, "unknown field `x`, expected `code` or `message`");
}

}  // namespace
}  // namespace ostrelan
