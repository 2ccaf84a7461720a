/*
 * Tests the vault reply readers against exact texts: parse_reply for the reply envelope,
 * read_entry and read_entries for stored records, and read_search_response for search results.
 * Each reader gets raw JSON and gives back either a record or an error message. The helpers turn a
 * record into one line that shows every field, so a single EXPECT_EQ checks the whole result. Each
 * Case pairs an input with the line or message it must produce. The suites cover the object and
 * array forms of each record, unknown and repeated fields, wrong types, array lengths, nesting
 * depth and the order in which search shapes are tried.
 */
#include "vault/reply_models.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <ostream>
#include <string>

namespace ostrelan {
namespace {

using json = boost::json::value;

// An absent value prints as "-" and a present one in quotes, so an empty string ("") and a missing
// one never print the same.
std::string opt(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "-"; }

// Prints minute_used/minute_limit/hour_used/hour_limit; the cases below show that missing quota
// fields read as 0, so {"minute_used":1,"hour_limit":100} prints 1/0/0/100.
std::string quota_text(const std::optional<Quota>& q) {
  if (!q) return "-";
  return std::to_string(q->minute_used) + "/" + std::to_string(q->minute_limit) + "/" +
         std::to_string(q->hour_used) + "/" + std::to_string(q->hour_limit);
}

// A compact, complete picture of a record, so one string compares every field.
std::string entry_text(const Entry& e) {
  // type and title are optional on the entry itself, and the data block has its own title and
  // type, printed separately.
  std::string out = "id=" + e.entry_id + " type=" + opt(e.type) + " title=" + opt(e.title);
  // Covers both a missing data member and an explicit null, which the cases show read the same
  // way.
  if (!e.data) return out + " data=-";
  const EntryData& d = *e.data;
  out += " data{title=" + opt(d.title) + " type=" + opt(d.type) + " fields=[";
  for (const auto& f : d.fields) {
    // Each field prints as label:value:kind:tier; a field given only as ["label"] prints
    // "label::-:1;", so a missing value reads as empty, a missing kind as absent and a missing
    // tier as 1.
    out += f.label + ":" + f.value + ":" + opt(f.kind) + ":" + std::to_string(f.tier) + ";";
  }
  out += "] urls=[";
  for (const auto& u : d.urls) out += u + ";";
  return out + "] notes=" + opt(d.notes) + "}";
}

// Joins entry ids with commas and no trailing separator, so an empty list prints as an empty
// string.
std::string ids(const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) out += (out.empty() ? "" : ",") + e.entry_id;
  return out;
}

// Checks the SearchResponse alternatives in turn, and std::get on SearchCount is reached only
// after the other two have been ruled out.
std::string search_text(const SearchResponse& r) {
  if (const auto* list = std::get_if<SearchList>(&r)) return "List [" + ids(list->entries) + "]";
  if (const auto* w = std::get_if<SearchWrapped>(&r)) {
    return "Wrapped [" + ids(w->entries) + "] quota=" + quota_text(w->quota);
  }
  const auto& c = std::get<SearchCount>(r);
  std::string out = "Count " + std::to_string(c.count) + " titles=[";
  for (const auto& t : c.titles) out += t + ";";
  out += "] matches=[";
  // A match missing title or type prints it as empty, so the three matches a, ["b"] and {} print
  // "a:login;b:;:;".
  for (const auto& m : c.matches) out += m.title + ":" + m.type + ";";
  return out + "] message=" + opt(c.message) + " quota=" + quota_text(c.quota);
}

// Parses with parse_json_strict and default options; a parse failure is reported as a test failure
// here and null is returned, so the reader then fails on null instead of the test crashing.
json value_of(std::string_view text) {
  auto v = parse_json_strict(text, {});
  EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message);
  return v ? *v : json();
}

// Both members are views of string literals, so a Case must not outlive the literals it points to.
struct Case {
  std::string_view input;
  std::string_view outcome;  // the record's picture, or the error text
};

// ---------------------------------------------------------------------------
// The reply envelope, read from the text itself

void PrintTo(const Case& c, std::ostream* os) { *os << c.input; }

