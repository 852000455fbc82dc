#include "platform/bus.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>

namespace platform
{

namespace
{

// The bound is our own deadline, read between messages as the lock loop's
// waits are; sd-bus's own timeout is left off for our calls so that only one
// clock decides.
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

std::string noReplyText()
{
    return "no reply within " + std::to_string(replyBound.count()) + " s";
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
    // name waits until authentication and Hello have both completed. A
    // signal that interrupts that wait costs nothing but the wait: asked
    // again, sd-bus goes on where it was, with the same deadlines.
    const char *uniqueName = nullptr;
    do
        r = sd_bus_get_unique_name(bus.get(), &uniqueName);
    while (r == -EINTR);
    if (r < 0)
        return R::failure(errnoText("authenticate to " + address, -r));

    return R{std::move(bus), {}};
}

// Everything that arrives meanwhile is handled, so that traffic from others
// neither piles up behind the reply nor fills sd-bus's queues while we wait.
// If the connection breaks meanwhile, sd-bus answers the call with an error
// reply of its own. A call given up is cancelled with its slot: a reply that
// comes later finds no callback and is dropped.
Result<BusMessage> awaitReply(const Bus &bus, const char *destination, const char *path,
                              const char *interface, const char *member,
                              std::initializer_list<const char *> stringArgs)
{
    using R = Result<BusMessage>;
    const std::string what = std::string(interface) + "." + member;

    sd_bus_message *rawCall = nullptr;
    int r =
        sd_bus_message_new_method_call(bus.get(), &rawCall, destination, path, interface, member);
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
        return R::failure(served.empty() ? noReplyText() : what + ": " + served);
    return R{std::move(pending.reply), {}};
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
