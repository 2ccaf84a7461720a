// What a socket's peer has taken of the bytes sent to it.
#pragma once

#include <cstdint>
#include <optional>

namespace ostrelan {

// The bytes sent on the TCP socket `fd` that its peer has not acknowledged
// yet: those still in the kernel's send queue. None when the system cannot
// tell (not a TCP socket, or closed).
std::optional<std::uint64_t> unacknowledged_bytes(int fd);

}  // namespace ostrelan