// One fixture shared by the object-form and array-form suites below.
class ParseReply : public ::testing::TestWithParam<Case> {};

// A missing result serializes as null, and a missing or null error prints "-", so the line shows
// all three envelope members.
TEST_P(ParseReply, ReadsOrRefuses) {
  const auto& c = GetParam();
  auto r = parse_reply(c.input);
  std::string got;
  if (!r) {
    got = r.error().message;
  } else {
    got = std::string("ok=") + (r->ok ? "true" : "false") + " result=" + boost::json::serialize(r->result) + " error=" +
          (r->error ? r->error->code + "/" + r->error->message : "-");
  }
  EXPECT_EQ(got, c.outcome) << c.input;
}

// The envelope and its error record refuse unknown and repeated keys, while surrounding whitespace
// is accepted; in the trailing cases the column is that of the first extra byte: in {"ok":true} x
// the x sits at column 13 after 11 bytes and a space.
INSTANTIATE_TEST_SUITE_P(
    ObjectForm, ParseReply,
    ::testing::Values(
        Case{R"({"ok":true})", "ok=true result=null error=-"},
        Case{" \n{\"ok\": true, \"result\": null}\r\n\t", "ok=true result=null error=-"},
        Case{R"({"ok":true,"result":[1,{"b":2}]})", R"(ok=true result=[1,{"b":2}] error=-)"},
        Case{R"({"ok":false,"error":{"code":"E1","message":"no"},"result":7})", "ok=false result=7 error=E1/no"},
        Case{R"({"ok":false,"error":null})", "ok=false result=null error=-"},
        Case{R"({"ok":"true"})", R"(invalid type: string "true", expected a boolean)"},
        Case{R"({"ok":true,"extra":1})", "unknown field `extra`, expected one of `ok`, `result`, `error`"},
        Case{R"({"ok":false,"error":{"code":"E1"}})", "missing field `message`"},
        Case{R"({"ok":false,"error":{"code":"E1","message":"m","hint":"h"}})",
             "unknown field `hint`, expected `code` or `message`"},
        Case{R"({"ok":true,"ok":true})", "duplicate field `ok`"},
        Case{R"({"ok":true,"error":null,"error":null})", "duplicate field `error`"},
        Case{R"({"ok":false,"error":{"code":"a","code":"b","message":"m"}})", "duplicate field `code`"},
        // inside the result a repeated key keeps its last value
        Case{R"({"ok":true,"result":{"a":1,"a":2}})", R"(ok=true result={"a":2} error=-)"},
        // the error record is checked even when ok is true
        Case{R"({"ok":true,"error":5})", "invalid type: integer `5`, expected struct ReplyError"},
        Case{R"({"result":1})", "missing field `ok`"},
        Case{R"("ok")", R"(invalid type: string "ok", expected struct Reply)"},
        Case{R"({"ok":true} x)", "trailing characters at line 1 column 13"},
        Case{R"({"ok":true}{})", "trailing characters at line 1 column 12"},
        Case{std::string_view("{\"ok\":true}\0{\"ok\":false}", 25), "trailing characters at line 1 column 12"},
        // With several faults, the first in the text is named.
        Case{R"({"zz":1,"ok":"x"})", "unknown field `zz`, expected one of `ok`, `result`, `error`"},
        Case{R"({"ok":"x","zz":1})", R"(invalid type: string "x", expected a boolean)"}));

// The array form is positional, as [ok, result, error]: only ok is required, more than three
// elements are refused, and the error record may itself be an object or a two-element [code,
// message] array.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, ParseReply,
    ::testing::Values(Case{"[true]", "ok=true result=null error=-"},
                      Case{R"([true,{"x":1}])", R"(ok=true result={"x":1} error=-)"},
                      Case{R"([false,null,{"code":"E","message":"m"}])", "ok=false result=null error=E/m"},
                      Case{R"([false,null,["E","m"]])", "ok=false result=null error=E/m"},
                      Case{R"([false,null,["E"]])", "invalid length 1, expected struct ReplyError with 2 elements"},
                      Case{R"([false,null,["E","m","x"]])", "invalid length 3, expected fewer elements in array"},
                      Case{"[]", "invalid length 0, expected struct Reply with 3 elements"},
                      Case{"[true,null,null,null]", "invalid length 4, expected fewer elements in array"},
                      Case{R"([false,null,{"code":"a","code":"b","message":"m"}])", "duplicate field `code`"},
                      Case{R"([true,{"a":1,"a":2}])", R"(ok=true result={"a":2} error=-)"}));

