#include "http/chunk_framing.h"

#include <functional>
#include <string>

namespace ostrelan {

namespace {

class ChunkFramingCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "ostrelan.chunk_framing"; }
  std::string message(int ev) const override {
    switch (static_cast<ChunkFramingError>(ev)) {
      case ChunkFramingError::line_too_long:
        return "chunk-size line too long";
      case ChunkFramingError::trailer_too_long:
        return "trailer section too long";
    }
    return "chunk framing error";
  }
};

constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `inner` is a view into `outer`.
bool lies_within(std::string_view outer, std::string_view inner) {
  const std::less_equal<const char*> le;
  return le(outer.data(), inner.data()) && le(inner.data() + inner.size(), outer.data() + outer.size());
}

// Without a CR at the end, which may begin the line end still to come.
constexpr std::size_t counted(std::string_view unfinished) {
  return unfinished.size() - (unfinished.ends_with('\r') ? 1 : 0);
}

}  // namespace

const boost::system::error_category& chunk_framing_category() {
  static const ChunkFramingCategory category;
  return category;
}

PendingFraming scan_pending_framing(std::string_view pending) {
  // Beast takes the CRLF after a chunk's data together with the next line.
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  PendingFraming out;
  // The line is never long here: its reader stops once it passes the limit.
  const auto eol = pending.find("\r\n");
  if (eol == std::string_view::npos) {
    out.line = counted(pending);
    return out;
  }
  out.line = eol;
  out.line_done = true;
  out.trailer = counted(pending.substr(eol + 2));
  return out;
}

boost::system::error_code check_pending_framing(std::string_view pending) {
  const PendingFraming framing = scan_pending_framing(pending);
  if (framing.line > kChunkLineLimit) return ChunkFramingError::line_too_long;
  if (framing.trailer > kTrailerLimit) return ChunkFramingError::trailer_too_long;
  return {};
}

boost::system::error_code check_chunk_header(std::string_view window, std::string_view extensions, bool last) {
  // Outside the parse's bytes nothing can be measured: refuse rather than guess.
  if (!lies_within(window, extensions)) return ChunkFramingError::line_too_long;
  const std::size_t end = static_cast<std::size_t>(extensions.data() - window.data()) + extensions.size();
  // What comes before the hex digits is a line end or the start of the parse:
  // the line's own start.
  std::size_t start = static_cast<std::size_t>(extensions.data() - window.data());
  while (start > 0 && is_hex_digit(window[start - 1])) --start;
  if (end - start > kChunkLineLimit) return ChunkFramingError::line_too_long;
  if (!last) return {};
  // The section runs from after the line's CRLF up to the empty line; the
  // parser found that empty line before it handed the last chunk over.
  const auto empty_line = window.find("\r\n\r\n", end);
  if (empty_line == std::string_view::npos) return ChunkFramingError::trailer_too_long;
  if (empty_line - end > kTrailerLimit) return ChunkFramingError::trailer_too_long;
  return {};
}

}  // namespace ostrelan
