#include "core/json_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "core/secure_memory.h"
#include "errors/debug_format.h"
#include "platform/text.h"

namespace ostrelan {

namespace bj = boost::json;

void throw_exception_from_error(const JsonError& e, const boost::source_location& loc) {
  std::fprintf(stderr, "fatal: unchecked JSON error result at %s:%u: %s\n", loc.file_name(), loc.line(),
               e.message.c_str());
  std::abort();
}

namespace {

// Blocks from the global heap, overwritten with zeros before they go back.
class WipingResource final : public bj::memory_resource {
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(n, std::align_val_t(align));
    return ::operator new(n);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    secure_wipe(p, n);
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
  }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
};

// "line L column C", where `consumed` counts the bytes read up to and
// including the one at fault (1-based column, as the vault's reader counts).
std::string position_text(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
}

// Keys are held in wiping buffers: a damaged secret text may have turned a
// secret into a key. Not in a std::string with a wiping allocator: a short key
// sits inside the string object itself, and so in whatever block holds that
// object (a vector's old buffer after it grew), which nothing wipes.
using KeyText = ZeroizingString;

// The path kept to decide which objects refuse repeated keys holds keys too.
void wipe_step(JsonPathStep& step) noexcept {
  if (auto* key = std::get_if<std::string>(&step)) secure_wipe(key->data(), key->capacity());
}

// Receives the parser's events and builds the value on a value stack; the
// parser enforces the depth limit, the duplicate-key rule and the number rules
// are applied here.
class StrictHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  StrictHandler(const StrictJsonOptions& options, const bj::storage_ptr& sp, unsigned char* temp,
                std::size_t temp_size)
      : options_(options), stack_(sp, temp, temp_size) {
    for (const auto& p : options_.unique_key_objects) longest_unique_path_ = std::max(longest_unique_path_, p.size());
    // The path never grows past this, so its keys never move to a new block.
    path_.reserve(longest_unique_path_);
    stack_.reset(sp);
  }
  ~StrictHandler() { clear_path(); }
  StrictHandler(const StrictHandler&) = delete;
  StrictHandler& operator=(const StrictHandler&) = delete;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) { return open(false); }
  bool on_array_begin(bj::error_code&) { return open(true); }
  bool on_object_end(std::size_t n, bj::error_code&) {
    stack_.push_object(n);
    return close();
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack_.push_array(n);
    return close();
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    key_.append(std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key_.append(std::string_view(s.data(), s.size()));
    Frame& top = frames_.back();
    if (top.unique) {
      const auto same = [this](const KeyText& k) { return k.view() == key_.view(); };
      if (std::find_if(top.keys.begin(), top.keys.end(), same) != top.keys.end()) {
        return fail(ec, "duplicate field `" + std::string(key_.view()) + "`", false);
      }
      top.keys.push_back(key_.clone());
    }
    if (top.on_path) {
      top.pending_key.wipe();
      top.pending_key.append(key_.view());
    }
    key_.wipe();
    stack_.push_key(s);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack_.push_string(s);
    return value_done();
  }

  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t v, bj::string_view text, bj::error_code&) {
    // `-0` is no integer to the vault's reader but the floating-point -0.0.
    if (v == 0 && text.starts_with('-')) {
      stack_.push_double(-0.0);
    } else {
      stack_.push_int64(v);
    }
    return value_done();
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) {
    stack_.push_uint64(v);
    return value_done();
  }
  bool on_double(double v, bj::string_view, bj::error_code& ec) {
    if (!std::isfinite(v)) return fail(ec, "number out of range", true);
    stack_.push_double(v);
    return value_done();
  }
  bool on_bool(bool v, bj::error_code&) {
    stack_.push_bool(v);
    return value_done();
  }
  bool on_null(bj::error_code&) {
    stack_.push_null();
    return value_done();
  }
  // Comments are not enabled, so these never run.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  JsonValue release() { return stack_.release(); }
  const std::optional<std::string>& own_error() const { return own_error_; }
  bool own_error_has_position() const { return own_error_positioned_; }

 private:
  struct Frame {
    bool array;
    bool unique;
    bool on_path;  // the path to this node is short enough to be one of the unique paths
    std::size_t next_index = 0;
    KeyText pending_key;
    std::vector<KeyText> keys;  // of a unique object
  };

  bool fail(bj::error_code& ec, std::string message, bool positioned) {
    own_error_ = std::move(message);
    own_error_positioned_ = positioned;
    ec = bj::error::exception;
    return false;
  }

  bool open(bool array) {
    bool on_path = false;
    if (frames_.empty()) {
      clear_path();
      on_path = true;
    } else if (frames_.back().on_path && path_.size() < longest_unique_path_) {
      const Frame& top = frames_.back();
      if (top.array) {
        path_.emplace_back(top.next_index);
      } else {
        path_.emplace_back(std::in_place_type<std::string>, top.pending_key.view());
      }
      on_path = true;
    }
    bool unique = false;
    if (on_path && !array) {
      unique = std::find(options_.unique_key_objects.begin(), options_.unique_key_objects.end(), path_) !=
               options_.unique_key_objects.end();
    }
    frames_.push_back(Frame{array, unique, on_path, 0, {}, {}});
    return true;
  }

  bool close() {
    const bool on_path = frames_.back().on_path;
    frames_.pop_back();
    if (on_path && !frames_.empty() && !path_.empty()) {
      wipe_step(path_.back());
      path_.pop_back();
    }
    return value_done();
  }

  void clear_path() noexcept {
    for (auto& step : path_) wipe_step(step);
    path_.clear();
  }

  // A value is complete: the next element of an array gets the next index.
  bool value_done() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().next_index;
    return true;
  }

  const StrictJsonOptions& options_;
  bj::value_stack stack_;
  std::size_t longest_unique_path_ = 0;
  std::vector<Frame> frames_;
  JsonPath path_;
  KeyText key_;
  std::optional<std::string> own_error_;
  bool own_error_positioned_ = false;
};