// The reply object counts as one level, so a result of 126 nested arrays makes 127 levels and is
// read, while 127 arrays make 128 and are refused.
TEST(ParseReplyDepth, AllowsOneHundredTwentySevenLevelsCountingTheReply) {
  auto reply_with_result_depth = [](std::size_t levels) {
    return R"({"ok":true,"result":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  auto fits = parse_reply(reply_with_result_depth(126));
  ASSERT_TRUE(fits) << fits.error().message;
  EXPECT_TRUE(fits->result.is_array());
  auto too_deep = parse_reply(reply_with_result_depth(127));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
}

// ---------------------------------------------------------------------------
// Entries, their data and fields

class ReadEntry : public ::testing::TestWithParam<Case> {};

TEST_P(ReadEntry, ReadsOrRefuses) {
  const auto& c = GetParam();
  // The input first goes through value_of, so malformed JSON fails there, and read_entry only ever
  // sees a parsed value.
  auto r = read_entry(value_of(c.input));
  EXPECT_EQ(r ? entry_text(*r) : r.error().message, c.outcome) << c.input;
}

// "data" and "vault_data" fill the same member, so giving both is a duplicate in either order; a
// null data block counts as absent, an empty one gives empty lists, null lists are refused, and
// unknown keys in an entry or its data are ignored, unlike in the envelope.
INSTANTIATE_TEST_SUITE_P(
    ObjectForm, ReadEntry,
    ::testing::Values(
        Case{R"({"entry_id":"e1","vault_data":{"fields":[{"label":"token","value":"abc"}]}})",
             "id=e1 type=- title=- data{title=- type=- fields=[token:abc:-:1;] urls=[] notes=-}"},
        Case{R"({"entry_id":"e1","type":"api","title":"T","data":{"title":"D","type":"login",)"
             R"("fields":[{"label":"k","value":"v","kind":"secret","tier":2}],"urls":["https://a/"],"notes":"n"}})",
             R"(id=e1 type="api" title="T" data{title="D" type="login" fields=[k:v:"secret":2;] )"
             R"(urls=[https://a/;] notes="n"})"},
        Case{R"({"entry_id":"e1","data":{},"vault_data":{}})", "duplicate field `data`"},
        Case{R"({"entry_id":"e1","vault_data":null,"data":{}})", "duplicate field `data`"},
        Case{R"({"entry_id":"e1","data":null})", "id=e1 type=- title=- data=-"},
        Case{R"({"entry_id":"e1","data":{}})", "id=e1 type=- title=- data{title=- type=- fields=[] urls=[] notes=-}"},
        Case{R"({"entry_id":"e1","data":{"urls":null}})", "invalid type: null, expected a sequence"},
        Case{R"({"entry_id":"e1","data":{"fields":null}})", "invalid type: null, expected a sequence"},
        Case{R"({"entry_id":"e1","data":{"urls":"https://a/"}})",
             R"(invalid type: string "https://a/", expected a sequence)"},
        Case{R"({"entry_id":"e1","data":{"fields":[{"label":"a","value":null}]}})",
             "invalid type: null, expected a string"},
        Case{R"({"entry_id":"e1","data":{"fields":[{"value":"v"}]}})", "missing field `label`"},
        Case{R"({"entry_id":"e1","data":{"fields":[7]}})", "invalid type: integer `7`, expected struct Field"},
        Case{R"({"entry_id":"e1","data":"x"})", R"(invalid type: string "x", expected struct EntryData)"},
        Case{R"({"entry_id":"e1","unknown":{"deep":[null]},"data":{"other":1}})",
             "id=e1 type=- title=- data{title=- type=- fields=[] urls=[] notes=-}"},
        Case{R"({"type":"login"})", "missing field `entry_id`"},
        Case{R"({"entry_id":7})", "invalid type: integer `7`, expected a string"},
        Case{R"({"entry_id":"e1","title":false})", "invalid type: boolean `false`, expected a string"},
        Case{R"("e1")", R"(invalid type: string "e1", expected struct Entry)"}));

// Positionally an entry is [entry_id, type, title, data] with only the id required, its data is
// [title, type, fields, urls, notes], and a field is [label, value, kind, tier]; so
// [null,null,null] fails on fields being null, and six data elements are one too many.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, ReadEntry,
    ::testing::Values(
        Case{R"(["e1"])", "id=e1 type=- title=- data=-"},
        Case{"[]", "invalid length 0, expected struct Entry with 4 elements"},
        Case{R"(["e1",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
        Case{R"(["e1","t","T",{"fields":[["label"]]}])",
             R"(id=e1 type="t" title="T" data{title=- type=- fields=[label::-:1;] urls=[] notes=-})"},
        Case{R"(["e1",null,null,["D","login",[["k","v",null,2]],["https://a/"],"n"]])",
             R"(id=e1 type=- title=- data{title="D" type="login" fields=[k:v:-:2;] urls=[https://a/;] notes="n"})"},
        Case{R"(["e1",null,null,[null,null,null]])", "invalid type: null, expected a sequence"},
        Case{R"(["e1",null,null,[null,null,[],[],null,1]])", "invalid length 6, expected fewer elements in array"},
        Case{R"(["e1",null,null,{"fields":[[]]}])", "invalid length 0, expected struct Field with 4 elements"}));

// The tier is an unsigned 8-bit integer written as a plain integer.
INSTANTIATE_TEST_SUITE_P(
    Tier, ReadEntry,
    ::testing::Values(
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":2}]}])",
             "id=e type=- title=- data{title=- type=- fields=[l::-:2;] urls=[] notes=-}"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":0}]}])",
             "id=e type=- title=- data{title=- type=- fields=[l::-:0;] urls=[] notes=-}"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":255}]}])",
             "id=e type=- title=- data{title=- type=- fields=[l::-:255;] urls=[] notes=-}"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":256}]}])", "invalid value: integer `256`, expected u8"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":-1}]}])", "invalid value: integer `-1`, expected u8"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":-0}]}])",
             "invalid type: floating point `-0.0`, expected u8"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":2.0}]}])",
             "invalid type: floating point `2.0`, expected u8"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":"2"}]}])", R"(invalid type: string "2", expected u8)"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":null}]}])", "invalid type: null, expected u8"},
        Case{R"(["e",null,null,{"fields":[{"label":"l","tier":18446744073709551616}]}])",
             "invalid type: floating point `1.8446744073709552e19`, expected u8"}));

// ---------------------------------------------------------------------------
// ext.match results: a list of entries

class ReadEntries : public ::testing::TestWithParam<Case> {};

TEST_P(ReadEntries, ReadsOrRefuses) {
  const auto& c = GetParam();
  // The picture is just the bracketed ids, because the per-entry contents are covered by the
  // ReadEntry suites.
  auto r = read_entries(value_of(c.input));
  EXPECT_EQ(r ? "[" + ids(*r) + "]" : r.error().message, c.outcome) << c.input;
}

// Object and array entries may be mixed in one list, and a single bad element fails the whole list
// with that element's error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadEntries,
    ::testing::Values(Case{"[]", "[]"},
                      Case{R"([{"entry_id":"b"},["a"],{"entry_id":"c","data":null}])", "[b,a,c]"},
                      Case{R"({"entry_id":"a"})", "invalid type: map, expected a sequence"},
                      Case{"null", "invalid type: null, expected a sequence"},
                      Case{R"("a")", R"(invalid type: string "a", expected a sequence)"},
                      Case{R"([{"entry_id":"a"},{"title":"b"}])", "missing field `entry_id`"},
                      Case{R"([{"entry_id":"a"},[]])", "invalid length 0, expected struct Entry with 4 elements"}));

