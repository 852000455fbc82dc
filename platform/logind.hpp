#pragma once

#include "platform/result.hpp"
#include "platform/unique_handle.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform
{

// One login session as logind lists it, members in the order of the list.
struct Session {
    std::string ID;
    uint32_t UID = 0;
    std::string User;
    std::string Seat;
    std::string Path;
};

using Bus = UniqueHandle<sd_bus, sd_bus_flush_close_unref>;
using BusMessage = UniqueHandle<sd_bus_message, sd_bus_message_unref>;
using BusSlot = UniqueHandle<sd_bus_slot, sd_bus_slot_unref>;

inline constexpr const char *defaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

// A system bus connection of the caller's own, at DBUS_SYSTEM_BUS_ADDRESS when
// that is set and not empty, else at the default address. Returns only once
// authentication and Hello have succeeded. It accepts no passed descriptors.
//
// Every request below waits for its reply at most 330 seconds, serving the
// bus meanwhile; a request unanswered by then fails ("no reply within
// 330 s"), and its reply, should it come later, is dropped.
Result<Bus> openSystemBus();

// The object path of the named seat (Manager.GetSeat).
Result<std::string> seatPath(const Bus &bus, const std::string &seat);

// The object path of the seat's active session: the second member of the
// seat's ActiveSession structure.
Result<std::string> activeSessionPath(const Bus &bus, const std::string &seatPath);

// Calls each for every session that logind lists (Manager.ListSessions), in
// the order of the list, decoding one element at a time so that no copy of
// the list is built. An element that does not start with the members s, u,
// s, s, o fails the whole list: the error text is then not empty, and the
// caller must discard what each was given.
std::string forEachSession(const Bus &bus, const std::function<void(const Session &)> &each);

// Asks logind to lock the session (Manager.LockSession) and waits for the
// reply. Returns empty when logind answered; for an error reply, the error's
// name; for a call that got no reply at all, what went wrong.
std::string lockSession(const Bus &bus, const std::string &sessionID);

// Handles whatever arrives on the bus until the deadline on the steady clock,
// and returns then, however much keeps arriving. Anyone on a system bus may
// send to our unique name; what is not read piles up, in the bus daemon and
// in sd-bus, until calls fail. Signals are dropped, method calls get sd-bus's
// standard error replies. Without a connection, or once it has broken, it
// sleeps out the rest of the span instead. Returns an error text, empty when
// the span was spent serving the bus.
std::string serveUntil(const Bus &bus, std::chrono::steady_clock::time_point deadline);

} // namespace platform
