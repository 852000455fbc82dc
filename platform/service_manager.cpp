#include "platform/service_manager.hpp"

#include "platform/result.hpp"

#include <systemd/sd-daemon.h>

#include <utility>

namespace platform
{

namespace
{

std::string notify(const std::string &assignments, std::string status)
{
    // Assignments are separated by line feeds: a status that holds one (a
    // user name from logind, say) must not add assignments of its own.
    for (char &c : status)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    const std::string message = assignments + "STATUS=" + status;
    int r = sd_notify(false, message.c_str());
    if (r < 0)
        return errnoText("sd_notify", -r);
    return {};
}

} // namespace

std::string notifyReady(std::string status)
{
    return notify("READY=1\n", std::move(status));
}

std::string notifyStatus(std::string status)
{
    return notify({}, std::move(status));
}

} // namespace platform
