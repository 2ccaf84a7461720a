// The strict reader: the parser handler that builds the value and applies the
// duplicate-key and number rules, and parse_json_strict's error texts.
#include "core/json_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <new>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include "core/secure_memory.h"

namespace ostrelan {

namespace bj = boost::json;

namespace {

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

  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(std::string_view(s.data(), s.size()));
    return true;
  }
  bool on_int64(std::int64_t v, bj::string_view text, bj::error_code&) {
    number_.wipe();
    // `-0` is no integer to the vault's reader but the floating-point -0.0.
    if (v == 0 && text.starts_with('-')) {
      stack_.push_double(-0.0);
    } else {
      stack_.push_int64(v);
    }
    return value_done();
  }
  bool on_uint64(std::uint64_t v, bj::string_view, bj::error_code&) {
    number_.wipe();
    stack_.push_uint64(v);
    return value_done();
  }
  bool on_double(double approx, bj::string_view text, bj::error_code& ec) {
    // Boost.JSON's own conversion can miss the nearest double by one step for
    // long mantissas; the text is read again, correctly rounded, as the vault's
    // reader reads it.
    number_.append(std::string_view(text.data(), text.size()));
    double v = 0;
    const auto [end, err] = std::from_chars(number_.data(), number_.data() + number_.size(), v);
    const bool read = err == std::errc() && end == number_.data() + number_.size();
    number_.wipe();
    if (!read) v = approx;  // out of range: Boost's infinity is refused below, its underflow kept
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
  KeyText number_;  // a number's text, read again in full; a damaged secret text may have turned into one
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

}  // namespace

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

}  // namespace ostrelan
