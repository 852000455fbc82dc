#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform
{

// Writes the pieces to fd in order, all of them, across partial writes and
// interruptions; waits for room on a non-blocking descriptor. Returns an
// error text, empty once everything is written.
std::string writeAll(int fd, std::vector<std::string_view> pieces);

} // namespace platform
