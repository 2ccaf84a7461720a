// The gate's reply envelope and every record read from its result: the
// search shapes, match lists and single entries, from any JSON text.
#include "fuzz_support.h"
#include "vault/reply_models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrelan;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto reply = parse_reply(text);
  if (!reply) {
    FUZZ_CHECK(!reply.error().message.empty());
    // The same text as a bare result, as the readers meet it after the envelope.
    const auto value = parse_json_strict(text, StrictJsonOptions::unique_top_level());
    if (!value) return 0;
    (void)read_search_response(*value);
    (void)read_entries(*value);
    (void)read_entry(*value);
    return 0;
  }
  if (reply->error) FUZZ_CHECK(reply->error->code.size() + reply->error->message.size() <= size);
  const auto search = read_search_response(reply->result);
  if (search) {
    if (const auto* count = std::get_if<SearchCount>(&*search)) (void)count->titles.size();
  } else {
    FUZZ_CHECK(!search.error().message.empty());
  }
  const auto entries = read_entries(reply->result);
  if (entries) {
    for (const Entry& e : *entries) {
      if (e.data) {
        for (const Field& f : e.data->fields) FUZZ_CHECK(f.label.size() <= size);
      }
    }
  }
  (void)read_entry(reply->result);
  return 0;
}
