// Time formatting shared by logs, heartbeats and process records.
// Thread safety: free functions; local time conversion uses localtime_r.
#pragma once

#include <chrono>
#include <string>

namespace orvel {

using SystemTime = std::chrono::system_clock::time_point;

// RFC 3339 in local time with the zone offset ("Z" when the offset is zero).
// With nanos, up to nine fraction digits follow the seconds, trailing zeros dropped.
std::string FormatRfc3339(SystemTime t, bool nanos = false);

// A duration as a short text: "1s", "32s", "1m0s", "1m10s", "1h0m0s", "500ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvel
