#include "platform/result.hpp"

#include <array>
#include <cstring>

namespace platform
{

std::string errnoText(const std::string &what, int errnum)
{
    // strerror's text of an unknown number may live in a buffer shared by
    // every thread; the lock loop and the report's writer are two.
    std::array<char, 64> buffer{};
    return what + ": " + ::strerror_r(errnum, buffer.data(), buffer.size());
}

} // namespace platform
