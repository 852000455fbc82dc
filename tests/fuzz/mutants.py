#!/usr/bin/python3
"""Plants faults that a programmer could make in each decoder and encoder,
one at a time, in a copy of this tree, and tells what catches each: the
corpus replayed by the g++ build's replay test, the same corpus replayed by
the fuzz build (clang, with its integer checks), the unit tests, and a
bounded fuzz run from the corpus (several seeds side by side; with
--from-scratch, from no corpus at all as well). Prints a Markdown table;
with --keep, keeps the input that the fuzzing caught each fault with, named
after the fault, to be made a regression input of the corpus.

    tests/fuzz/mutants.py [--seconds N] [--seeds K] [--from-scratch] [--keep DIR]
                          [--only TEXT]... [--target TARGET]... SCRATCH_DIR

It copies the tree (what git tracks or would track) into SCRATCH_DIR/src and
builds there, in SCRATCH_DIR/plain and SCRATCH_DIR/fuzz; this tree is only
read. It takes minutes, and runs in no suite.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass


@dataclass
class Mutant:
    name: str
    target: str
    path: str
    old: str
    new: str


SM = 'platform/service_manager.cpp'
JOURNAL = 'platform/journal.cpp'
WHOLE = 'platform/whole_file.cpp'
OUTPUT = 'platform/output.cpp'
LOGIND = 'platform/logind.cpp'

MUTANTS = [
    # The notification text.
    Mutant('cut inside a 4-byte character (backs over 2 bytes, not 3)', 'notification_text', SM,
           'back < 3 &&', 'back < 2 &&'),
    Mutant('cut inside a 3-byte character (backs over 1 byte)', 'notification_text', SM,
           'back < 3 &&', 'back < 1 &&'),
    Mutant('continuation byte test takes lead bytes too (c & 0x80)', 'notification_text', SM,
           'return (c & 0xc0) == 0x80;', 'return (c & 0x80) == 0x80;'),
    Mutant('continuation byte test misses 0xa0-0xbf (c & 0xe0)', 'notification_text', SM,
           'return (c & 0xc0) == 0x80;', 'return (c & 0xe0) == 0x80;'),
    Mutant('cut subject one byte shorter than the room', 'notification_text', SM,
           'notificationLimit - fixed - shownOutcome.size());',
           'notificationLimit - fixed - shownOutcome.size() - 1);'),
    Mutant('outcome too long by itself cut one byte short', 'notification_text', SM,
           'cutAt(shownOutcome, notificationLimit - fixed);',
           'cutAt(shownOutcome, notificationLimit - fixed - 1);'),
    Mutant('a text exactly at the limit is cut (< for <=)', 'notification_text', SM,
           'shownOutcome.size() <= notificationLimit)\n        return',
           'shownOutcome.size() < notificationLimit)\n        return'),
    Mutant('C0 control dropped, not replaced', 'notification_text', SM,
           "if (c < 0x20 || c == 0x7f) {\n            out += '?';",
           'if (c < 0x20 || c == 0x7f) {'),
    Mutant('C1 control dropped, not replaced', 'notification_text', SM,
           "            out += '?';\n            ++i;", '            ++i;'),
    Mutant('DEL kept', 'notification_text', SM,
           'if (c < 0x20 || c == 0x7f) {', 'if (c < 0x20) {'),
    Mutant('U+009F kept (< 0x9f for <= 0x9f)', 'notification_text', SM,
           '<= 0x9f) {', '< 0x9f) {'),
    Mutant('U+0080 kept (> 0x80 for >= 0x80)', 'notification_text', SM,
           '>= 0x80 &&', '> 0x80 &&'),
    Mutant('no marker after an outcome cut by itself', 'notification_text', SM,
           'return message + shownOutcome + std::string(cutMarker);',
           'return message + shownOutcome;'),
    # The journal entry.
    Mutant('length prefix one byte short (7 bytes)', 'journal_entry', JOURNAL,
           'byte < 8;', 'byte < 7;'),
    Mutant('length prefix big-endian', 'journal_entry', JOURNAL,
           '(length >> (8 * byte))', '(length >> (8 * (7 - byte)))'),
    Mutant('length prefix counts the final line feed', 'journal_entry', JOURNAL,
           'uint64_t length = message.size();', 'uint64_t length = message.size() + 1;'),
    Mutant('the length-prefixed form for a carriage return', 'journal_entry', JOURNAL,
           "message.find('\\n')", "message.find('\\r')"),
    Mutant('no line feed after the message', 'journal_entry', JOURNAL,
           "    entry += '\\n';\n    return entry;", '    return entry;'),
    Mutant('priority masked to 0-7', 'journal_entry', JOURNAL,
           'std::to_string(priority)', 'std::to_string(priority & 7)'),
    # Reading a file whole.
    Mutant('spare byte added to a hint of SIZE_MAX (wraps to 0)', 'whole_file', WHOLE,
           ': sizeHint == SIZE_MAX ? sizeHint\n', ': false ? sizeHint\n'),
    Mutant('each read lands at the buffer start', 'whole_file', WHOLE,
           'contents.data() + length,', 'contents.data(),'),
    Mutant('length set, not added to, by each read', 'whole_file', WHOLE,
           'length += static_cast<size_t>(got);', 'length = static_cast<size_t>(got);'),
    Mutant('buffer not cut to what was read', 'whole_file', WHOLE,
           '    contents.resize(length);\n    return R{', '    return R{'),
    Mutant('buffer grows by one byte, not doubling', 'whole_file', WHOLE,
           'std::max<std::size_t>(2 * contents.size(), 4096)', 'contents.size() + 1'),
    Mutant('buffer does not grow once full', 'whole_file', WHOLE,
           'std::max<std::size_t>(2 * contents.size(), 4096)',
           'std::max<std::size_t>(contents.size(), 4096)'),
    Mutant('EINTR from read is an error', 'whole_file', WHOLE,
           '            if (errno == EINTR)\n                continue;\n', ''),
    Mutant('read error text without errno\'s text', 'whole_file', WHOLE,
           'return R::failure(errnoText("read " + name, errno));',
           'return R::failure("read " + name + " failed");'),
    # Writing all of the pieces.
    Mutant('IOV_MAX + 1 vectors to one writev', 'write_all', OUTPUT,
           'vectors.size() - next, IOV_MAX)', 'vectors.size() - next, IOV_MAX + 1)'),
    Mutant('a partial write does not shorten the piece it ends in', 'write_all', OUTPUT,
           '            vectors[next].iov_len -= remaining;\n', ''),
    Mutant('a partial write does not move the piece\'s start', 'write_all', OUTPUT,
           'static_cast<char *>(vectors[next].iov_base) + remaining;',
           'static_cast<char *>(vectors[next].iov_base);'),
    Mutant('a write ending on a piece\'s end keeps the piece (> for >=)', 'write_all', OUTPUT,
           'remaining >= vectors[next].iov_len', 'remaining > vectors[next].iov_len'),
    Mutant('EAGAIN is an error', 'write_all', OUTPUT,
           'if (errno == EAGAIN || errno == EWOULDBLOCK) {', 'if (errno == EINTR) {'),
    Mutant('poll waits for POLLIN', 'write_all', OUTPUT,
           'pollfd ready{fd, POLLOUT, 0};', 'pollfd ready{fd, POLLIN, 0};'),
    Mutant('EINTR from writev is an error', 'write_all', OUTPUT,
           '            if (errno == EINTR)\n                continue;\n', ''),
    Mutant('write error text without errno\'s text', 'write_all', OUTPUT,
           'return errnoText("write", errno);', 'return "write failed";'),
    # logind's replies.
    Mutant('error text takes a message that is not there', 'logind_replies', LOGIND,
           '(error->message ? std::string(": ") + error->message : "")',
           'std::string(": ") + error->message'),
    Mutant('error text without the error\'s name', 'logind_replies', LOGIND,
           'return what + ": " + error->name +', 'return what +'),
    Mutant('error text without the message', 'logind_replies', LOGIND,
           '(error->message ? std::string(": ") + error->message : "")', '""'),
    Mutant('LockSession outcome is the message, not the name', 'logind_replies', LOGIND,
           'return error->name;\n    return {};',
           'return error->message ? error->message : "";\n    return {};'),
    Mutant('ListSessions reads an error reply as a body', 'logind_replies', LOGIND,
           '    if (const sd_bus_error *error = sd_bus_message_get_error(reply))\n'
           '        return errorReplyText("org.freedesktop.login1.Manager.ListSessions", error);\n',
           ''),
    Mutant('a session\'s members past the fifth not skipped', 'logind_replies', LOGIND,
           '    while ((r = sd_bus_message_at_end(m, false)) == 0) {\n'
           '        if ((r = sd_bus_message_skip(m, nullptr)) < 0)\n'
           '            return r;\n    }\n    if (r < 0)\n        return r;\n', ''),
    Mutant('ActiveSession takes the first member', 'logind_replies', LOGIND,
           ' || sd_bus_message_skip(reply, nullptr) < 0 ||', ' ||'),
]

FUZZ_OPTIONS = ['-timeout=10', '-rss_limit_mb=2048']

# The unit tests of what each target covers.
UNIT_TESTS = {
    'notification_text': 'Notification*',
    'journal_entry': 'Journal*',
    'whole_file': 'ReadWholeFile*:ReadToEnd*',
    'write_all': 'WriteAll*',
    'logind_replies': 'Logind*',
}


def run(command, timeout, **kwargs):
    """Runs a command to its end or the timeout: (caught, seconds, output)."""
    start = time.monotonic()
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=timeout, **kwargs)
        output = done.stdout.decode(errors='replace')
        if done.returncode < 0:
            output += '\n(killed by signal %d)' % -done.returncode
        failed = done.returncode != 0
    except subprocess.TimeoutExpired as expired:
        output = (expired.stdout or b'').decode(errors='replace') + '\n(timed out)'
        failed = True
    return failed, time.monotonic() - start, output


def why(output):
    """What a failure said about itself, in a few words."""
    for line in output.splitlines():
        for mark in ('property broken: ', 'runtime error: ', 'ERROR: AddressSanitizer: ',
                     'ERROR: libFuzzer: ', 'replay: no end', '(timed out)', '[  FAILED  ] ',
                     'what(): ', '(killed by signal'):
            if mark in line:
                return line[line.index(mark):][:90].strip()
    return output.strip().splitlines()[-1][:90] if output.strip() else 'failed'


def build(directory, targets):
    failed, _, output = run(['cmake', '--build', directory, '-j', str(os.cpu_count()),
                             '--target'] + targets, 900)
    if failed:
        sys.exit('mutants: the build failed:\n' + output[-3000:])


def fuzz(binary, corpus, dictionary, seconds, seeds):
    """Fuzzes with several seeds side by side: for each, the seconds to its
    failure, what it said and the input, or None."""
    with tempfile.TemporaryDirectory() as scratch:
        running = {}
        for seed in range(1, seeds + 1):
            work = os.path.join(scratch, str(seed))
            os.mkdir(work)
            command = [binary] + FUZZ_OPTIONS + [
                '-seed=%d' % seed, '-max_total_time=%d' % seconds,
                '-artifact_prefix=%s/' % work, work]
            if corpus:
                command.append(corpus)
            if dictionary:
                command.append('-dict=' + dictionary)
            log = open(os.path.join(scratch, '%d.log' % seed), 'w+')
            running[seed] = (time.monotonic(), log, subprocess.Popen(
                command, stdout=subprocess.DEVNULL, stderr=log))
        results = {}
        deadline = time.monotonic() + seconds + 60
        while running:
            for seed, (start, log, process) in list(running.items()):
                if process.poll() is None and time.monotonic() < deadline:
                    continue
                if process.returncode is None:
                    process.kill()
                    process.wait()
                took = time.monotonic() - start
                log.seek(0)
                text = log.read()
                log.close()
                results[seed] = None
                if process.returncode != 0:
                    work = os.path.join(scratch, str(seed))
                    found = [os.path.join(work, name) for name in os.listdir(work)
                             if name.startswith(('crash-', 'timeout-', 'oom-', 'leak-'))]
                    data = None
                    if found:
                        with open(found[0], 'rb') as f:
                            data = f.read()
                    results[seed] = (took, why(text), data)
                del running[seed]
            time.sleep(0.02)
    return [results[seed] for seed in sorted(results)]


def describe(results):
    caught = sorted((r for r in results if r), key=lambda r: r[0])
    if not caught:
        return 'not caught'
    times = ', '.join('%.1f s' % r[0] for r in caught)
    return '%d of %d seeds: %s: %s' % (len(caught), len(results), times, caught[0][1])


def keep(directory, mutant, results):
    """Keeps the input of the first failure, named after the fault."""
    caught = sorted((r for r in results if r and r[2]), key=lambda r: r[0])
    if not directory or not caught:
        return
    name = ''.join(c if c.isalnum() else '-' for c in mutant.name.split(' (')[0].lower())
    name = '-'.join(filter(None, name.split('-')))
    os.makedirs(os.path.join(directory, mutant.target), exist_ok=True)
    with open(os.path.join(directory, mutant.target, name), 'wb') as f:
        f.write(caught[0][2])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--seconds', type=int, default=60)
    parser.add_argument('--seeds', type=int, default=3)
    parser.add_argument('--from-scratch', action='store_true')
    parser.add_argument('--only', action='append', default=[],
                        help='the faults whose names hold this text')
    parser.add_argument('--target', action='append', default=[],
                        help="this target's faults")
    parser.add_argument('--keep', metavar='DIR',
                        help='keep the input that caught each fault in DIR/TARGET/FAULT')
    parser.add_argument('scratch')
    args = parser.parse_args()

    tree = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    scratch = os.path.abspath(args.scratch)
    src = os.path.join(scratch, 'src')
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    listed = subprocess.run(['git', 'ls-files', '-z', '--cached', '--others', '--exclude-standard'],
                            cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if listed.returncode == 0:
        files = [name.decode() for name in listed.stdout.split(b'\0') if name]
    else:
        # Not a work tree of git's (a copy): all of it but its builds.
        files = []
        for top, dirs, names in os.walk(tree):
            dirs[:] = [d for d in dirs if top != tree or d not in ('build', '.git')]
            files += [os.path.relpath(os.path.join(top, name), tree) for name in names]
    for name in files:
        if os.path.isfile(os.path.join(tree, name)):
            os.makedirs(os.path.dirname(os.path.join(src, name)), exist_ok=True)
            shutil.copy2(os.path.join(tree, name), os.path.join(src, name))

    plain = os.path.join(scratch, 'plain')
    fuzzed = os.path.join(scratch, 'fuzz')
    for directory, options in ((plain, ['-DQUENDREL_INTEGRATION_TESTS=OFF']),
                               (fuzzed, ['-DCMAKE_CXX_COMPILER=clang++', '-DQUENDREL_FUZZ=ON',
                                         '-DQUENDREL_TESTS=OFF'])):
        failed, _, output = run(['cmake', '-S', src, '-B', directory] + options, 300)
        if failed:
            sys.exit('mutants: cmake failed:\n' + output[-3000:])

    chosen = [m for m in MUTANTS if (not args.only or any(o in m.name for o in args.only))
              and (not args.target or m.target in args.target)]
    print('| fault | target | g++ replay | fuzz-build replay | unit tests | fuzz from the corpus'
          + (' | fuzz from nothing' if args.from_scratch else '') + ' |')
    print('|---|---|---|---|---|---' + ('|---' if args.from_scratch else '') + '|')
    for mutant in chosen:
        path = os.path.join(src, mutant.path)
        with open(path) as f:
            original = f.read()
        if original.count(mutant.old) != 1:
            sys.exit('mutants: "%s" is not in %s exactly once' % (mutant.old, mutant.path))
        try:
            with open(path, 'w') as f:
                f.write(original.replace(mutant.old, mutant.new))
            build(plain, ['replay_' + mutant.target, 'platform_tests'])
            build(fuzzed, ['fuzz_' + mutant.target])
            corpus = os.path.join(src, 'tests/fuzz/corpus', mutant.target)
            dictionary = os.path.join(src, 'tests/fuzz', mutant.target + '.dict')
            dictionary = dictionary if os.path.exists(dictionary) else None
            binary = os.path.join(fuzzed, 'tests/fuzz/fuzz_' + mutant.target)
            cells = []
            caught_by_replay = False
            for command in ([os.path.join(plain, 'tests/fuzz/replay_' + mutant.target), corpus],
                            [binary] + FUZZ_OPTIONS + ['-runs=0', corpus]):
                failed, took, output = run(command, 300, cwd=scratch)
                caught_by_replay |= failed
                inputs = [line[len('Running: '):] for line in output.splitlines()
                          if line.startswith('Running: ')]
                by = ' (%s)' % os.path.basename(inputs[-1]) if inputs else ''
                cells.append('caught in %.2f s%s: %s' % (took, by, why(output))
                             if failed else 'passes')
            failed, took, output = run([os.path.join(plain, 'tests/platform_tests'),
                                        '--gtest_filter=' + UNIT_TESTS[mutant.target]], 300,
                                       cwd=scratch)
            cells.append('caught: %s' % why(output) if failed else 'passes')
            if caught_by_replay:
                cells.append('(replay catches it)')
            else:
                results = fuzz(binary, corpus, dictionary, args.seconds, args.seeds)
                keep(args.keep, mutant, results)
                cells.append(describe(results))
            if args.from_scratch:
                cells.append(describe(fuzz(binary, None, dictionary, args.seconds, args.seeds)))
            print('| %s | %s | %s |' % (mutant.name, mutant.target,
                                        ' | '.join(c.replace('|', '/') for c in cells)),
                  flush=True)
        finally:
            with open(path, 'w') as f:
                f.write(original)
    targets = {m.target for m in chosen}
    build(plain, ['replay_' + t for t in targets])
    build(fuzzed, ['fuzz_' + t for t in targets])


if __name__ == '__main__':
    main()
