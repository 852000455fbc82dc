#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform
{

// systemd reads each notification into a buffer of this size and drops one
// that does not fit whole, READY=1 with it.
inline constexpr std::size_t notificationLimit = 4096;

// A notification: the assignments as given (each ending in a line feed),
// then STATUS= with the status line, which is subject followed by outcome.
// Every control character of the status line (C0, DEL, and C1 in UTF-8) is
// replaced by a question mark, so that it adds no assignment of its own. A
// notification longer than notificationLimit is cut to it, never inside a
// UTF-8 sequence, with "..." to show where: the subject is cut, so that the
// outcome stays whole; only an outcome too long by itself is cut, at its end.
std::string notificationText(std::string_view assignments, std::string_view subject,
                             std::string_view outcome = {});

// Tell the service manager about us through sd_notify, in notificationText's
// form. Both do nothing when the process was not started by a service manager
// (no NOTIFY_SOCKET) and return an error text, empty on success or when there
// is no one to tell.

// Start-up is complete; status is the first status line.
std::string notifyReady(const std::string &status);

// A new status line: what it is about, then what came of it last.
std::string notifyStatus(const std::string &subject, const std::string &outcome = {});

} // namespace platform
