#include "platform/service_manager.hpp"

#include "platform/result.hpp"

#include <systemd/sd-daemon.h>

#include <cstddef>
#include <string_view>

namespace platform
{

namespace
{

// systemd reads each notification into a buffer of this size and drops one
// that does not fit whole, READY=1 with it.
constexpr std::size_t notificationLimit = 4096;

bool isContinuationByte(unsigned char c)
{
    return (c & 0xc0) == 0x80;
}

// Assignments are separated by line feeds: a status that holds one (a user
// name from logind, say) must not add assignments of its own. C1 controls
// (U+0080 to U+009F, two bytes in UTF-8) go the same way as C0 ones, so that
// no terminal that shows the status takes them for commands.
std::string withoutControls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out += '?';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The message cut to the limit, with "..." at its end to show it, and never
// inside a UTF-8 sequence.
std::string withinLimit(std::string message)
{
    if (message.size() <= notificationLimit)
        return message;
    constexpr std::string_view marker = "...";
    std::size_t end = notificationLimit - marker.size();
    // A character is at most four bytes: back over at most three
    // continuation bytes, whatever the text holds.
    for (int back = 0; back < 3 && isContinuationByte(static_cast<unsigned char>(message[end]));
         ++back)
        --end;
    message.resize(end);
    message += marker;
    return message;
}

std::string notify(std::string_view assignments, std::string_view status)
{
    const std::string message =
        withinLimit(std::string(assignments) + "STATUS=" + withoutControls(status));
    int r = sd_notify(false, message.c_str());
    if (r < 0)
        return errnoText("sd_notify", -r);
    return {};
}

} // namespace

std::string notifyReady(const std::string &status)
{
    return notify("READY=1\n", status);
}

std::string notifyStatus(const std::string &status)
{
    return notify({}, status);
}

} // namespace platform
