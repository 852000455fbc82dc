"""The faults that tests.mutants puts into quendrel, one at a time: each an
edit (path, text, replacement) or several, and the tests that must catch it:
('unit', GoogleTest filter) or ('e2e', pytest arguments). A mutant that no
test can catch says why in survives."""

import dataclasses


@dataclasses.dataclass
class Mutant:
    name: str
    edits: list  # [(path, text, replacement)]: text occurs exactly once in path
    tests: list  # [('unit', filter) or ('e2e', [pytest arguments])]
    survives: str = ''  # why no test catches it, for one that none can


def surviving(mutant, reason):
    mutant.survives = reason
    return mutant


def mutant(name, path, text, replacement, *tests):
    return Mutant(name, [(path, text, replacement)], list(tests))


def unit(pattern):
    return ('unit', pattern)


def e2e(path, expression=None):
    return ('e2e', [f'tests/e2e/{path}'] + (['-k', expression] if expression else []))


MAIN = 'main.cpp'
LOCK_ENTRY = 'logMessage(informational, "Timeout reached waiting for unlock. Locking session!");'
REQUEST = '''        const auto sent = std::chrono::system_clock::now();
        const std::string outcome =
            conn ? platform::lockSession(conn, sess.ID) : "no bus connection";
'''
REPORT = '''    const std::string record = recordForm(sess);
    (void)platform::writeAll(STDOUT_FILENO, {record, "\\n", keyID, "\\n"});
'''
# The lock loop at a thousandfold: cycles and their processor time.
FAST_CYCLES = e2e('test_faults.py', 'key file empty')

