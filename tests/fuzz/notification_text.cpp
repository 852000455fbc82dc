// The notification text: the assignments unchanged, then one STATUS= line
// with every control character in it replaced by a question mark, at most
// 4,096 bytes in all and no more than 3 bytes short of them when cut, valid
// UTF-8 kept valid, and the outcome (the last lock request's) never cut off
// while it fits.

#include "platform/service_manager.hpp"

#include "property.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace
{

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool validUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf) {
            length = 2;
            point = c & 0x1fu;
        } else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            point = c & 0x0fu;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            point = c & 0x07u;
        } else {
            return false;
        }
        if (i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            point = (point << 6) | (next & 0x3fu);
        }
        if ((length == 3 && (point < 0x800 || (point >= 0xd800 && point <= 0xdfff))) ||
            (length == 4 && (point < 0x10000 || point > 0x10ffff)))
            return false;
        i += length;
    }
    return true;
}

// A C0 control or DEL.
bool holdsC0(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    return false;
}

// A C1 control as UTF-8 has it: 0xc2 and then 0x80 to 0x9f.
bool holdsC1(std::string_view text)
{
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) == 0xc2 &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    return false;
}

// The length of the UTF-8 sequence that the byte starts; 1 for a byte that
// starts none.
std::size_t sequenceLength(unsigned char c)
{
    if ((c & 0xe0) == 0xc0)
        return 2;
    if ((c & 0xf0) == 0xe0)
        return 3;
    if ((c & 0xf8) == 0xf0)
        return 4;
    return 1;
}

// Whether text, cut to kept bytes where room bytes were free, was cut no
// shorter than it had to be: by at most 3 bytes, since no character is
// longer than 4, and for valid UTF-8 only by a character that would not fit.
bool cutNoShorter(std::string_view text, std::size_t kept, std::size_t room, bool utf8)
{
    if (kept > room || kept + 3 < room || kept >= text.size())
        return false;
    return !utf8 || kept + sequenceLength(static_cast<unsigned char>(text[kept])) > room;
}

// The text with each control character replaced by a question mark: a C0
// control or DEL is one byte, a C1 control (0xc2 and 0x80 to 0x9f) two.
std::string shown(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view rest = text.substr(i);
        if (holdsC0(rest.substr(0, 1))) {
            out += '?';
        } else if (holdsC1(rest.substr(0, 2))) {
            out += '?';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    using fuzzing::check;
    if (size < 3)
        return 0;
    // Byte 0: readiness or not; bytes 1 and 2: where the subject ends; the
    // rest is the subject, then the outcome. Inputs are stretched so that
    // short ones reach past the limit too, though not far past twice the
    // limit: that would slow each run and reach nothing new.
    const std::string_view assignments = data[0] & 1 ? "READY=1\n" : "";
    const std::size_t repeat = (data[0] >> 1) + 1u;
    std::string body;
    for (std::size_t n = 0; n < repeat && body.size() < 2 * platform::notificationLimit; ++n)
        body.append(reinterpret_cast<const char *>(data + 3), size - 3);
    const std::size_t split = ((std::size_t{data[1]} << 8 | data[2]) * repeat) % (body.size() + 1);
    const std::string_view subject = std::string_view(body).substr(0, split);
    const std::string_view outcome = std::string_view(body).substr(split);

    const std::string text = platform::notificationText(assignments, subject, outcome);
    const std::string head = std::string(assignments) + "STATUS=";
    check(text.size() <= platform::notificationLimit, "at most 4,096 bytes");
    check(text.compare(0, head.size(), head) == 0, "the assignments, then STATUS=");
    const std::string_view status = std::string_view(text).substr(head.size());
    // Bytes that are not UTF-8 may pair up into a C1 control where subject
    // and outcome meet; valid UTF-8 cannot.
    const bool utf8 = validUtf8(subject) && validUtf8(outcome);
    check(!holdsC0(status), "no C0 control or DEL in the status line");
    check(!utf8 || !holdsC1(status), "no C1 control in the status line");
    check(!utf8 || validUtf8(status), "valid UTF-8 stays valid");

    // The status is the subject and outcome as shown (their controls
    // replaced) when they fit, and otherwise keeps the whole outcome after a
    // cut subject while that fits.
    const std::string shownSubject = shown(subject);
    const std::string shownOutcome = shown(outcome);
    if (head.size() + shownSubject.size() + shownOutcome.size() <= platform::notificationLimit) {
        check(status == shownSubject + shownOutcome,
              "a status that fits is whole, each control replaced by a question mark");
    } else if (head.size() + 3 + shownOutcome.size() <= platform::notificationLimit) {
        check(status.size() >= shownOutcome.size() + 3 &&
                  status.substr(status.size() - shownOutcome.size()) == shownOutcome &&
                  status.substr(status.size() - shownOutcome.size() - 3, 3) == "...",
              "the outcome stays whole after the cut subject and its marker");
        const std::string_view kept = status.substr(0, status.size() - shownOutcome.size() - 3);
        check(std::string_view(shownSubject).substr(0, kept.size()) == kept,
              "the subject is cut, not changed");
        const std::size_t room =
            platform::notificationLimit - head.size() - 3 - shownOutcome.size();
        check(cutNoShorter(shownSubject, kept.size(), room, utf8),
              "no more of the subject is cut than needed");
    } else {
        check(status.size() >= 3 && status.substr(status.size() - 3) == "..." &&
                  std::string_view(shownOutcome).substr(0, status.size() - 3) ==
                      status.substr(0, status.size() - 3),
              "an outcome too long by itself is cut at its end");
        check(cutNoShorter(shownOutcome, status.size() - 3,
                           platform::notificationLimit - head.size() - 3, utf8),
              "no more of an outcome too long by itself is cut than needed");
    }
    return 0;
}
