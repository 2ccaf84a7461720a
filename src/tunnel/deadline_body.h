// A streaming body bounded in time: an idle deadline that each frame pushes
// forward, and an absolute deadline from the moment the body was wrapped.
#pragma once

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "http/body_stream.h"

namespace ostrelan {

inline constexpr std::string_view kBodyIdleCode = "OL-5072";
inline constexpr std::string_view kBodyIdleDetail =
    "body made no progress within the idle timeout; tearing down the tunnel";
inline constexpr std::string_view kBodyAbsoluteCode = "OL-5073";
inline constexpr std::string_view kBodyAbsoluteDetail =
    "body exceeded the absolute transfer deadline; tearing down the tunnel";

// Wraps `inner`; both deadlines start now. The timer runs on `ex`; the body
// may be read from any one task at a time.
BodyStreamPtr new_deadline_body(BodyStreamPtr inner, const boost::asio::any_io_executor& ex,
                                std::chrono::steady_clock::duration idle, std::chrono::steady_clock::duration absolute);

}  // namespace ostrelan
