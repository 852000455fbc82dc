#include "platform/service_manager.hpp"

#include "platform/result.hpp"

#include <systemd/sd-daemon.h>

namespace platform
{

std::string notifyReady(const std::string &status)
{
    const std::string message = "READY=1\nSTATUS=" + status;
    int r = sd_notify(false, message.c_str());
    if (r < 0)
        return errnoText("sd_notify", -r);
    return {};
}

} // namespace platform
