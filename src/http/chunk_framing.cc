#include "http/chunk_framing.h"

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
    out.line = pending.size();
    return out;
  }
  out.line = eol;
  out.line_done = true;
  out.trailer = pending.size() - eol - 2;
  return out;
}

boost::system::error_code check_pending_framing(std::string_view pending, std::size_t trailer_limit) {
  const PendingFraming framing = scan_pending_framing(pending);
  if (framing.line > kChunkLineLimit) return ChunkFramingError::line_too_long;
  if (framing.trailer > trailer_limit) return ChunkFramingError::trailer_too_long;
  return {};
}

}  // namespace ostrelan
