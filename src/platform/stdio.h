// Whole writes to the standard streams. A failed write is reported once on
// standard error (where possible) and the process exits with status 1.
#pragma once

#include <string_view>

namespace ostrelan {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// For the few callers that must see the failure themselves.
bool try_write_fd(int fd, std::string_view text);

}  // namespace ostrelan