MUTANTS = [
    # The schedule
    mutant('report written before the lock loop starts', MAIN,
           '    std::thread lockLoop(timeOutLoop);\n\n' + REPORT,
           REPORT + '    std::thread lockLoop(timeOutLoop);\n',
           e2e('test_lock_loop.py', 'on_schedule')),
    mutant('first lock after 40 s', MAIN, 'firstLock{30}', 'firstLock{40}',
           e2e('test_lock_loop.py', 'on_schedule')),
    surviving(mutant('first lock after 31 s', MAIN, 'firstLock{30}', 'firstLock{31}',
                     e2e('test_lock_loop.py', 'on_schedule or thirty')),
              'one second of the sped-up clock is 10 ms: below what a loaded machine '
              'keeps to; on the real clock it would take 30 s a run'),
    Mutant('each lock 300 s after the reply',
           [(MAIN, 'lockPeriod{330}', 'lockPeriod{300}'),
            ('platform/bus.hpp', 'replyBound{330}', 'replyBound{300}')],
           [e2e('test_lock_loop.py', 'on_schedule')]),
    mutant('next lock timed from the last deadline, not the reply', MAIN,
           'deadline = steady_clock::now() + lockPeriod;', 'deadline += lockPeriod;',
           e2e('test_lock_loop.py', 'slow_reply or on_schedule')),
    Mutant('next lock timed from the request, not the reply',
           [(MAIN, REQUEST, '        deadline = steady_clock::now() + lockPeriod;\n' + REQUEST),
            (MAIN, '        // wait.\n        deadline = steady_clock::now() + lockPeriod;\n',
             '        // wait.\n')],
           [e2e('test_lock_loop.py', 'slow_reply')]),
    Mutant('lock entry logged after the request',
           [(MAIN, '        ' + LOCK_ENTRY + '\n', ''),
            (MAIN, REQUEST, REQUEST + '        ' + LOCK_ENTRY + '\n')],
           [e2e('test_lock_loop.py', 'on_schedule or slow_reply')]),
    mutant('lock entry at priority critical', MAIN, LOCK_ENTRY,
           LOCK_ENTRY.replace('informational', 'critical'), FAST_CYCLES),
    mutant('bus wait in milliseconds for microseconds', 'platform/bus.cpp',
           'std::chrono::ceil<std::chrono::microseconds>(deadline - now)',
           'std::chrono::ceil<std::chrono::milliseconds>(deadline - now)', FAST_CYCLES),
    # The status line
    mutant('status line time in UTC', 'platform/local_time.cpp', 'localtime_r', 'gmtime_r',
           unit('TimeOfDay*'), e2e('test_service.py', 'status_line')),
    mutant('status line time taken after the reply', MAIN, REQUEST,
           REQUEST.replace('        const auto sent = std::chrono::system_clock::now();\n', '')
           + '        const auto sent = std::chrono::system_clock::now();\n',
           e2e('test_service.py', 'status_line')),
    mutant('status cut inside a four-byte character', 'platform/service_manager.cpp',
           'back < 3', 'back < 2', unit('Notification*')),
    mutant('status cut a byte short', 'platform/service_manager.cpp',
           'cutAt(shownSubject, notificationLimit - fixed - shownOutcome.size());',
           'cutAt(shownSubject, notificationLimit - fixed - shownOutcome.size() - 1);',
           unit('Notification*')),
    mutant('U+009F kept in the status', 'platform/service_manager.cpp',
           'static_cast<unsigned char>(text[i + 1]) <= 0x9f',
           'static_cast<unsigned char>(text[i + 1]) < 0x9f', unit('Notification*')),
    Mutant('ready before the report is out',
           [(MAIN, REPORT, '    (void)platform::notifyReady(serviceStatus());\n' + REPORT),
            (MAIN, '    (void)platform::notifyReady(serviceStatus());\n\n    lockLoop.join();',
             '    lockLoop.join();')],
           [e2e('test_service.py', 'ready_only')]),
    mutant('refused lock shown by its message, not its name', 'platform/logind.cpp',
           '        return error->name;\n',
           '        return error->message ? error->message : error->name;\n',
           unit('LogindDecoders*'), e2e('test_service.py', 'status_line')),
    # Set-up's steps and their entries
    mutant('no entry for the user lookup', MAIN,
           '    logMessage(informational, "Getting current user.");\n', '',
           e2e('test_setup.py', 'reports_active')),
    mutant('connection step logged once connected', MAIN,
           '''    logMessage(informational, "Opening new connection to logind.");
    auto bus = platform::openSystemBus();
''', '''    auto bus = platform::openSystemBus();
    logMessage(informational, "Opening new connection to logind.");
''', e2e('test_setup.py', 'each_step')),
    mutant('session step logged after the lookups', MAIN,
           '''    logMessage(informational, "Getting current session from Active Sessions.");
    const std::string activePath = seat0ActivePath();
''', '''    const std::string activePath = seat0ActivePath();
    logMessage(informational, "Getting current session from Active Sessions.");
''', e2e('test_setup.py', 'each_step')),
    mutant('set-up entries at priority notice', MAIN,
           'enum Priority { alert = 1, critical = 2, informational = 6 };',
           'enum Priority { alert = 1, critical = 2, informational = 5 };',
           e2e('test_setup.py', 'reports_active')),
    mutant('failure at priority alert', MAIN,
           'logMessage(critical, std::string(sentence)', 'logMessage(alert, std::string(sentence)',
           e2e('test_setup.py', 'unreadable')),
    mutant('failure without its line feed', MAIN,
           'std::string(sentence) + ": " + error + "\\n"', 'std::string(sentence) + ": " + error',
           e2e('test_setup.py', 'unreadable')),
    mutant('failure without the error text', MAIN,
           'std::string(sentence) + ": " + error + "\\n"',
           'std::string(sentence) + ": " + error.substr(0, 0) + "\\n"',
           e2e('test_setup.py', 'unreadable')),
    mutant('key failure without the path', 'platform/whole_file.cpp',
           'return R::failure(errnoText("open " + path, errno));',
           'return R::failure(errnoText("open", errno));',
           e2e('test_setup.py', 'unreadable')),
    mutant('connection failure without the address', 'platform/bus.cpp',
           'errnoText("connect to " + address, -r)', 'errnoText("connect", -r)',
           unit('OpenSystemBus*'), e2e('test_setup.py', 'unopened')),
    mutant('user failure without the uid', 'platform/user_database.cpp',
           'const std::string what = "look up uid " + std::to_string(uid);',
           'const std::string what = "look up uid";', e2e('test_setup.py', 'unknown_uid')),
    mutant('refusal without the error name', 'platform/logind.cpp',
           'return what + ": " + error->name + (error->message',
           'return what + (error->message', unit('LogindDecoders*')),
    mutant('send failure without its cause', 'platform/journal.cpp',
           'return errnoText("send to " + socketPath_, errno);',
           'return "send to " + socketPath_;', unit('JournalSocket*')),
    mutant('probe failure without the path', 'platform/journal.cpp',
           'return errnoText("connect " + socketPath, errno);',
           'return errnoText("connect", errno);', unit('JournalSocket*')),
    mutant('write failure without its cause', 'platform/output.cpp',
           'return errnoText("write", errno);', 'return "write failed";', unit('WriteAll*')),
    mutant('sd_notify failure without its cause', 'platform/service_manager.cpp',
           'return errnoText("sd_notify", -r);', 'return "sd_notify failed";',
           unit('NotificationWithoutManager*')),
    # The user database and the key
    mutant('no larger buffer on ERANGE', 'platform/user_database.cpp',
           'if (error == ERANGE && buffer.size() < bufferLimit)',
           'if (error == ERANGE && buffer.size() > bufferLimit)',
           e2e('test_setup.py', 'user_database_home')),
    mutant('user looked up by the effective uid', MAIN, 'homeDirectory(::getuid())',
           'homeDirectory(::geteuid())', e2e('test_setup.py', 'account_is_the_real')),
    mutant('key file opened blocking', 'platform/whole_file.cpp',
           'O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK', 'O_RDONLY | O_CLOEXEC | O_NOCTTY',
           e2e('test_faults.py', 'FIFO')),
    mutant('first session with the path wins', MAIN, 'if (session.Path == activePath)',
           'if (session.Path == activePath && chosen.Path.empty())',
           e2e('test_setup.py', 'chosen_session')),
    surviving(mutant('a list that fails midway still chooses', MAIN,
                     'if (listError.empty())\n        sess', 'if (true)\n        sess',
                     e2e('test_setup.py', 'chosen_session')),
              'a D-Bus array has one element type: an element that is not a session '
              'makes every one fail, so no list fails after a match'),
    # The report
    mutant('record fields User and Seat swapped', MAIN,
           '" User:" + session.User +\n           " Seat:" + session.Seat',
           '" User:" + session.Seat +\n           " Seat:" + session.User',
           e2e('test_setup.py', 'reports_active')),
    mutant('report without the line feed after the key', MAIN,
           '{record, "\\n", keyID, "\\n"}', '{record, "\\n", keyID}',
           e2e('test_setup.py', 'reports_active')),
    mutant('SIGPIPE not ignored', MAIN, '    (void)std::signal(SIGPIPE, SIG_IGN);\n', '',
           e2e('test_setup.py', 'failed_report')),
    # The journal writer
    mutant('journal send that blocks', 'platform/journal.cpp', 'MSG_NOSIGNAL | MSG_DONTWAIT',
           'MSG_NOSIGNAL', unit('JournalSocket*')),
    mutant('message with a line feed in the plain form', 'platform/journal.cpp',
           "message.find('\\n') == std::string_view::npos", 'true',
           unit('JournalEntry*'), e2e('test_setup.py', 'unreadable')),
    mutant('entry length most significant byte first', 'platform/journal.cpp',
           '(length >> (8 * byte))', '(length >> (8 * (7 - byte)))', unit('JournalEntry*')),
]
