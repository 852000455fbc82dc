/*
 * Formats a time point as local time using only buffers on the stack, so no static tm is shared
 * between threads.
 */
#include "platform/local_time.hpp"

#include <ctime>

namespace platform
{

std::string timeOfDay(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return {};
    // Nine bytes: eight characters and the terminating null.
    char text[sizeof "HH:MM:SS"];
    if (std::strftime(text, sizeof text, "%H:%M:%S", &local) == 0)
        return {};
    return text;
}

} // namespace platform
