// Reading records out of parsed JSON values, with the vault's reader's error texts, and
// the sorted writer.
#include "core/json_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "errors/debug_format.h"
#include "platform/text.h"

namespace ostrelan {

namespace bj = boost::json;

// boost::system::result calls this when value() is taken from a result that holds an error. Here
// it does not throw: it prints the caller's file, line and message to stderr and aborts.
void throw_exception_from_error(const JsonError& e, const boost::source_location& loc) {
  std::fprintf(stderr, "fatal: unchecked JSON error result at %s:%u: %s\n", loc.file_name(), loc.line(),
               e.message.c_str());
  std::abort();
}

namespace {

// Floating-point numbers as the error texts show them: the shortest digits
// that read back to the same value, in plain notation with ".0" for whole
// numbers of up to 16 digits, otherwise in exponent form ("1e20", "1.5e-7").
std::string float_text(double v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back to v, in the form
  // "1.5e-07" or "-2e+00". The rest of the function rebuilds that text as a plain digit string
  // `digits` with a power of ten `k`.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the sign that to_chars puts after 'e', so "e+20" gives 20 and "e-07" gives -7.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // position of the decimal point
  // A whole number of at most 16 digits: 2.0 gives digits "2" and k=0, so the text is "2.0".
  // Negative zero comes out as "-0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string with_length(std::string_view expecting, std::size_t n) {
  std::string out(expecting);
  // The count is singular only for n == 1, as in "struct Entry with 1 element".
  out += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return out;
}

// Reads an unsigned integer of at most `max`, with the given expectation word.
JsonResult<std::uint64_t> read_unsigned(const JsonValue& value, std::uint64_t max, std::string_view expected) {
  // A JSON integer may be stored as either uint64 or int64, so both kinds are checked against
  // `max`. A negative or too-large integer is an invalid value, for example "invalid value:
  // integer `256`, expected u8". A double, even a whole one, falls through to invalid type.
  if (const auto* u = value.if_uint64()) {
    if (*u > max) return json_invalid_value(value, expected);
    return std::uint64_t{*u};
  }
  if (const auto* i = value.if_int64()) {
    if (*i < 0 || static_cast<std::uint64_t>(*i) > max) return json_invalid_value(value, expected);
    return static_cast<std::uint64_t>(*i);
  }
  return json_invalid_type(value, expected);
}

// False when a string or key is not valid UTF-8.
bool write_sorted(std::string& out, const JsonValue& value) {
  // Each string and each key is checked for valid UTF-8 before it is appended. One bad string
  // makes the whole write fail; the partial text already in `out` is then dropped by the caller.
  const auto put_string = [&out](const bj::string_view s) {
    const std::string_view text(s.data(), s.size());
    if (!is_valid_utf8(text)) return false;
    append_json_string(out, text);
    return true;
  };
  switch (value.kind()) {
    case bj::kind::null: out += "null"; return true;
    case bj::kind::bool_: out += value.get_bool() ? "true" : "false"; return true;
    case bj::kind::int64: out += std::to_string(value.get_int64()); return true;
    case bj::kind::uint64: out += std::to_string(value.get_uint64()); return true;
    case bj::kind::double_: out += float_text(value.get_double()); return true;
    case bj::kind::string: return put_string(value.get_string());
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_sorted(out, element)) return false;
      }
      out.push_back(']');
      return true;
    }
    case bj::kind::object: {
      const auto& object = value.get_object();
      // Members are sorted through pointers so that no key or value is copied. Keys compare byte
      // by byte, so "B" sorts before "a".
      std::vector<const bj::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) out.push_back(',');
        first = false;
        if (!put_string(member->key())) return false;
        out.push_back(':');
        if (!write_sorted(out, member->value())) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  // The switch returns for every kind, so this line only ends the function.
  return true;
}

}  // namespace

JsonResult<std::string> write_json_sorted(const JsonValue& value) {
  std::string out;
  out.reserve(128);
  // The error does not say which string failed.
  if (!write_sorted(out, value)) return JsonError{"a string is not valid UTF-8"};
  return JsonResult<std::string>(boost::system::in_place_value, std::move(out));
}

std::string describe_json_value(const JsonValue& value) {
  switch (value.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
    case bj::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
    case bj::kind::double_: return "floating point `" + float_text(value.get_double()) + "`";
    case bj::kind::string: {
      const auto& s = value.get_string();
      return "string " + debug_quoted(std::string_view(s.data(), s.size()));
    }
    case bj::kind::array: return "sequence";
    case bj::kind::object: return "map";
  }
  // Only reached if value.kind() matches no case above.
  return "unit value";
}

JsonError json_invalid_type(const JsonValue& got, std::string_view expected) {
  return JsonError{"invalid type: " + describe_json_value(got) + ", expected " + std::string(expected)};
}

JsonError json_invalid_value(const JsonValue& got, std::string_view expected) {
  return JsonError{"invalid value: " + describe_json_value(got) + ", expected " + std::string(expected)};
}

