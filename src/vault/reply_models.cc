#include "vault/reply_models.h"

#include <array>
#include <utility>

namespace ostrelan {
namespace {

// Moves a reader's value into `out`, or hands its error on.
template <class T, class R>
JsonStatus assign(T& out, R&& read) {
  if (!read) return read.error();
  out = std::move(*read);
  return {};
}

// Null or a missing key gives none; anything else must read as the record.
template <class T, class ReadRecord>
JsonStatus assign_optional(std::optional<T>& out, const JsonValue& value, ReadRecord read_record) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  return assign(out, read_record(value));
}

constexpr std::array<JsonFieldSpec, 2> kReplyErrorFields{{{"code", true}, {"message", true}}};
constexpr JsonRecordShape kReplyErrorShape{"struct ReplyError", kReplyErrorFields, UnknownKeys::refuse};

constexpr std::array<JsonFieldSpec, 3> kReplyFields{{{"ok", true}, {"result"}, {"error"}}};
constexpr JsonRecordShape kReplyShape{"struct Reply", kReplyFields, UnknownKeys::refuse};

constexpr std::array<JsonFieldSpec, 4> kFieldFields{{{"label", true}, {"value"}, {"kind"}, {"tier"}}};
constexpr JsonRecordShape kFieldShape{"struct Field", kFieldFields};

constexpr std::array<JsonFieldSpec, 5> kEntryDataFields{{{"title"}, {"type"}, {"fields"}, {"urls"}, {"notes"}}};
constexpr JsonRecordShape kEntryDataShape{"struct EntryData", kEntryDataFields};

constexpr std::array<JsonFieldSpec, 4> kEntryFields{
    {{"entry_id", true}, {"type"}, {"title"}, {"data", false, "vault_data"}}};
constexpr JsonRecordShape kEntryShape{"struct Entry", kEntryFields};

constexpr std::array<JsonFieldSpec, 4> kQuotaFields{
    {{"minute_used"}, {"minute_limit"}, {"hour_used"}, {"hour_limit"}}};
constexpr JsonRecordShape kQuotaShape{"struct Quota", kQuotaFields};

constexpr std::array<JsonFieldSpec, 2> kMatchInfoFields{{{"title"}, {"type"}}};
constexpr JsonRecordShape kMatchInfoShape{"struct MatchInfo", kMatchInfoFields};

// The two tagless search shapes that read only from an object.
constexpr std::array<JsonFieldSpec, 2> kWrappedFields{{{"entries", true}, {"quota"}}};
constexpr JsonRecordShape kWrappedShape{"struct variant SearchResponse::Wrapped", kWrappedFields,
                                        UnknownKeys::ignore, RecordForms::object_only};

constexpr std::array<JsonFieldSpec, 5> kCountFields{
    {{"count", true}, {"titles"}, {"matches"}, {"message"}, {"quota"}}};
constexpr JsonRecordShape kCountShape{"struct variant SearchResponse::Count", kCountFields, UnknownKeys::ignore,
                                      RecordForms::object_only};

constexpr std::string_view kNoSearchShape = "data did not match any variant of untagged enum SearchResponse";

JsonResult<ReplyError> read_reply_error(const JsonValue& value) {
  ReplyError out;
  auto r = read_json_record(value, kReplyErrorShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    return assign(field == 0 ? out.code : out.message, read_json_string(v));
  });
  if (!r) return r.error();
  return out;
}

JsonResult<Field> read_field(const JsonValue& value) {
  Field out;
  auto r = read_json_record(value, kFieldShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    switch (field) {
      case 0: return assign(out.label, read_json_string(v));
      case 1: return assign(out.value, read_json_string(v));
      case 2: return assign(out.kind, read_json_optional_string(v));
      default: return assign(out.tier, read_json_u8(v));
    }
  });
  if (!r) return r.error();
  return out;
}

JsonResult<EntryData> read_entry_data(const JsonValue& value) {
  EntryData out;
  auto r = read_json_record(value, kEntryDataShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    switch (field) {
      case 0: return assign(out.title, read_json_optional_string(v));
      case 1: return assign(out.type, read_json_optional_string(v));
      case 2: return assign(out.fields, read_json_list<Field>(v, read_field));
      case 3: return assign(out.urls, read_json_list<std::string>(v, read_json_string));
      default: return assign(out.notes, read_json_optional_string(v));
    }
  });
  if (!r) return r.error();
  return out;
}

