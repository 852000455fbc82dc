#pragma once

#include <string>

namespace platform
{

// Tells the service manager that start-up is complete, with a status line in
// which every control character is replaced by a question mark.
// Does nothing when the process was not started by one (no NOTIFY_SOCKET).
// Returns an error text, empty on success or when there is no one to tell.
std::string notifyReady(std::string status);

} // namespace platform
