#include "platform/logind.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>

namespace platform
{

namespace
{

constexpr const char *logindService = "org.freedesktop.login1";
constexpr const char *managerPath = "/org/freedesktop/login1";
constexpr const char *managerInterface = "org.freedesktop.login1.Manager";

// logind may take its time (a polkit prompt, a busy machine), so a slow reply
// is waited for, but never for longer than one lock period: a reply can be
// lost for good (the bus refuses to queue it for a full queue, a bus
// activation that fails is never answered), and waiting on for it would stop
// the locks while the status says they go on. The bound is our own deadline,
// read between messages as the lock loop's waits are; sd-bus's own timeout is
// left off for our calls so that only one clock decides.
constexpr std::chrono::seconds replyBound{330};
constexpr uint64_t noTimeout = UINT64_MAX;

// A call in flight: filled in by onReply when its reply or error arrives.
struct PendingCall {
    bool done = false;
    BusMessage reply;
};

int onReply(sd_bus_message *reply, void *userdata, sd_bus_error * /*error*/)
{
    auto *pending = static_cast<PendingCall *>(userdata);
    pending->reply = BusMessage(sd_bus_message_ref(reply));
    pending->done = true;
    return 0;
}

std::string errorReplyText(const std::string &what, const sd_bus_error *error)
{
    return what + ": " + error->name + (error->message ? std::string(": ") + error->message : "");
}

// The connection is gone for good: sd-bus answers every later operation with
// an error at once.
bool broken(const Bus &bus)
{
    return sd_bus_is_open(bus.get()) <= 0;
}

// Handles what arrives on the bus, one message at a time, until done turns
// true (a reply callback sets it) or the deadline on the steady clock has
// come; the clock is read between messages, so that a flood that never ends
// holds up no deadline. Returns an error text once the connection fails,
// empty otherwise.
std::string handleIncoming(const Bus &bus, std::chrono::steady_clock::time_point deadline,
                           const bool &done)
{
    using std::chrono::steady_clock;
    while (!done) {
        int r = sd_bus_process(bus.get(), nullptr);
        if (r < 0 && broken(bus))
            return errnoText("process bus messages", -r);
        const auto now = steady_clock::now();
        if (done || now >= deadline)
            return {};
        if (r > 0)
            continue;

        // Nothing more to handle now (or a message that could not be
        // answered): wait for the next one. Rounded up, so that the wait
        // never ends before the deadline; a wait that times out has then
        // reached it.
        const uint64_t usec =
            deadline == steady_clock::time_point::max()
                ? UINT64_MAX
                : static_cast<uint64_t>(
                      std::chrono::ceil<std::chrono::microseconds>(deadline - now).count());
        r = sd_bus_wait(bus.get(), usec);
        if (r == 0)
            return {};
        if (r < 0 && r != -EINTR)
            // Broken, or failing for a reason of its own: either way waiting
            // on it again at once would spin.
            return errnoText("wait for bus messages", -r);
    }
    return {};
}

const std::string noReplyText = "no reply within " + std::to_string(replyBound.count()) + " s";

// Sends the call and handles everything that arrives until its reply is in,
// so that traffic from others neither piles up behind the reply nor fills
// sd-bus's queues while we wait. The value is the reply, which may be an
// error reply; the error text is set only when none came, within the bound or
// at all. If the connection breaks meanwhile, sd-bus answers the call with an
// error reply of its own. A call given up is cancelled with its slot: a reply
// that comes later finds no callback and is dropped.
Result<BusMessage> awaitReply(const Bus &bus, const char *path, const char *interface,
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

    PendingCall pending;
    sd_bus_slot *rawSlot = nullptr;
    r = sd_bus_call_async(bus.get(), &rawSlot, call.get(), onReply, &pending, noTimeout);
    // Dropping the slot before the reply comes cancels the call, so a reply
    // can never reach a PendingCall that is gone.
    BusSlot slot(rawSlot);
    if (r < 0)
        return R::failure(errnoText(what, -r));

    const std::string served =
        handleIncoming(bus, std::chrono::steady_clock::now() + replyBound, pending.done);
    if (!pending.done)
        return R::failure(served.empty() ? noReplyText : what + ": " + served);
    return R{std::move(pending.reply), {}};
}

// Like awaitReply, but an error reply is a failure too.
Result<BusMessage> callLogind(const Bus &bus, const char *path, const char *interface,
                              const char *member, std::initializer_list<const char *> stringArgs)
{
    using R = Result<BusMessage>;
    auto reply = awaitReply(bus, path, interface, member, stringArgs);
    if (!reply.ok())
        return reply;
    if (const sd_bus_error *error = sd_bus_message_get_error(reply.value.get()))
        return R::failure(errorReplyText(std::string(interface) + "." + member, error));
    return reply;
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
    // Hello goes out through sd-bus itself, with this timeout: the same
    // bound as for the calls of ours.
    const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(replyBound);
    if ((r = sd_bus_set_method_call_timeout(bus.get(), static_cast<uint64_t>(bound.count()))) < 0)
        return R::failure(errnoText("sd_bus_set_method_call_timeout", -r));
    // Descriptors passed to us could only fill the bus's queue for our
    // connection (another local user may send them to any unique name): a
    // full queue makes the bus refuse logind's replies. Without negotiating,
    // the bus refuses such messages to us instead.
    if ((r = sd_bus_negotiate_fds(bus.get(), false)) < 0)
        return R::failure(errnoText("sd_bus_negotiate_fds", -r));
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

std::string forEachSession(const Bus &bus, const std::function<void(const Session &)> &each)
{
    auto reply = callLogind(bus, managerPath, managerInterface, "ListSessions", {});
    if (!reply.ok())
        return reply.error;

    sd_bus_message *m = reply.value.get();
    if (enterContainer(m, SD_BUS_TYPE_ARRAY) < 0)
        return "ListSessions: reply is not an array";
    // One record, reused: its strings keep their capacity from one element
    // to the next.
    Session session;
    size_t index = 0;
    int r;
    while ((r = sd_bus_message_at_end(m, false)) == 0) {
        if (readSession(m, session) < 0)
            return "ListSessions: element " + std::to_string(index) +
                   " is not a session (s, u, s, s, o)";
        each(session);
        ++index;
    }
    if (r < 0)
        return errnoText("ListSessions", -r);
    return {};
}

std::string lockSession(const Bus &bus, const std::string &sessionID)
{
    auto reply = awaitReply(bus, managerPath, managerInterface, "LockSession", {sessionID.c_str()});
    if (!reply.ok())
        return reply.error;
    if (const sd_bus_error *error = sd_bus_message_get_error(reply.value.get()))
        return error->name;
    return {};
}

std::string serveUntil(const Bus &bus, std::chrono::steady_clock::time_point deadline)
{
    static constexpr bool never = false;
    std::string error = bus ? handleIncoming(bus, deadline, never) : "no bus connection";
    // Without a connection that answers, the rest of the span is slept out:
    // waiting on a broken one would return at once, again and again.
    if (!error.empty())
        std::this_thread::sleep_until(deadline);
    return error;
}

} // namespace platform
