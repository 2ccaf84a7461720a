/*
 * Queries SIOCOUTQ on the socket; a failed ioctl or a negative count gives no value.
 */
#include "platform/send_queue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace ostrelan {

std::optional<std::uint64_t> unacknowledged_bytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

}  // namespace ostrelan
