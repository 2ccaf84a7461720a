// Descriptor flags the program sets itself where the library that opened the
// descriptor does not.
#pragma once

namespace ostrelan {

// Marks `fd` close-on-exec, so no child process inherits it; false when the
// descriptor could not be read or changed.
bool set_close_on_exec(int fd);

}  // namespace ostrelan