// ---------------------------------------------------------------------------
// search.query results: three tagless shapes tried in order

class ReadSearchResponse : public ::testing::TestWithParam<Case> {};

TEST_P(ReadSearchResponse, PicksTheFirstShapeThatReads) {
  const auto& c = GetParam();
  // The result is shown as the alternative that was chosen plus its contents, so a case also
  // checks which shape won.
  auto r = read_search_response(value_of(c.input));
  EXPECT_EQ(r ? search_text(*r) : r.error().message, c.outcome) << c.input;
}

// One message stands for every input that fits none of the shapes, whichever shape came closest.
constexpr std::string_view kNoShape = "data did not match any variant of untagged enum SearchResponse";

// Shapes are tried as list, then wrapped, then count: quota reads as an object with missing keys
// as 0 and unknown keys ignored, or as an array of up to four values; count goes up to 4294967295,
// and a wrapped form whose entries fail falls through to count.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ReadSearchResponse,
    ::testing::Values(
        Case{"[]", "List []"},
        Case{R"([{"entry_id":"a"},["b"]])", "List [a,b]"},
        Case{R"({"entries":[]})", "Wrapped [] quota=-"},
        Case{R"({"entries":[{"entry_id":"a"}],"quota":{"minute_used":1,"hour_limit":100,"other":"x"}})",
             "Wrapped [a] quota=1/0/0/100"},
        Case{R"({"entries":[],"quota":[1,2,3,4]})", "Wrapped [] quota=1/2/3/4"},
        Case{R"({"entries":[],"quota":null})", "Wrapped [] quota=-"},
        Case{R"({"count":0})", "Count 0 titles=[] matches=[] message=- quota=-"},
        Case{R"({"count":4294967295,"titles":["a","b"],"matches":[{"title":"a","type":"login"},["b"],{}],)"
             R"("message":"m","quota":[5]})",
             R"(Count 4294967295 titles=[a;b;] matches=[a:login;b:;:;] message="m" quota=5/0/0/0)"},
        // the order decides: valid entries win over a count, broken entries fall through to it
        Case{R"({"entries":[{"entry_id":"a"}],"count":2})", "Wrapped [a] quota=-"},
        Case{R"({"count":3,"entries":"x"})", "Count 3 titles=[] matches=[] message=- quota=-"},
        Case{R"({"count":3,"entries":null})", "Count 3 titles=[] matches=[] message=- quota=-"},
        Case{R"({"count":1,"entries":[{"title":"no id"}]})", "Count 1 titles=[] matches=[] message=- quota=-"}));

