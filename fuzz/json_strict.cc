// The strict JSON reader under each of its option sets, and the sorted writer
// over whatever it accepts: written text reads back and writes the same again.
#include "core/json_record.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrelan;
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string_view text = in.rest();

  StrictJsonOptions options;
  options.max_depth = 1 + flags % 130;
  if (flags & 0x40) options.unique_key_objects.push_back(JsonPath{});
  if (flags & 0x20) options.unique_key_objects.push_back(JsonPath{std::string("data")});
  options.secret_strings = (flags & 0x80) != 0;

  const auto parsed = parse_json_strict(text, options);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message.empty());
    return 0;
  }
  (void)describe_json_value(*parsed);
  (void)read_json_bool(*parsed);
  (void)read_json_string(*parsed);
  (void)read_json_u8(*parsed);
  (void)read_json_u32(*parsed);
  (void)read_json_optional_string(*parsed);

  const auto written = write_json_sorted(*parsed);
  if (!written) return 0;  // a string that is not UTF-8
  StrictJsonOptions relaxed;
  relaxed.max_depth = options.max_depth;
  const auto again = parse_json_strict(*written, relaxed);
  FUZZ_CHECK(again.has_value());
  const auto rewritten = write_json_sorted(*again);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
