#include "platform/local_time.hpp"

#include <array>
#include <ctime>

namespace platform
{

std::string timeOfDay(std::chrono::system_clock::time_point when)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (!localtime_r(&seconds, &local))
        return {};
    std::array<char, sizeof "HH:MM:SS"> text{};
    if (std::strftime(text.data(), text.size(), "%H:%M:%S", &local) == 0)
        return {};
    return text.data();
}

} // namespace platform
