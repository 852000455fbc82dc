#pragma once

#include <string>

namespace platform
{

// Tell the service manager about us through sd_notify. Every control
// character of the status line is replaced by a question mark. Both do
// nothing when the process was not started by a service manager (no
// NOTIFY_SOCKET) and return an error text, empty on success or when there is
// no one to tell.

// Start-up is complete; status is the first status line.
std::string notifyReady(std::string status);

// A new status line.
std::string notifyStatus(std::string status);

} // namespace platform
