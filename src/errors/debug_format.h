// The debug form shared by the error records: Name { field: value, ... }.
#pragma once

#include <string>
#include <string_view>

namespace ostrelan {

// Appends `text` as a double-quoted literal: \" \\ \t \r \n \0 escaped, other
// controls, unprintable characters and combining marks as \u{hex}.
void append_debug_quoted(std::string& out, std::string_view text);

std::string debug_quoted(std::string_view text);

}  // namespace ostrelan
