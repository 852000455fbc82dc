#pragma once

#include "platform/bus.hpp"
#include "platform/result.hpp"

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

// Decoders of logind's replies, each taking the reply message at its start
// (it may be an error reply), apart from the requests that are built on
// them, so that any message can be tried on them.

// GetSeat's reply: the seat's object path, or the failure.
Result<std::string> decodeSeatPath(sd_bus_message *reply);

// The reply to Properties.Get of a seat's ActiveSession: the object path that
// is the second member of the structure in the variant, or the failure.
Result<std::string> decodeActiveSessionPath(sd_bus_message *reply);

// ListSessions' reply: calls each for every element, in order, one element
// at a time, with one record reused. An element that does not start with the
// members s, u, s, s, o fails the whole list: the error text is then not
// empty, and the caller must discard what each was given.
std::string decodeSessions(sd_bus_message *reply, const std::function<void(const Session &)> &each);

// LockSession's reply: empty when logind answered, else the error's name.
std::string decodeLockOutcome(sd_bus_message *reply);

// logind's requests, over a connection from openSystemBus. Each waits for
// its reply as awaitReply does: at most replyBound, serving the bus
// meanwhile; a request unanswered by then fails ("no reply within 330 s").

// The object path of the named seat (Manager.GetSeat).
Result<std::string> seatPath(const Bus &bus, const std::string &seat);

// The object path of the seat's active session: the second member of the
// seat's ActiveSession structure.
Result<std::string> activeSessionPath(const Bus &bus, const std::string &seatPath);

// Calls each for every session that logind lists (Manager.ListSessions), as
// decodeSessions does, so that no copy of the list is built.
std::string forEachSession(const Bus &bus, const std::function<void(const Session &)> &each);

// Asks logind to lock the session (Manager.LockSession) and waits for the
// reply. Returns empty when logind answered; for an error reply, the error's
// name; for a call that got no reply at all, what went wrong.
std::string lockSession(const Bus &bus, const std::string &sessionID);

} // namespace platform
