/*
 * Turns a positive errno value into text; callers negate sd-bus codes first.
 */
#include "platform/result.hpp"

#include <cstring>

namespace platform
{

std::string errnoText(const std::string &what, int errnum)
{
    return what + ": " + std::strerror(errnum);
}

} // namespace platform
