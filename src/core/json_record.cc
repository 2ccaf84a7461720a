#include "core/json_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "core/secure_memory.h"
#include "errors/debug_format.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace ostrelan {

using nlohmann::json;

void throw_exception_from_error(const JsonError& e, const boost::source_location& loc) {
  std::fprintf(stderr, "fatal: unchecked JSON error result at %s:%u: %s\n", loc.file_name(), loc.line(),
               e.message.c_str());
  std::abort();
}

namespace {

// "line L column C" of the byte at `offset` (1-based), as the syntax errors report it.
std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

// nlohmann's lexer keeps each token in two private buffers: the decoded text
// (`token_buffer`) and the raw bytes read (`token_string`). Both grow as a long
// token arrives, freeing the older blocks, and are freed unwiped with the
// parser. For secret texts the parse is driven here so that both buffers can be
// reserved once, before the first string is read, and wiped before the parser
// goes. An explicit instantiation may name private members; that is how they
// are reached. Re-check these members when the library changes.
static_assert(NLOHMANN_JSON_VERSION_MAJOR == 3 && NLOHMANN_JSON_VERSION_MINOR == 11 && NLOHMANN_JSON_VERSION_PATCH == 2,
              "the lexer buffers reached below are those of nlohmann/json 3.11.2");

using JsonInput = decltype(nlohmann::detail::input_adapter(static_cast<const char*>(nullptr),
                                                           static_cast<const char*>(nullptr)));
using JsonParser = nlohmann::detail::parser<json, JsonInput>;
using JsonLexer = nlohmann::detail::lexer<json, JsonInput>;

template <class Tag, typename Tag::type Member>
struct PrivateMember {
  friend typename Tag::type member_of(Tag) { return Member; }
};
struct ParserLexer {
  using type = JsonLexer JsonParser::*;
  friend type member_of(ParserLexer);
};
struct LexerTokenString {
  using type = std::vector<char> JsonLexer::*;
  friend type member_of(LexerTokenString);
};
struct LexerTokenBuffer {
  using type = json::string_t JsonLexer::*;
  friend type member_of(LexerTokenBuffer);
};
template struct PrivateMember<ParserLexer, &JsonParser::m_lexer>;
template struct PrivateMember<LexerTokenString, &JsonLexer::token_string>;
template struct PrivateMember<LexerTokenBuffer, &JsonLexer::token_buffer>;

// Builds the value from parser events, enforcing the depth limit and the
// duplicate-key rule as the events arrive.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  StrictBuilder(std::string_view text, const StrictJsonOptions& options) : text_(text), options_(options) {
    for (const auto& p : options_.unique_key_objects) longest_unique_path_ = std::max(longest_unique_path_, p.size());
  }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  // The library itself refuses a number too large for a double.
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  // Secret tokens are copied, not taken: taking the lexer's buffer would make it
  // grow a new one for the next token.
  bool string(string_t& v) { return put(options_.secret_strings ? json(std::as_const(v)) : json(std::move(v))); }
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& top = frames_.back();
    if (top.unique && top.node->contains(k)) return fail("duplicate field `" + k + "`");
    if (options_.secret_strings) {
      top.pending_key = k;
    } else {
      top.pending_key = std::move(k);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const json::exception& ex) {
    if (complete_) {
      error_ = JsonError{"trailing characters at " + position_text(text_, position)};
      return false;
    }
    // The library's own text, without its "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = JsonError{lossy_utf8(what)};
    return false;
  }

  JsonResult<json> finish(bool parsed) {
    if (!parsed || !complete_) {
      if (!error_) error_ = JsonError{"EOF while parsing a value at " + position_text(text_, text_.size())};
      if (options_.secret_strings) wipe_json_strings(root_);
      return *std::move(error_);
    }
    return JsonResult<json>(boost::system::in_place_value, std::move(root_));
  }

 private:
  struct Frame {
    json* node;
    bool unique;
    bool on_path;  // the path to this node is short enough to be one of the unique paths
    std::string pending_key;
  };

  bool fail(std::string message) {
    error_ = JsonError{std::move(message)};
    return false;
  }

  // Where the next value goes; null when it is the top-level value.
  json* slot() {
    if (frames_.empty()) return &root_;
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      top.node->push_back(json());
      return &top.node->back();
    }
    // Assignment over an earlier value: the last of two equal keys wins.
    json* node = &(*top.node)[top.pending_key];
    if (options_.secret_strings) wipe_json_strings(*node);
    return node;
  }

  bool put(json&& v) {
    *slot() = std::move(v);
    if (frames_.empty()) complete_ = true;
    return true;
  }

  bool open(json&& container) {
    if (frames_.size() + 1 > options_.max_depth) return fail("recursion limit exceeded");
    bool on_path = false;
    if (frames_.empty()) {
      path_.clear();
      on_path = true;
    } else if (frames_.back().on_path && path_.size() < longest_unique_path_) {
      const Frame& top = frames_.back();
      if (top.node->is_array()) {
        path_.emplace_back(top.node->size());
      } else {
        path_.emplace_back(top.pending_key);
      }
      on_path = true;
    }
    bool unique = false;
    if (on_path) {
      for (const auto& p : options_.unique_key_objects) {
        if (p == path_) {
          unique = true;
          break;
        }
      }
    }
    json* node = slot();
    *node = std::move(container);
    frames_.push_back(Frame{node, unique, on_path, {}});
    return true;
  }

  bool close() {
    const bool on_path = frames_.back().on_path;
    frames_.pop_back();
    if (on_path && !frames_.empty() && !path_.empty()) path_.pop_back();
    if (frames_.empty()) complete_ = true;
    return true;
  }

  std::string_view text_;
  const StrictJsonOptions& options_;
  std::size_t longest_unique_path_ = 0;
  json root_;
  std::vector<Frame> frames_;
  JsonPath path_;
  bool complete_ = false;
  std::optional<JsonError> error_;
};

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
JsonResult<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<json::number_unsigned_t>();
    if (v > max) return json_invalid_value(value, expected);
    return std::uint64_t{v};
  }
  if (value.is_number_integer()) {
    const auto v = value.get<json::number_integer_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) return json_invalid_value(value, expected);
    return static_cast<std::uint64_t>(v);
  }
  return json_invalid_type(value, expected);
}

}  // namespace