// The parser's own failures in the wording of the vault's reader where one
// exists, else the library's message; never with a token of the text.
std::string syntax_message(const bj::error_code& ec) {
  if (ec == bj::error::too_deep) return "recursion limit exceeded";
  if (ec == bj::error::incomplete) return "EOF while parsing a value";
  if (ec == bj::error::exponent_overflow) return "number out of range";
  if (ec == bj::error::illegal_leading_surrogate) return "lone leading surrogate in hex escape";
  if (ec == bj::error::illegal_trailing_surrogate) return "invalid unicode code point";
  if (ec == bj::error::expected_hex_digit || ec == bj::error::expected_utf16_escape) return "invalid escape";
  return ec.message();
}

// Floating-point numbers as the error texts show them: the shortest digits
// that read back to the same value, in plain notation with ".0" for whole
// numbers of up to 16 digits, otherwise in exponent form ("1e20", "1.5e-7").
std::string float_text(double v) {
  char buf[64];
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
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int k = exponent - (length - 1);  // value = digits * 10^k
  const int kk = length + k;              // position of the decimal point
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
  out += " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
  return out;
}

// Reads an unsigned integer of at most `max`, with the given expectation word.
JsonResult<std::uint64_t> read_unsigned(const JsonValue& value, std::uint64_t max, std::string_view expected) {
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
  return true;
}

}  // namespace

bj::storage_ptr wiping_json_storage() {
  static WipingResource resource;
  return bj::storage_ptr(&resource);
}

JsonResult<JsonValue> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  const bj::storage_ptr sp = options.secret_strings ? wiping_json_storage() : bj::storage_ptr();
  bj::parse_options parse_options;
  parse_options.max_depth = options.max_depth;
  // The value stack's scratch space: string tokens are assembled here first,
  // so it is wiped before it goes. Its growth beyond this comes from `sp`.
  alignas(16) unsigned char temp[4096];
  struct WipeOnExit {
    unsigned char* p;
    std::size_t n;
    ~WipeOnExit() { secure_wipe(p, n); }
  } wipe_temp{temp, sizeof temp};

  bj::basic_parser<StrictHandler> parser(parse_options, options, sp, temp, sizeof temp);
  bj::error_code ec;
  std::size_t consumed = 0;
  try {
    consumed = parser.write_some(false, text.data(), text.size(), ec);
  } catch (const std::bad_alloc&) {
    return JsonError{"out of memory"};
  }
  if (ec) {
    const auto& own = parser.handler().own_error();
    if (own && !parser.handler().own_error_has_position()) return JsonError{*own};
    const std::string message = own ? *own : syntax_message(ec);
    if (ec == bj::error::too_deep) return JsonError{message};
    // The column of the byte at fault, or of the last byte when the text ends early.
    const std::size_t at = ec == bj::error::incomplete ? text.size() : consumed + 1;
    return JsonError{message + " at " + position_text(text, at)};
  }
  // The parser stops after the value and its white space; anything else left,
  // a NUL byte included, is refused.
  if (consumed < text.size()) return JsonError{"trailing characters at " + position_text(text, consumed + 1)};
  return parser.handler().release();
}

JsonResult<std::string> write_json_sorted(const JsonValue& value) {
  std::string out;
  out.reserve(128);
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
    std::vector<bool> seen(fields.size(), false);
    for (const auto& member : *object) {
      const std::string_view key(member.key().data(), member.key().size());
      std::size_t index = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) {
          index = i;
          break;
        }
      }
      if (index == fields.size()) {
        if (shape.unknown == UnknownKeys::ignore) continue;
        std::vector<std::string_view> names;
        names.reserve(fields.size());
        for (const auto& f : fields) names.push_back(f.key);
        return json_unknown_field(key, names);
      }
      if (seen[index]) return json_duplicate_field(fields[index].key);
      seen[index] = true;
      if (auto r = read_field(index, member.value()); !r) return r.error();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return json_missing_field(fields[i].key);
    }
    return {};
  }
  if (const auto* array = value.if_array(); array != nullptr && shape.forms == RecordForms::object_or_array) {
    const std::size_t n = array->size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (fields[i].required) return json_invalid_length(i, with_length(shape.expecting, fields.size()));
        continue;
      }
      if (auto r = read_field(i, (*array)[i]); !r) return r.error();
    }
    if (n > fields.size()) return json_invalid_length(n, "fewer elements in array");
    return {};
  }
  return json_invalid_type(value, shape.expecting);
}

}  // namespace ostrelan
