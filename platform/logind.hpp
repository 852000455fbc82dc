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

// logind's requests, over a connection from openSystemBus. Each waits for
// its reply as awaitReply does: at most replyBound, serving the bus
// meanwhile; a request unanswered by then fails ("no reply within 330 s").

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

} // namespace platform
