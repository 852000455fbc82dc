#include "platform/logind.hpp"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace platform
{

namespace
{

constexpr const char *logindService = "org.freedesktop.login1";
constexpr const char *managerPath = "/org/freedesktop/login1";
constexpr const char *managerInterface = "org.freedesktop.login1.Manager";

// logind may take its time (a polkit prompt, a busy machine); a reply is
// always waited for, however long it takes. A dead peer or bus still ends the
// wait with an error.
constexpr uint64_t noTimeout = UINT64_MAX;

// Frees an sd_bus_error's strings at the end of the scope.
class ScopedBusError
{
  public:
    ScopedBusError() = default;
    ScopedBusError(const ScopedBusError &) = delete;
    ScopedBusError &operator=(const ScopedBusError &) = delete;
    ~ScopedBusError() { sd_bus_error_free(&error_); }

    sd_bus_error *get() { return &error_; }

    std::string text(const std::string &what, int r) const
    {
        if (sd_bus_error_is_set(&error_))
            return what + ": " + error_.name +
                   (error_.message ? std::string(": ") + error_.message : "");
        return errnoText(what, -r);
    }

  private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Handles whatever has arrived for us besides replies: anyone on the bus may
// send signals to our unique name, and sd-bus keeps every message it reads
// while waiting for a reply until it is processed. Left alone, they pile up
// without bound and, past sd-bus's queue limit, make every call fail. Method
// calls get sd-bus's standard error replies; everything else is dropped. The
// loop ends as soon as nothing more is waiting: we take messages off faster
// than the bus can hand them over.
void discardIncoming(const Bus &bus)
{
    while (sd_bus_process(bus.get(), nullptr) > 0) {
    }
}

Result<BusMessage> callLogind(const Bus &bus, const char *path, const char *interface,
                              const char *member, std::initializer_list<const char *> stringArgs)
{
    using R = Result<BusMessage>;
    const std::string what = std::string(interface) + "." + member;

    sd_bus_message *rawCall = nullptr;
    int r =
        sd_bus_message_new_method_call(bus.get(), &rawCall, logindService, path, interface, member);
    BusMessage call(rawCall);
    if (r < 0)
        return R::failure(errnoText(what, -r));
    for (const char *arg : stringArgs) {
        r = sd_bus_message_append_basic(call.get(), 's', arg);
        if (r < 0)
            return R::failure(errnoText(what, -r));
    }

    discardIncoming(bus);
    ScopedBusError error;
    sd_bus_message *rawReply = nullptr;
    r = sd_bus_call(bus.get(), call.get(), noTimeout, error.get(), &rawReply);
    BusMessage reply(rawReply);
    discardIncoming(bus);
    if (r < 0)
        return R::failure(error.text(what, r));
    return R{std::move(reply), {}};
}

// Enters the container at the read position, whatever its contents, provided
// it is of the expected type.
int enterContainer(sd_bus_message *m, char expected)
{
    char type = 0;
    const char *contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0)
        return r < 0 ? r : -ENXIO;
    if (type != expected)
        return -ENXIO;
    return sd_bus_message_enter_container(m, type, contents);
}

int readString(sd_bus_message *m, char type, std::string &out)
{
    const char *value = nullptr;
    int r = sd_bus_message_read_basic(m, type, &value);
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
    if ((r = readString(m, 's', session.ID)) < 0)
        return r;
    r = sd_bus_message_read_basic(m, 'u', &session.UID);
    if (r <= 0)
        return r < 0 ? r : -ENXIO;
    if ((r = readString(m, 's', session.User)) < 0 || (r = readString(m, 's', session.Seat)) < 0 ||
        (r = readString(m, 'o', session.Path)) < 0)
        return r;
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

Result<Bus> openSystemBus()
{
    using R = Result<Bus>;

    sd_bus *raw = nullptr;
    int r = sd_bus_new(&raw);
    Bus bus(raw);
    if (r < 0)
        return R::failure(errnoText("sd_bus_new", -r));

    const char *fromEnvironment = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string address =
        fromEnvironment && *fromEnvironment ? fromEnvironment : defaultSystemBusAddress;

    if ((r = sd_bus_set_address(bus.get(), address.c_str())) < 0)
        return R::failure(errnoText("bus address " + address, -r));
    // Without this no Hello is sent and the bus refuses every call.
    if ((r = sd_bus_set_bus_client(bus.get(), true)) < 0)
        return R::failure(errnoText("sd_bus_set_bus_client", -r));
    // Applies to Hello as well, which goes out before any call of ours.
    if ((r = sd_bus_set_method_call_timeout(bus.get(), noTimeout)) < 0)
        return R::failure(errnoText("sd_bus_set_method_call_timeout", -r));
    if ((r = sd_bus_start(bus.get())) < 0)
        return R::failure(errnoText("connect to " + address, -r));

    // sd_bus_start returns once the AUTH line is out; asking for the unique
    // name waits until authentication and Hello have both completed.
    const char *uniqueName = nullptr;
    if ((r = sd_bus_get_unique_name(bus.get(), &uniqueName)) < 0)
        return R::failure(errnoText("authenticate to " + address, -r));

    return R{std::move(bus), {}};
}

Result<std::string> seatPath(const Bus &bus, const std::string &seat)
{
    using R = Result<std::string>;
    auto reply = callLogind(bus, managerPath, managerInterface, "GetSeat", {seat.c_str()});
    if (!reply.ok())
        return R::failure(reply.error);
    std::string path;
    if (readString(reply.value.get(), 'o', path) < 0)
        return R::failure("GetSeat: reply is not an object path");
    return R{std::move(path), {}};
}

Result<std::string> activeSessionPath(const Bus &bus, const std::string &seatPath)
{
    using R = Result<std::string>;
    auto reply = callLogind(bus, seatPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            {"org.freedesktop.login1.Seat", "ActiveSession"});
    if (!reply.ok())
        return R::failure(reply.error);

    sd_bus_message *m = reply.value.get();
    std::string path;
    // A variant holding a structure whose second member is an object path;
    // the first member (the session's identifier) is not needed.
    if (enterContainer(m, SD_BUS_TYPE_VARIANT) < 0 || enterContainer(m, SD_BUS_TYPE_STRUCT) < 0 ||
        sd_bus_message_skip(m, nullptr) < 0 || readString(m, 'o', path) < 0)
        return R::failure("ActiveSession: not a structure with an object path second");
    return R{std::move(path), {}};
}

Result<std::vector<Session>> listSessions(const Bus &bus)
{
    using R = Result<std::vector<Session>>;
    auto reply = callLogind(bus, managerPath, managerInterface, "ListSessions", {});
    if (!reply.ok())
        return R::failure(reply.error);

    sd_bus_message *m = reply.value.get();
    if (enterContainer(m, SD_BUS_TYPE_ARRAY) < 0)
        return R::failure("ListSessions: reply is not an array");
    std::vector<Session> sessions;
    int r;
    while ((r = sd_bus_message_at_end(m, false)) == 0) {
        Session session;
        if (readSession(m, session) < 0)
            return R::failure("ListSessions: element " + std::to_string(sessions.size()) +
                              " is not a session (s, u, s, s, o)");
        sessions.push_back(std::move(session));
    }
    if (r < 0)
        return R::failure(errnoText("ListSessions", -r));
    return R{std::move(sessions), {}};
}

std::string lockSession(const Bus &bus, const std::string &sessionID)
{
    return callLogind(bus, managerPath, managerInterface, "LockSession", {sessionID.c_str()}).error;
}

} // namespace platform
