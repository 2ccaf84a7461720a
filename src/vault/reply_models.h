// The records the gate's replies are read into. Every record reads from a JSON
// object or from a JSON array holding its fields in declared order; the two
// search shapes `Wrapped` and `Count` only from an object. Only the envelope
// (Reply, ReplyError) refuses keys it does not know; the other records skip them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "core/json_record.h"

namespace ostrelan {

struct ReplyError {
  std::string code;
  std::string message;
};

struct Reply {
  bool ok = false;
  JsonValue result;  // null when missing or null
  std::optional<ReplyError> error;
};

// The JSON text after the frame byte: object or array form, depth <= 127,
// duplicates and unknown keys refused.
boost::system::result<Reply, JsonError> parse_reply(std::string_view json_text);

struct Field {
  std::string label;
  std::string value;  // plaintext, or for tier 2 the base64 ciphertext
  std::optional<std::string> kind;
  std::uint8_t tier = 1;
};

struct EntryData {
  std::optional<std::string> title;
  std::optional<std::string> type;
  std::vector<Field> fields;
  std::vector<std::string> urls;
  std::optional<std::string> notes;
};

struct Entry {
  std::string entry_id;
  std::optional<std::string> type;
  std::optional<std::string> title;
  std::optional<EntryData> data;  // also given as "vault_data"
};

struct Quota {
  std::uint32_t minute_used = 0, minute_limit = 0, hour_used = 0, hour_limit = 0;
};

struct MatchInfo {
  std::string title;
  std::string type;
};

struct SearchList {
  std::vector<Entry> entries;
};
struct SearchWrapped {
  std::vector<Entry> entries;
  std::optional<Quota> quota;
};
struct SearchCount {
  std::uint32_t count = 0;
  std::vector<std::string> titles;
  std::vector<MatchInfo> matches;
  std::optional<std::string> message;
  std::optional<Quota> quota;
};
using SearchResponse = std::variant<SearchList, SearchWrapped, SearchCount>;

// Tries List, Wrapped, Count; none fits: "data did not match any variant of untagged enum SearchResponse".
boost::system::result<SearchResponse, JsonError> read_search_response(const JsonValue& value);

// ext.match results: a JSON array of Entry (object or array form), reply order kept.
boost::system::result<std::vector<Entry>, JsonError> read_entries(const JsonValue& value);

// One entry, object or array form.
boost::system::result<Entry, JsonError> read_entry(const JsonValue& value);

}  // namespace ostrelan