JsonError json_invalid_length(std::size_t length, std::string_view expected) {
  return JsonError{"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

JsonError json_missing_field(std::string_view key) { return JsonError{"missing field `" + std::string(key) + "`"}; }

JsonError json_duplicate_field(std::string_view key) {
  return JsonError{"duplicate field `" + std::string(key) + "`"};
}

JsonError json_unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  std::string out = "unknown field `" + std::string(key) + "`, ";
  auto quoted = [&out](std::string_view name) { out.append("`").append(name).append("`"); };
  // An empty list of allowed keys has its own wording instead of an empty "expected".
  if (expected.empty()) {
    out += "there are no fields";
  } else if (expected.size() == 1) {
    out += "expected ";
    quoted(expected[0]);
  } else if (expected.size() == 2) {
    out += "expected ";
    quoted(expected[0]);
    out += " or ";
    quoted(expected[1]);
  } else {
    out += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i != 0) out += ", ";
      quoted(expected[i]);
    }
  }
  return JsonError{std::move(out)};
}

JsonResult<bool> read_json_bool(const JsonValue& value) {
  if (const auto* b = value.if_bool()) return *b;
  return json_invalid_type(value, json_expect::boolean);
}

JsonResult<std::string_view> read_json_string_view(const JsonValue& value) {
  if (const auto* s = value.if_string()) return std::string_view(s->data(), s->size());
  return json_invalid_type(value, json_expect::string);
}

JsonResult<std::string> read_json_string(const JsonValue& value) {
  auto r = read_json_string_view(value);
  if (!r) return r.error();
  return JsonResult<std::string>(boost::system::in_place_value, *r);
}

JsonResult<std::optional<std::string>> read_json_optional_string(const JsonValue& value) {
  // Null gives an empty optional. Any other value that is not a string is refused with the "a
  // string" expectation.
  if (value.is_null()) return std::optional<std::string>();
  auto r = read_json_string_view(value);
  if (!r) return r.error();
  return std::optional<std::string>(std::string(*r));
}

JsonResult<std::uint8_t> read_json_u8(const JsonValue& value) {
  auto r = read_unsigned(value, 0xff, json_expect::u8);
  if (!r) return r.error();
  return static_cast<std::uint8_t>(*r);
}

JsonResult<std::uint32_t> read_json_u32(const JsonValue& value) {
  auto r = read_unsigned(value, 0xffffffffu, json_expect::u32);
  if (!r) return r.error();
  return static_cast<std::uint32_t>(*r);
}

JsonStatus read_json_record(const JsonValue& value, const JsonRecordShape& shape, const JsonFieldReader& read_field) {
  const auto& fields = shape.fields;
  if (const auto* object = value.if_object()) {
    // `seen` is indexed by field, not by key. A field's key and its alias therefore share one
    // slot, and giving both is reported as a duplicate under the primary key.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : *object) {
      const std::string_view key(member.key().data(), member.key().size());
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        // A linear search in which the first field whose key or alias matches wins.
        if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        // When unknown keys are ignored, an unmatched member is skipped before any other check, so
        // its value is never read.
        if (shape.unknown == UnknownKeys::ignore) continue;
        std::vector<std::string_view> names;
        names.reserve(fields.size());
        // Only the primary keys are offered as expected names; aliases are not listed.
        for (const auto& f : fields) names.push_back(f.key);
        return json_unknown_field(key, names);
      }
      if (seen[index]) return json_duplicate_field(fields[index].key);
      seen[index] = true;
      // The first failing field read stops the scan, so later members and the required-field check
      // are never reached.
      if (auto r = read_field(index, member.value()); !r) return r.error();
    }
    // The required-field check runs only after every member has been read. A duplicate, unknown or
    // unreadable member earlier in the text is therefore reported before any missing field.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return json_missing_field(fields[i].key);
    }
    return {};
  }
  // The array form applies only when the shape allows it. With object_only, an array falls through
  // to the invalid-type error at the end.
  if (const auto* array = value.if_array(); array != nullptr && shape.forms == RecordForms::object_or_array) {
    const std::size_t n = array->size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        // The reported length is the index of the first missing required field, not the array's
        // size. With 4 fields and a 2-element array whose field 2 is required, the message is
        // "invalid length 2, expected struct Entry with 4 elements".
        if (fields[i].required) return json_invalid_length(i, with_length(shape.expecting, fields.size()));
        continue;
      }
      if (auto r = read_field(i, (*array)[i]); !r) return r.error();
    }
    // Surplus elements are checked only after all declared fields have been read, so a bad element
    // is reported first. With 5 elements and 4 fields, the message is "invalid length 5, expected
    // fewer elements in array".
    if (n > fields.size()) return json_invalid_length(n, "fewer elements in array");
    return {};
  }
  // Scalars, strings, and arrays when only the object form is allowed are all refused here, naming
  // the record's `expecting` text.
  return json_invalid_type(value, shape.expecting);
}

}  // namespace ostrelan
