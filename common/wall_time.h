// A wall-clock instant with nanosecond resolution, written in UTC: the time
// stamps of the heartbeat and of the statistics tool's document.
#pragma once

#include <chrono>

namespace kvmd {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

}  // namespace kvmd
