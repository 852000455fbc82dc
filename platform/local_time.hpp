#pragma once

#include <chrono>
#include <string>

namespace platform
{

// The time of day in the local time zone, as HH:MM:SS; empty when it cannot
// be had.
std::string timeOfDay(std::chrono::system_clock::time_point when);

} // namespace platform
