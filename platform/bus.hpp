#pragma once

#include "platform/result.hpp"
#include "platform/unique_handle.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <initializer_list>
#include <string>

namespace platform
{

using Bus = UniqueHandle<sd_bus, sd_bus_flush_close_unref>;
using BusMessage = UniqueHandle<sd_bus_message, sd_bus_message_unref>;
using BusSlot = UniqueHandle<sd_bus_slot, sd_bus_slot_unref>;

inline constexpr const char *defaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

// No reply is waited for longer than this: one lock period. A peer may take
// its time (a polkit prompt, a busy machine), so a slow reply is waited for;
// but a reply can be lost for good (the bus refuses to queue it for a full
// queue, a bus activation that fails is never answered), and waiting on for
// it would stop the locks while the status says they go on.
inline constexpr std::chrono::seconds replyBound{330};

// A system bus connection of the caller's own, at DBUS_SYSTEM_BUS_ADDRESS when
// that is set and not empty, else at the default address. Returns only once
// authentication and Hello have succeeded, Hello too waiting at most
// replyBound. It accepts no passed descriptors.
Result<Bus> openSystemBus();

// Calls the method with the string arguments and handles everything that
// arrives until its reply is in or replyBound has passed. The value is the
// reply, which may be an error reply; the error text is set only when none
// came, within the bound ("no reply within 330 s") or at all. A reply that
// comes after the bound is dropped.
Result<BusMessage> awaitReply(const Bus &bus, const char *destination, const char *path,
                              const char *interface, const char *member,
                              std::initializer_list<const char *> stringArgs);

// Handles whatever arrives on the bus until the deadline on the steady clock,
// and returns then, however much keeps arriving. Anyone on a system bus may
// send to our unique name; what is not read piles up, in the bus daemon and
// in sd-bus, until calls fail. Signals are dropped, method calls get sd-bus's
// standard error replies. Without a connection, or once it has broken, it
// sleeps out the rest of the span instead. Returns an error text, empty when
// the span was spent serving the bus.
std::string serveUntil(const Bus &bus, std::chrono::steady_clock::time_point deadline);

} // namespace platform
