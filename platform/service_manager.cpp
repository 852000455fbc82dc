#include "platform/service_manager.hpp"

#include "platform/result.hpp"

#include <systemd/sd-daemon.h>

namespace platform
{

std::string notifyReady(std::string status)
{
    // Assignments are separated by line feeds: a status that holds one (a
    // user name from logind, say) must not add assignments of its own.
    for (char &c : status)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    const std::string message = "READY=1\nSTATUS=" + status;
    int r = sd_notify(false, message.c_str());
    if (r < 0)
        return errnoText("sd_notify", -r);
    return {};
}

} // namespace platform
