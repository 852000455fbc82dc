#pragma once

#include <string>

namespace platform
{

// Tell the service manager about us through sd_notify. Every control
// character of the status line (C0, DEL, and C1 in UTF-8) is replaced by a
// question mark, and a status too long for one notification (4,096 bytes) is
// cut, so that READY=1 always arrives. Both do nothing when the process was
// not started by a service manager (no NOTIFY_SOCKET) and return an error
// text, empty on success or when there is no one to tell.

// Start-up is complete; status is the first status line.
std::string notifyReady(const std::string &status);

// A new status line.
std::string notifyStatus(const std::string &status);

} // namespace platform
