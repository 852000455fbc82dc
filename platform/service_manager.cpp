#include "platform/service_manager.hpp"

#include "platform/result.hpp"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace platform
{

namespace
{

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

constexpr std::string_view cutMarker = "...";

// The text cut to at most size bytes, never inside a UTF-8 sequence.
void cutAt(std::string &text, std::size_t size)
{
    if (text.size() <= size)
        return;
    // A character is at most four bytes: back over at most three
    // continuation bytes, whatever the text holds.
    for (int back = 0;
         back < 3 && size > 0 && isContinuationByte(static_cast<unsigned char>(text[size])); ++back)
        --size;
    text.resize(size);
}

std::string send(const std::string &message)
{
    // An interrupted send has sent nothing: READY=1 must still arrive.
    int r = 0;
    do
        r = sd_notify(false, message.c_str());
    while (r == -EINTR);
    if (r < 0)
        return errnoText("sd_notify", -r);
    return {};
}

} // namespace

std::string notificationText(std::string_view assignments, std::string_view subject,
                             std::string_view outcome)
{
    std::string message = std::string(assignments) + "STATUS=";
    std::string shownSubject = withoutControls(subject);
    std::string shownOutcome = withoutControls(outcome);
    if (message.size() + shownSubject.size() + shownOutcome.size() <= notificationLimit)
        return message + shownSubject + shownOutcome;
    const std::size_t fixed = message.size() + cutMarker.size();
    if (fixed + shownOutcome.size() <= notificationLimit) {
        cutAt(shownSubject, notificationLimit - fixed - shownOutcome.size());
        return message + shownSubject + std::string(cutMarker) + shownOutcome;
    }
    cutAt(shownOutcome, notificationLimit - fixed);
    return message + shownOutcome + std::string(cutMarker);
}

std::string notifyReady(const std::string &status)
{
    return send(notificationText("READY=1\n", status));
}

std::string notifyStatus(const std::string &subject, const std::string &outcome)
{
    return send(notificationText({}, subject, outcome));
}

} // namespace platform
