/*
 * Reads the descriptor flags and adds close-on-exec only when not already set.
 */
#include "platform/descriptor.h"

#include <fcntl.h>

namespace ostrelan {

bool set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags == -1) return false;
  return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

}  // namespace ostrelan
