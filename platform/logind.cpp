#include "platform/logind.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace platform
{

namespace
{

constexpr const char *logindService = "org.freedesktop.login1";
constexpr const char *managerPath = "/org/freedesktop/login1";
constexpr const char *managerInterface = "org.freedesktop.login1.Manager";

std::string errorReplyText(const std::string &what, const sd_bus_error *error)
{
    // A D-Bus error has a name, but its message may be null; the text then ends after the name.
    return what + ": " + error->name + (error->message ? std::string(": ") + error->message : "");
}

// The reply, error replies included: what an error reply means is for each
// request's decoder to say.
Result<BusMessage> askLogind(const Bus &bus, const char *path, const char *interface,
                             const char *member, std::initializer_list<const char *> stringArgs)
{
    return awaitReply(bus, logindService, path, interface, member, stringArgs);
}

// Enters the container at the read position, whatever its contents, provided
// it is of the expected type.
int enterContainer(sd_bus_message *m, char expected)
{
    char type = 0;
    const char *contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    // Zero means nothing is left to read here; it becomes an error so that callers need to test
    // only for negative values.
    if (r <= 0)
        return r < 0 ? r : -ENXIO;
    if (type != expected)
        return -ENXIO;
    // The peeked signature is passed back, so an array is entered whatever its element type;
    // readSession checks the elements.
    return sd_bus_message_enter_container(m, type, contents);
}

int readString(sd_bus_message *m, char type, std::string &out)
{
    const char *value = nullptr;
    int r = sd_bus_message_read_basic(m, type, static_cast<void *>(&value));
    if (r <= 0)
        return r < 0 ? r : -ENXIO;
    out = value;
    return 0;
}

int readSession(sd_bus_message *m, Session &session)
{
    int r = enterContainer(m, SD_BUS_TYPE_STRUCT);
    if (r < 0)
        return r;
    const char *id = nullptr;
    const char *user = nullptr;
    const char *seat = nullptr;
    const char *path = nullptr;
    r = sd_bus_message_read(m, "susso", &id, &session.UID, &user, &seat, &path);
    if (r <= 0)
        return r < 0 ? r : -ENXIO;
    session.ID = id;
    session.User = user;
    session.Seat = seat;
    session.Path = path;
    // Members beyond the fifth are not ours to interpret.
    while ((r = sd_bus_message_at_end(m, false)) == 0) {
        if ((r = sd_bus_message_skip(m, nullptr)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

} // namespace

Result<std::string> decodeSeatPath(sd_bus_message *reply)
{
    using R = Result<std::string>;
    // Tested before the body, since an error reply's body would otherwise be reported as a
    // malformed answer.
    if (const sd_bus_error *error = sd_bus_message_get_error(reply))
        return R::failure(errorReplyText("org.freedesktop.login1.Manager.GetSeat", error));
    std::string path;
    if (readString(reply, 'o', path) < 0)
        return R::failure("GetSeat: reply is not an object path");
    return R{std::move(path), {}};
}

Result<std::string> decodeActiveSessionPath(sd_bus_message *reply)
{
    using R = Result<std::string>;
    if (const sd_bus_error *error = sd_bus_message_get_error(reply))
        return R::failure(errorReplyText("org.freedesktop.DBus.Properties.Get", error));
    std::string path;
    // A variant holding a structure whose second member is an object path;
    // the first member (the session's identifier) is not needed.
    if (enterContainer(reply, SD_BUS_TYPE_VARIANT) < 0 ||
        enterContainer(reply, SD_BUS_TYPE_STRUCT) < 0 || sd_bus_message_skip(reply, nullptr) < 0 ||
        readString(reply, 'o', path) < 0)
        return R::failure("ActiveSession: not a structure with an object path second");
    return R{std::move(path), {}};
}

std::string decodeSessions(sd_bus_message *reply, const std::function<void(const Session &)> &each)
{
    if (const sd_bus_error *error = sd_bus_message_get_error(reply))
        return errorReplyText("org.freedesktop.login1.Manager.ListSessions", error);
    if (enterContainer(reply, SD_BUS_TYPE_ARRAY) < 0)
        return "ListSessions: reply is not an array";
    // One record, reused: its strings keep their capacity from one element
    // to the next.
    Session session;
    size_t index = 0;
    int r = 0;
    while ((r = sd_bus_message_at_end(reply, false)) == 0) {
        if (readSession(reply, session) < 0)
            return "ListSessions: element " + std::to_string(index) +
                   " is not a session (s, u, s, s, o)";
        each(session);
        ++index;
    }
    if (r < 0)
        return errnoText("ListSessions", -r);
    return {};
}

std::string decodeLockOutcome(sd_bus_message *reply)
{
    // The bare name, without the prefix and message that errorReplyText adds.
    if (const sd_bus_error *error = sd_bus_message_get_error(reply))
        return error->name;
    return {};
}

Result<std::string> seatPath(const Bus &bus, const std::string &seat)
{
    auto reply = askLogind(bus, managerPath, managerInterface, "GetSeat", {seat.c_str()});
    if (!reply.ok())
        return Result<std::string>::failure(reply.error);
    return decodeSeatPath(reply.value.get());
}

Result<std::string> activeSessionPath(const Bus &bus, const std::string &seatPath)
{
    auto reply = askLogind(bus, seatPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           {"org.freedesktop.login1.Seat", "ActiveSession"});
    if (!reply.ok())
        return Result<std::string>::failure(reply.error);
    return decodeActiveSessionPath(reply.value.get());
}

std::string forEachSession(const Bus &bus, const std::function<void(const Session &)> &each)
{
    auto reply = askLogind(bus, managerPath, managerInterface, "ListSessions", {});
    if (!reply.ok())
        return reply.error;
    return decodeSessions(reply.value.get(), each);
}

std::string lockSession(const Bus &bus, const std::string &sessionID)
{
    auto reply = askLogind(bus, managerPath, managerInterface, "LockSession", {sessionID.c_str()});
    if (!reply.ok())
        return reply.error;
    return decodeLockOutcome(reply.value.get());
}

} // namespace platform
