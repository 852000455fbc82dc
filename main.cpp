// quendrel: finds the session that logind reports active on seat0, reports it
// with the user's key ID on standard output, and keeps that session locked.

#include "platform/bus.hpp"
#include "platform/journal.hpp"
#include "platform/local_time.hpp"
#include "platform/logind.hpp"
#include "platform/output.hpp"
#include "platform/service_manager.hpp"
#include "platform/user_database.hpp"
#include "platform/whole_file.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>

namespace
{

// Written by setUp before the lock loop starts, only read afterwards.
platform::Bus conn;
platform::Session sess;
std::string keyID;

enum Priority { alert = 1, critical = 2, informational = 6 };

void logMessage(Priority priority, std::string_view message)
{
    static const platform::JournalWriter journal;
    // There is nowhere else to report a lost entry.
    (void)journal.send(priority, message);
}

void logFailure(std::string_view sentence, const std::string &error)
{
    logMessage(critical, std::string(sentence) + ": " + error + "\n");
}

std::string recordForm(const platform::Session &session)
{
    return "{ID:" + session.ID + " UID:" + std::to_string(session.UID) + " User:" + session.User +
           " Seat:" + session.Seat + " Path:" + session.Path + "}";
}

// The service manager's status line: which session the lock loop locks.
std::string serviceStatus()
{
    // A chosen session always has an object path; the empty record has none.
    if (sess.Path.empty())
        return "No active session found on seat0; locking the empty session ID";
    return "Locking session " + sess.ID + " of " + sess.User + " on " + sess.Seat;
}

// What the status line adds after a lock request: when it went out and what
// came of it, so that the unit's status shows whether the locks work.
std::string requestOutcome(std::chrono::system_clock::time_point sent, const std::string &error)
{
    return "; last request " + platform::timeOfDay(sent) +
           (error.empty() ? ", answered" : ": " + error);
}

// The path of seat0's active session, or empty when logind does not say.
std::string seat0ActivePath()
{
    auto seat = platform::seatPath(conn, "seat0");
    if (!seat.ok())
        return {};
    auto active = platform::activeSessionPath(conn, seat.value);
    return active.ok() ? std::move(active.value) : std::string();
}

void setUp()
{
    logMessage(informational, "Opening new connection to logind.");
    auto bus = platform::openSystemBus();
    if (!bus.ok()) {
        logFailure("Unable to open login1 connection", bus.error);
        return;
    }
    conn = std::move(bus.value);

    logMessage(informational, "Getting current user.");
    auto home = platform::homeDirectory(::getuid());
    if (!home.ok()) {
        logFailure("Unable to determine current user", home.error);
        return;
    }

    logMessage(informational, "Getting current session from Active Sessions.");
    const std::string activePath = seat0ActivePath();
    // Every listed session is compared, so the last one with the path wins.
    // A list that fails part-way chooses none.
    platform::Session chosen;
    const std::string listError =
        platform::forEachSession(conn, [&activePath, &chosen](const platform::Session &session) {
            if (session.Path == activePath)
                chosen = session;
        });
    if (listError.empty())
        sess = std::move(chosen);

    auto key = platform::readWholeFile(home.value + "/.velthorn");
    if (!key.ok()) {
        logFailure("Unable to read ~/.velthorn config", key.error);
        return;
    }
    keyID = std::move(key.value);
}

// The schedule: the first request this long after the loop starts, each
// later one this long after the reply to the one before.
constexpr std::chrono::seconds firstLock{30};
constexpr std::chrono::seconds lockPeriod{330};
// A reply is waited for at most one lock period: longer, and a lost reply
// would hold up the next request as well; shorter, and a slow logind would
// be given up on while the schedule still had time for it.
static_assert(platform::replyBound == lockPeriod,
              "the reply bound and the lock period must change together");

// Locks the chosen session 30 seconds after it starts and 330 seconds after
// each reply. The spans are measured on the steady clock from the end of the
// step before, so a slow reply pushes the whole schedule back. While it
// waits, the loop handles whatever arrives on the connection, so that nothing
// piles up between requests, and no amount of traffic moves one.
[[noreturn]] void timeOutLoop()
{
    using std::chrono::steady_clock;
    auto deadline = steady_clock::now() + firstLock;
    for (;;) {
        (void)platform::serveUntil(conn, deadline);
        logMessage(informational, "Timeout reached waiting for unlock. Locking session!");
        // Without a connection there is nothing to send the request over; the
        // schedule goes on regardless. A failed request is not retried: the
        // next cycle asks again.
        const auto sent = std::chrono::system_clock::now();
        const std::string outcome =
            conn ? platform::lockSession(conn, sess.ID) : "no bus connection";
        // Sent in the wake-up that brought the reply: no wake-up of its own.
        // A long session record is cut rather than the outcome.
        (void)platform::notifyStatus(serviceStatus(), requestOutcome(sent, outcome));
        // The 300 seconds after the reply and the next cycle's 30 are one
        // wait.
        deadline = steady_clock::now() + lockPeriod;
    }
}

} // namespace

int main()
{
    // Nothing of ours may take the place of a closed standard descriptor.
    (void)platform::fillClosedStandardDescriptors();

    // Without a journal there is nowhere to say what happens: do not run.
    if (!platform::probeJournal().empty())
        return 0;

    // A report that cannot be written must not take the process with it.
    (void)std::signal(SIGPIPE, SIG_IGN);

    logMessage(alert, "Starting quendrel");
    setUp();

    // A thread of its own, so that the schedule starts now and runs on while
    // the report is written, however long standard output takes to take it.
    // From here on only the lock loop touches conn; sess and keyID are only read.
    std::thread lockLoop(timeOutLoop);

    const std::string record = recordForm(sess);
    (void)platform::writeAll(STDOUT_FILENO, {record, "\n", keyID, "\n"});

    // Ready only once the report is out, so that whoever waits for start-up
    // finds it complete.
    (void)platform::notifyReady(serviceStatus());

    lockLoop.join();
}