JsonResult<Quota> read_quota(const JsonValue& value) {
  Quota out;
  auto r = read_json_record(value, kQuotaShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    std::uint32_t* const slots[] = {&out.minute_used, &out.minute_limit, &out.hour_used, &out.hour_limit};
    return assign(*slots[field], read_json_u32(v));
  });
  if (!r) return r.error();
  return out;
}

JsonResult<MatchInfo> read_match_info(const JsonValue& value) {
  MatchInfo out;
  auto r = read_json_record(value, kMatchInfoShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    return assign(field == 0 ? out.title : out.type, read_json_string(v));
  });
  if (!r) return r.error();
  return out;
}

JsonResult<SearchWrapped> read_wrapped(const JsonValue& value) {
  SearchWrapped out;
  auto r = read_json_record(value, kWrappedShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    if (field == 0) return assign(out.entries, read_entries(v));
    return assign_optional(out.quota, v, read_quota);
  });
  if (!r) return r.error();
  return out;
}

JsonResult<SearchCount> read_count(const JsonValue& value) {
  SearchCount out;
  auto r = read_json_record(value, kCountShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    switch (field) {
      case 0: return assign(out.count, read_json_u32(v));
      case 1: return assign(out.titles, read_json_list<std::string>(v, read_json_string));
      case 2: return assign(out.matches, read_json_list<MatchInfo>(v, read_match_info));
      case 3: return assign(out.message, read_json_optional_string(v));
      default: return assign_optional(out.quota, v, read_quota);
    }
  });
  if (!r) return r.error();
  return out;
}

}  // namespace

JsonResult<Entry> read_entry(const JsonValue& value) {
  Entry out;
  auto r = read_json_record(value, kEntryShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    switch (field) {
      case 0: return assign(out.entry_id, read_json_string(v));
      case 1: return assign(out.type, read_json_optional_string(v));
      case 2: return assign(out.title, read_json_optional_string(v));
      default: return assign_optional(out.data, v, read_entry_data);
    }
  });
  if (!r) return r.error();
  return out;
}

JsonResult<std::vector<Entry>> read_entries(const JsonValue& value) { return read_json_list<Entry>(value, read_entry); }

JsonResult<SearchResponse> read_search_response(const JsonValue& value) {
  // The shapes carry no tag: the first that reads wins and the others' errors are dropped.
  if (value.is_array()) {
    if (auto list = read_entries(value)) return SearchResponse(SearchList{std::move(*list)});
  }
  if (auto wrapped = read_wrapped(value)) return SearchResponse(std::move(*wrapped));
  if (auto count = read_count(value)) return SearchResponse(std::move(*count));
  return JsonError{std::string(kNoSearchShape)};
}

JsonResult<Reply> parse_reply(std::string_view json_text) {
  // The envelope and its error record are read from the text itself, so a key
  // given twice there is refused; inside `result` the last value wins.
  StrictJsonOptions options;
  options.max_depth = 127;
  options.unique_key_objects = {JsonPath{}, JsonPath{std::string("error")}, JsonPath{std::size_t{2}}};
  auto parsed = parse_json_strict(json_text, options);
  if (!parsed) return parsed.error();

  Reply out;
  auto r = read_json_record(*parsed, kReplyShape, [&](std::size_t field, const JsonValue& v) -> JsonStatus {
    switch (field) {
      case 0: return assign(out.ok, read_json_bool(v));
      case 1: return {};  // any value; moved out below once the whole envelope is accepted
      default: return assign_optional(out.error, v, read_reply_error);
    }
  });
  if (!r) return r.error();
  if (auto* object = parsed->if_object()) {
    if (auto it = object->find("result"); it != object->end()) out.result = std::move(it->value());
  } else if (auto& array = parsed->as_array(); array.size() > 1) {
    out.result = std::move(array[1]);
  }
  return out;
}

}  // namespace ostrelan