JsonResult<json> parse_json_strict(std::string_view text, const StrictJsonOptions& options) {
  // The library would skip a byte-order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) return JsonError{"expected value at line 1 column 1"};
  StrictBuilder builder(text, options);
  if (!options.secret_strings) {
    const bool parsed = json::sax_parse(text.data(), text.data() + text.size(), &builder);
    return builder.finish(parsed);
  }
  // As json::sax_parse does it. The constructor reads the first token; no
  // token is longer than the text, so nothing grows after the reserve.
  JsonParser parser(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()));
  JsonLexer& lexer = parser.*member_of(ParserLexer{});
  auto& raw = lexer.*member_of(LexerTokenString{});
  auto& decoded = lexer.*member_of(LexerTokenBuffer{});
  raw.reserve(text.size() + 1);
  decoded.reserve(text.size() + 1);
  const bool parsed = parser.sax_parse(&builder, true);
  secure_wipe(raw.data(), raw.capacity());
  secure_wipe(decoded.data(), decoded.capacity());
  return builder.finish(parsed);
}

void wipe_json_strings(json& value) noexcept {
  std::vector<json*> pending{&value};
  while (!pending.empty()) {
    json* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      auto& s = *v->get_ptr<json::string_t*>();
      secure_wipe(s.data(), s.capacity());
      s.clear();
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<json::number_integer_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<json::number_unsigned_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string: return "string " + debug_quoted(*value.get_ptr<const json::string_t*>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: break;
  }
  return "unit value";
}

JsonError json_invalid_type(const json& got, std::string_view expected) {
  return JsonError{"invalid type: " + describe_json_value(got) + ", expected " + std::string(expected)};
}

JsonError json_invalid_value(const json& got, std::string_view expected) {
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

JsonResult<bool> read_json_bool(const json& value) {
  if (!value.is_boolean()) return json_invalid_type(value, json_expect::boolean);
  return value.get<bool>();
}

JsonResult<std::string_view> read_json_string_view(const json& value) {
  if (!value.is_string()) return json_invalid_type(value, json_expect::string);
  return std::string_view(*value.get_ptr<const json::string_t*>());
}

JsonResult<std::string> read_json_string(const json& value) {
  auto r = read_json_string_view(value);
  if (!r) return r.error();
  return JsonResult<std::string>(boost::system::in_place_value, *r);
}

JsonResult<std::optional<std::string>> read_json_optional_string(const json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto r = read_json_string_view(value);
  if (!r) return r.error();
  return std::optional<std::string>(std::string(*r));
}

JsonResult<std::uint8_t> read_json_u8(const json& value) {
  auto r = read_unsigned(value, 0xff, json_expect::u8);
  if (!r) return r.error();
  return static_cast<std::uint8_t>(*r);
}

JsonResult<std::uint32_t> read_json_u32(const json& value) {
  auto r = read_unsigned(value, 0xffffffffu, json_expect::u32);
  if (!r) return r.error();
  return static_cast<std::uint32_t>(*r);
}

JsonStatus read_json_record(const json& value, const JsonRecordShape& shape, const JsonFieldReader& read_field) {
  const auto& fields = shape.fields;
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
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
      if (auto r = read_field(index, it.value()); !r) return r.error();
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return json_missing_field(fields[i].key);
    }
    return {};
  }
  if (value.is_array() && shape.forms == RecordForms::object_or_array) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (fields[i].required) return json_invalid_length(i, with_length(shape.expecting, fields.size()));
        continue;
      }
      if (auto r = read_field(i, value[i]); !r) return r.error();
    }
    if (n > fields.size()) return json_invalid_length(n, "fewer elements in array");
    return {};
  }
  return json_invalid_type(value, shape.expecting);
}

}  // namespace ostrelan
