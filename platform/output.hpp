#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform
{

// Writes the pieces to fd in order, all of them, across partial writes and
// interruptions; waits for room on a non-blocking descriptor. Returns an
// error text, empty once everything is written.
std::string writeAll(int fd, const std::vector<std::string_view> &pieces);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Until
// then the next socket or file that the process opens would land there, and
// what is meant for standard output would go into it. Call it before
// anything else is opened. Returns an error text, empty on success.
std::string fillClosedStandardDescriptors();

} // namespace platform
