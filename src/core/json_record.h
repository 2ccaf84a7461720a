// A strict JSON layer over Boost.JSON. The records the system reads (gate
// replies, the configuration, the enrolment blob) need more than a plain
// parse: a refusal of anything after the value, a nesting limit, a refusal of
// repeated keys where asked, and `-0` read as the floating-point number it
// is; then missing and unknown fields, with error texts in one fixed wording:
//   invalid type: string "x", expected a boolean
//   invalid value: integer `256`, expected u8
//   invalid length 0, expected struct Entry with 4 elements
//   missing field `label` / unknown field `x`, expected one of `ok`, `result`, `error`
//   duplicate field `data`
//   trailing characters at line 1 column 6
// Errors raised while reading an already parsed value carry no position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>

namespace ostrelan {

using JsonValue = boost::json::value;

// JsonError is built from a text, so a JsonResult<std::string> takes its
// value with boost::system::in_place_value.
struct JsonError {
  std::string message;
};
[[noreturn]] void throw_exception_from_error(const JsonError& e, const boost::source_location& loc);

template <class T>
using JsonResult = boost::system::result<T, JsonError>;
using JsonStatus = boost::system::result<void, JsonError>;

// ---------------------------------------------------------------------------
// Strict parsing of a JSON text.

// One step from a container to a member: an object key or an array index.
using JsonPathStep = std::variant<std::string, std::size_t>;
using JsonPath = std::vector<JsonPathStep>;

struct StrictJsonOptions {
  // Arrays and objects may nest this many levels; one more is refused.
  std::size_t max_depth = 127;
  // Objects at these places refuse a repeated key ("duplicate field `k`");
  // every other object keeps the last value given for a key. The empty path
  // is the top-level value.
  std::vector<JsonPath> unique_key_objects;
  // The text holds secrets: the value, the parser's scratch memory and
  // everything freed on the way (a value replaced by a repeated key, the
  // partial value of a failed parse) live in memory that is wiped before it is
  // freed. Error texts never quote a string token.
  bool secret_strings = false;

  static StrictJsonOptions unique_top_level(std::size_t depth = 127) { return {depth, {JsonPath{}}}; }
  static StrictJsonOptions secret_record() {
    StrictJsonOptions options = unique_top_level();
    options.secret_strings = true;
    return options;
  }
};

// The whole text must be one JSON value with only white space (space, tab,
// line feed, carriage return) around it; a NUL byte is not white space.
// Objects keep their members in document order. Integers outside the 64-bit
// range are read as floating point, and so is `-0`; a number too large for a
// double is refused.
JsonResult<JsonValue> parse_json_strict(std::string_view text, const StrictJsonOptions& options);

// The memory of secret parses: every block is overwritten with zeros before it
// is freed. It lives as long as the program.
boost::json::storage_ptr wiping_json_storage();

// ---------------------------------------------------------------------------
// Writing JSON text.

// A JSON string literal as serde_json writes one: quotation mark, backslash
// and the controls below U+0020 escaped (\b \f \n \r \t, else \u00xx); DEL
// and non-ASCII bytes copied. `Out` is any text buffer with push_back/append.
template <class Out>
void append_json_string(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Compact JSON text without blanks; object members in ascending byte order of
// their keys, as the vault's own writer orders them. A string or key that is
// not valid UTF-8 cannot be written.
JsonResult<std::string> write_json_sorted(const JsonValue& value);

// ---------------------------------------------------------------------------
// Error texts.

// Expectation words of the primitive readers.
namespace json_expect {
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view sequence = "a sequence";
inline constexpr std::string_view u8 = "u8";
inline constexpr std::string_view u32 = "u32";
}  // namespace json_expect

// How a value is named when it is not what was expected: null, boolean `true`,
// integer `-1`, floating point `2.0`, string "x", sequence, map.
std::string describe_json_value(const JsonValue& value);

JsonError json_invalid_type(const JsonValue& got, std::string_view expected);
JsonError json_invalid_value(const JsonValue& got, std::string_view expected);
JsonError json_invalid_length(std::size_t length, std::string_view expected);
JsonError json_missing_field(std::string_view key);
JsonError json_duplicate_field(std::string_view key);
// Names the allowed keys: "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
JsonError json_unknown_field(std::string_view key, std::span<const std::string_view> expected);

// ---------------------------------------------------------------------------
// Typed readers of one value.

JsonResult<bool> read_json_bool(const JsonValue& value);
JsonResult<std::string> read_json_string(const JsonValue& value);
// A view into `value`'s own storage, for callers that copy into a wiping buffer.
JsonResult<std::string_view> read_json_string_view(const JsonValue& value);
// Null gives none.
JsonResult<std::optional<std::string>> read_json_optional_string(const JsonValue& value);
// Integers only: a fraction or exponent form, and `-0`, are refused even when whole.
JsonResult<std::uint8_t> read_json_u8(const JsonValue& value);
JsonResult<std::uint32_t> read_json_u32(const JsonValue& value);

// A JSON array whose elements each read with `read_element` (returning
// JsonResult<T>); null is refused, not taken as empty.
template <class T, class ReadElement>
JsonResult<std::vector<T>> read_json_list(const JsonValue& value, ReadElement&& read_element) {
  const auto* array = value.if_array();
  if (array == nullptr) return json_invalid_type(value, json_expect::sequence);
  std::vector<T> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto r = read_element(element);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Records: a JSON object with named keys, or (when allowed) a JSON array with
// the fields in declared order.

enum class UnknownKeys { refuse, ignore };
enum class RecordForms { object_or_array, object_only };

struct JsonFieldSpec {
  std::string_view key;
  bool required = false;
  std::string_view alias = {};  // a second key for the same field; both at once is a duplicate
};

struct JsonRecordShape {
  std::string_view expecting;  // e.g. "struct Entry"
  std::span<const JsonFieldSpec> fields;
  UnknownKeys unknown = UnknownKeys::ignore;
  RecordForms forms = RecordForms::object_or_array;
};

// Called once for each field that is present (its index in shape.fields) with
// its value; fields that are absent keep whatever default the caller set.
using JsonFieldReader = std::function<JsonStatus(std::size_t field, const JsonValue& value)>;

// Object form: members in document order, so with several faults the first in
// the text is named; unknown keys refused or skipped; then the first missing
// required field in declared order is named.
// Array form: element i is field i; a missing trailing element keeps its
// default unless the field is required ("invalid length i, expected <struct>
// with N elements"); surplus elements are refused.
// Any other value: "invalid type: ..., expected <struct>".
JsonStatus read_json_record(const JsonValue& value, const JsonRecordShape& shape, const JsonFieldReader& read_field);

}  // namespace ostrelan
