#pragma once

#include <string>
#include <string_view>

namespace ostrelan {

// Makes outside text safe for a terminal: controls below U+0020 and DEL become
// \xNN; C1 controls and the bidirectional and invisible formatting characters
// become \u{NNNN}; every byte of an invalid UTF-8 sequence becomes \xnn.
// Everything else is copied unchanged, so the result is always valid UTF-8
// and holds no control character.
std::string escape_for_display(std::string_view text);

}  // namespace ostrelan