// A value fits none of the shapes when count is negative, fractional (including -0), a string or
// above 4294967295, when titles or a match title is null, when quota has five elements or a
// negative value, or when an object has neither entries nor count.
INSTANTIATE_TEST_SUITE_P(
    NoShape, ReadSearchResponse,
    ::testing::Values(Case{"null", kNoShape}, Case{"5", kNoShape}, Case{R"("x")", kNoShape}, Case{"{}", kNoShape},
                      Case{R"({"count":-1})", kNoShape}, Case{R"({"count":1.0})", kNoShape},
                      Case{R"({"count":-0})", kNoShape},
                      Case{R"({"count":"1"})", kNoShape}, Case{R"({"count":4294967296})", kNoShape},
                      Case{R"({"count":18446744073709551616})", kNoShape},
                      Case{R"({"count":1,"titles":null})", kNoShape},
                      Case{R"({"count":1,"matches":[{"title":null}]})", kNoShape},
                      Case{R"({"entries":[],"quota":[1,2,3,4,5]})", kNoShape},
                      Case{R"({"entries":[],"quota":{"hour_used":-1}})", kNoShape},
                      // a malformed entry spoils the list; an array is never Wrapped or Count
                      Case{R"([{"type":"x"}])", kNoShape}, Case{R"([{"entry_id":"a"},5])", kNoShape},
                      Case{"[5]", kNoShape}));

}  // namespace
}  // namespace ostrelan
