// logind's reply decoders, fed replies built from the input through
// libsystemd's public API: any basic type, structures, arrays, dictionaries
// and variants, nested, with wrong types and extra members, or an error reply
// with a message or without one. Each decoder must give what the reply holds:
// the path where it stands where it must, the sessions in order, the error's
// name (for LockSession alone, and after the request's name, with the
// message, for the others); and a failure text otherwise.

#include "platform/logind.hpp"

#include "property.hpp"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace
{

// The input, read a byte at a time; zeros once it is used up.
class Input
{
  public:
    Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    uint8_t next() { return position_ < size_ ? data_[position_++] : 0; }
    uint64_t number(int bytes)
    {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | next();
        return value;
    }

  private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// One value of the reply: its type code, its text (strings, object paths,
// signatures and numbers, in decimal) and its members (an array's elements,
// a structure's or dictionary entry's members, a variant's content). type
// is the signature of an array's element type, or of a variant's content.
struct Value {
    char code = 0;
    std::string text;
    std::string type;
    std::vector<Value> members;
};

struct Type {
    char code = 0;
    std::vector<Type> members;
};

constexpr int maxDepth = 3;
constexpr const char basicCodes[] = "ybnqiuxtdsog";
constexpr std::size_t basicCount = sizeof(basicCodes) - 1;

Type makeType(Input &in, int depth)
{
    const uint8_t choice = in.next();
    const std::size_t kinds = depth < maxDepth ? basicCount + 4 : basicCount;
    const std::size_t kind = choice % kinds;
    if (kind < basicCount)
        return {basicCodes[kind], {}};
    Type type;
    switch (kind - basicCount) {
    case 0: // array
        type.code = 'a';
        type.members.push_back(makeType(in, depth + 1));
        break;
    case 1: { // dictionary: an array of entries with a basic key
        type.code = 'a';
        Type entry{'{', {}};
        entry.members.push_back({basicCodes[in.next() % basicCount], {}});
        entry.members.push_back(makeType(in, depth + 1));
        type.members.push_back(entry);
        break;
    }
    case 2: { // structure of one to six members
        type.code = 'r';
        const int count = in.next() % 6 + 1;
        for (int i = 0; i < count; ++i)
            type.members.push_back(makeType(in, depth + 1));
        break;
    }
    default:
        type.code = 'v';
        type.members.push_back(makeType(in, depth + 1));
        break;
    }
    return type;
}

std::string signature(const Type &type)
{
    switch (type.code) {
    case 'a':
        return "a" + signature(type.members[0]);
    case '{':
        return "{" + signature(type.members[0]) + signature(type.members[1]) + "}";
    case 'r': {
        std::string inner;
        for (const Type &member : type.members)
            inner += signature(member);
        return "(" + inner + ")";
    }
    default:
        return std::string(1, type.code);
    }
}

// Text that sd-bus takes for a string: valid UTF-8 without NUL.
std::string someText(Input &in)
{
    static const char *const pieces[] = {"a", "z", "0",        "_",     "/",
                                         ".", " ", "\xc3\xa9", "seat0", "\xe2\x82\xac"};
    std::string text;
    const int length = in.next() % 8;
    for (int i = 0; i < length; ++i)
        text += pieces[in.next() % (sizeof(pieces) / sizeof(pieces[0]))];
    return text;
}

std::string someObjectPath(Input &in)
{
    std::string path;
    const int elements = in.next() % 4;
    for (int i = 0; i < elements; ++i) {
        path += '/';
        const int length = in.next() % 4 + 1;
        for (int k = 0; k < length; ++k)
            path += "abcz_019"[in.next() % 8];
    }
    return path.empty() ? "/" : path;
}

// An integer of the type's size, read from the input, its text in decimal.
template <typename T> int appendInteger(sd_bus_message *m, char code, Input &in, Value &value)
{
    const auto v = static_cast<T>(in.number(static_cast<int>(sizeof(T))));
    value.text = std::to_string(v);
    return sd_bus_message_append_basic(m, code, &v);
}

// Appends a value of the type, read from the input; false when sd-bus refuses
// (a signature too long, say), and the input is then of no use.
bool append(sd_bus_message *m, const Type &type, Input &in, Value &value)
{
    value.code = type.code;
    int r = 0;
    switch (type.code) {
    case 'y':
        r = appendInteger<uint8_t>(m, 'y', in, value);
        break;
    case 'b': {
        const int v = in.next() & 1;
        r = sd_bus_message_append_basic(m, 'b', &v);
        value.text = std::to_string(v);
        break;
    }
    case 'n':
        r = appendInteger<int16_t>(m, 'n', in, value);
        break;
    case 'q':
        r = appendInteger<uint16_t>(m, 'q', in, value);
        break;
    case 'i':
        r = appendInteger<int32_t>(m, 'i', in, value);
        break;
    case 'u':
        r = appendInteger<uint32_t>(m, 'u', in, value);
        break;
    case 'x':
        r = appendInteger<int64_t>(m, 'x', in, value);
        break;
    case 't':
        r = appendInteger<uint64_t>(m, 't', in, value);
        break;
    case 'd': {
        const double v = static_cast<double>(in.number(2)) / 7.0;
        r = sd_bus_message_append_basic(m, 'd', &v);
        break;
    }
    case 's':
        value.text = someText(in);
        r = sd_bus_message_append_basic(m, 's', value.text.c_str());
        break;
    case 'o':
        value.text = someObjectPath(in);
        r = sd_bus_message_append_basic(m, 'o', value.text.c_str());
        break;
    case 'g': {
        static const char *const signatures[] = {"", "s", "o", "a(susso)", "(so)"};
        value.text = signatures[in.next() % 5];
        r = sd_bus_message_append_basic(m, 'g', value.text.c_str());
        break;
    }
    case 'a': {
        value.type = signature(type.members[0]);
        if (sd_bus_message_open_container(m, 'a', value.type.c_str()) < 0)
            return false;
        const int count = in.next() % 4;
        for (int i = 0; i < count; ++i) {
            value.members.emplace_back();
            if (!append(m, type.members[0], in, value.members.back()))
                return false;
        }
        r = sd_bus_message_close_container(m);
        break;
    }
    case '{':
    case 'r': {
        const std::string whole = signature(type);
        const std::string inner = whole.substr(1, whole.size() - 2);
        if (sd_bus_message_open_container(m, type.code == 'r' ? 'r' : 'e', inner.c_str()) < 0)
            return false;
        for (const Type &member : type.members) {
            value.members.emplace_back();
            if (!append(m, member, in, value.members.back()))
                return false;
        }
        r = sd_bus_message_close_container(m);
        break;
    }
    case 'v':
        value.type = signature(type.members[0]);
        if (sd_bus_message_open_container(m, 'v', value.type.c_str()) < 0)
            return false;
        value.members.emplace_back();
        if (!append(m, type.members[0], in, value.members.back()))
            return false;
        r = sd_bus_message_close_container(m);
        break;
    }
    return r >= 0;
}

// A bus object for making messages: sd-bus makes messages only for a bus
// that has been started, and this one is never connected to anything.
sd_bus *messageFactory()
{
    static sd_bus *bus = [] {
        int ends[2];
        sd_bus *made = nullptr;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0 ||
            sd_bus_new(&made) < 0 || sd_bus_set_fd(made, ends[0], ends[0]) < 0 ||
            sd_bus_start(made) < 0)
            fuzzing::broken("a bus to make messages for");
        return made;
    }();
    return bus;
}

struct Reply {
    platform::BusMessage message;
    bool error = false;
    std::string errorName;
    std::optional<std::string> errorMessage;
    std::vector<Value> values;
};

// A method return with values made from the input, or an error reply, with
// a message (perhaps empty) or without one.
bool makeReply(Input &in, Reply &reply)
{
    sd_bus_message *raw = nullptr;
    if (sd_bus_message_new_method_call(messageFactory(), &raw, "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "ListSessions") < 0)
        fuzzing::broken("a call to answer");
    platform::BusMessage call(raw);
    if (sd_bus_message_seal(call.get(), 1, 0) < 0)
        fuzzing::broken("a sealed call");

    raw = nullptr;
    const uint8_t shape = in.next();
    if (shape % 8 == 0) {
        reply.error = true;
        reply.errorName = "org.freedesktop.login1." +
                          std::string(shape % 16 ? "NoSuchSession" : "E") +
                          std::to_string(in.next());
        if (!(shape & 0x10))
            reply.errorMessage = someText(in);
        const sd_bus_error error{reply.errorName.c_str(),
                                 reply.errorMessage ? reply.errorMessage->c_str() : nullptr, 0};
        if (sd_bus_message_new_method_error(call.get(), &raw, &error) < 0)
            fuzzing::broken("an error reply");
        reply.message = platform::BusMessage(raw);
    } else {
        if (sd_bus_message_new_method_return(call.get(), &raw) < 0)
            fuzzing::broken("a method return");
        reply.message = platform::BusMessage(raw);
        const int count = shape % 4;
        for (int i = 0; i < count; ++i) {
            reply.values.emplace_back();
            if (!append(reply.message.get(), makeType(in, 0), in, reply.values.back()))
                return false;
        }
    }
    return sd_bus_message_seal(reply.message.get(), 2, 0) >= 0;
}

// What a decoder other than LockSession's gives for an error reply: the
// request, the error's name and, when there is one, its message.
std::string refusal(const Reply &reply, const std::string &request)
{
    return request + ": " + reply.errorName +
           (reply.errorMessage ? ": " + *reply.errorMessage : std::string());
}

bool isSessionElement(const std::string &elementType)
{
    return elementType.rfind("(susso", 0) == 0;
}

sd_bus_message *fromTheStart(const Reply &reply)
{
    if (sd_bus_message_rewind(reply.message.get(), true) < 0)
        fuzzing::broken("a reply read again from its start");
    return reply.message.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    using fuzzing::check;
    Input in(data, size);
    Reply reply;
    if (!makeReply(in, reply))
        return 0;
    const Value *first = reply.values.empty() ? nullptr : &reply.values[0];

    // GetSeat: the first member, an object path.
    const auto seat = platform::decodeSeatPath(fromTheStart(reply));
    const bool seatHolds = !reply.error && first && first->code == 'o';
    check(seat.ok() == seatHolds, "GetSeat's reply decodes exactly when it starts with a path");
    check(!seatHolds || seat.value == first->text, "GetSeat's path is the reply's");
    check(seat.ok() || !seat.error.empty(), "a failure has a text");
    check(!reply.error || seat.error == refusal(reply, "org.freedesktop.login1.Manager.GetSeat"),
          "a refused GetSeat names the request, the error and its message");

    // ActiveSession: a variant of a structure whose second member is a path.
    const auto active = platform::decodeActiveSessionPath(fromTheStart(reply));
    const Value *inner = first && first->code == 'v' ? &first->members[0] : nullptr;
    const bool activeHolds = !reply.error && inner && inner->code == 'r' &&
                             inner->members.size() >= 2 && inner->members[1].code == 'o';
    check(active.ok() == activeHolds,
          "ActiveSession decodes exactly when the variant holds a path second");
    check(!activeHolds || active.value == inner->members[1].text,
          "ActiveSession's path is the structure's second member");
    check(active.ok() || !active.error.empty(), "a failure has a text");
    check(!reply.error || active.error == refusal(reply, "org.freedesktop.DBus.Properties.Get"),
          "a refused Properties.Get names the request, the error and its message");

    // ListSessions: an array whose elements start with s, u, s, s, o.
    std::vector<platform::Session> sessions;
    const std::string listed = platform::decodeSessions(
        fromTheStart(reply), [&sessions](const platform::Session &s) { sessions.push_back(s); });
    const bool isArray = !reply.error && first && first->code == 'a';
    const bool listHolds = isArray && (first->members.empty() || isSessionElement(first->type));
    check(listed.empty() == listHolds,
          "ListSessions decodes exactly when its elements are sessions, or there are none");
    check(!reply.error || listed == refusal(reply, "org.freedesktop.login1.Manager.ListSessions"),
          "a refused ListSessions names the request, the error and its message");
    if (listHolds) {
        check(sessions.size() == first->members.size(), "every session, once");
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            const std::vector<Value> &m = first->members[i].members;
            const platform::Session &s = sessions[i];
            check(s.ID == m[0].text && std::to_string(s.UID) == m[1].text && s.User == m[2].text &&
                      s.Seat == m[3].text && s.Path == m[4].text,
                  "each session's members in order, the sessions in the list's order");
        }
    }

    // LockSession: empty for an answer, the error's name for an error reply.
    const std::string lock = platform::decodeLockOutcome(fromTheStart(reply));
    check(lock == (reply.error ? reply.errorName : std::string()),
          "LockSession's outcome is the error's name, or empty");
    return 0;
}
