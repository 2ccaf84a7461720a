// A strict JSON layer over nlohmann::json. The plain parser keeps the last of
// two equal keys, has no nesting limit and knows nothing of missing or unknown
// fields; the records the system reads (gate replies, the configuration, the
// enrolment blob) need all of that, with error texts in one fixed wording:
//   invalid type: string "x", expected a boolean
//   invalid value: integer `256`, expected u8
//   invalid length 0, expected struct Entry with 4 elements
//   missing field `label` / unknown field `x`, expected one of `ok`, `result`, `error`
//   duplicate field `data`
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

#include <boost/system/result.hpp>
#include <nlohmann/json.hpp>

namespace ostrelan {

struct JsonError {
  std::string message;
};
[[noreturn]] void throw_exception_from_error(const JsonError& e, const boost::source_location& loc);

// JsonError can be built from a text (and, through the library's implicit
// conversion, from a JSON value), so a JsonResult<std::string> or
// JsonResult<nlohmann::json> takes its value with boost::system::in_place_value.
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
  // The text holds secrets: no copy of a string token is freed unwiped, neither
  // the parser's scratch buffers nor a value replaced by a repeated key nor the
  // partial value of a failed parse. Error texts may still quote the token at
  // fault, and a top-level string is read before the buffers can be prepared.
  bool secret_strings = false;

  static StrictJsonOptions unique_top_level(std::size_t depth = 127) { return {depth, {JsonPath{}}}; }
  static StrictJsonOptions secret_record() {
    StrictJsonOptions options = unique_top_level();
    options.secret_strings = true;
    return options;
  }
};

// The whole text must be one JSON value with only white space (space, tab,
// line feed, carriage return) around it. Integers outside the 64-bit range are
// read as floating point; a number too large for a double is refused.
JsonResult<nlohmann::json> parse_json_strict(std::string_view text, const StrictJsonOptions& options);

// Overwrites every string value inside `value` (contents and capacity) with
// zeros and empties it; for values that held secrets. Keys are left alone.
void wipe_json_strings(nlohmann::json& value) noexcept;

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
std::string describe_json_value(const nlohmann::json& value);

JsonError json_invalid_type(const nlohmann::json& got, std::string_view expected);
JsonError json_invalid_value(const nlohmann::json& got, std::string_view expected);
JsonError json_invalid_length(std::size_t length, std::string_view expected);
JsonError json_missing_field(std::string_view key);
JsonError json_duplicate_field(std::string_view key);
// Names the allowed keys: "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`".
JsonError json_unknown_field(std::string_view key, std::span<const std::string_view> expected);

// ---------------------------------------------------------------------------
// Typed readers of one value.

JsonResult<bool> read_json_bool(const nlohmann::json& value);
JsonResult<std::string> read_json_string(const nlohmann::json& value);
// A view into `value`'s own storage, for callers that copy into a wiping buffer.
JsonResult<std::string_view> read_json_string_view(const nlohmann::json& value);
// Null gives none.
JsonResult<std::optional<std::string>> read_json_optional_string(const nlohmann::json& value);
// Integers only: a fraction or exponent form is refused even when whole.
JsonResult<std::uint8_t> read_json_u8(const nlohmann::json& value);
JsonResult<std::uint32_t> read_json_u32(const nlohmann::json& value);

// A JSON array whose elements each read with `read_element` (returning
// JsonResult<T>); null is refused, not taken as empty.
template <class T, class ReadElement>
JsonResult<std::vector<T>> read_json_list(const nlohmann::json& value, ReadElement&& read_element) {
  if (!value.is_array()) return json_invalid_type(value, json_expect::sequence);
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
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
using JsonFieldReader = std::function<JsonStatus(std::size_t field, const nlohmann::json& value)>;

// Object form: keys in the value's own order, unknown keys refused or skipped,
// then the first missing required field in declared order is named.
// Array form: element i is field i; a missing trailing element keeps its
// default unless the field is required ("invalid length i, expected <struct>
// with N elements"); surplus elements are refused.
// Any other value: "invalid type: ..., expected <struct>".
JsonStatus read_json_record(const nlohmann::json& value, const JsonRecordShape& shape,
                            const JsonFieldReader& read_field);

}  // namespace ostrelan
