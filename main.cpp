// quendrel: finds the session that logind reports active on seat0, reports it
// with the user's key ID on standard output, and keeps that session locked.

#include "platform/journal.hpp"
#include "platform/logind.hpp"
#include "platform/output.hpp"
#include "platform/user_database.hpp"
#include "platform/whole_file.hpp"

#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

namespace
{

// Written by setUp before anything else runs, only read afterwards.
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

// The active session's path, or empty when logind does not say.
std::string activeSessionPath()
{
    auto seat = platform::seatPath(conn, "seat0");
    if (!seat.ok())
        return {};
    return platform::activeSessionPath(conn, seat.value).value;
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
    const std::string activePath = activeSessionPath();
    // Every listed session is compared, so the last one with the path wins.
    for (const platform::Session &session : platform::listSessions(conn).value)
        if (session.Path == activePath)
            sess = session;

    auto key = platform::readWholeFile(home.value + "/.velthorn");
    if (!key.ok()) {
        logFailure("Unable to read ~/.velthorn config", key.error);
        return;
    }
    keyID = std::move(key.value);
}

} // namespace

int main()
{
    // Without a journal there is nowhere to say what happens: do not run.
    if (!platform::probeJournal().empty())
        return 0;

    // A report that cannot be written must not take the process with it.
    std::signal(SIGPIPE, SIG_IGN);

    logMessage(alert, "Starting quendrel");
    setUp();

    const std::string record = recordForm(sess);
    (void)platform::writeAll(STDOUT_FILENO, {record, "\n", keyID, "\n"});

    for (;;)
        ::pause();
}
