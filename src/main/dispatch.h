#pragma once

#include <span>
#include <string>

namespace ostrelan {

class Runtime;

inline constexpr std::string_view kProgramName = "ostrelan-proxy";
inline constexpr std::string_view kVersion = "1.7.1";

// Looks at the first argument only and runs one command; returns the exit status.
int async_main(Runtime& runtime, std::span<const std::string> args);

}  // namespace ostrelan
