// Reading a descriptor to its end: whatever the size hint says and however
// the bytes arrive (a pipe, written in chunks by another thread, so that
// reads come back short, and interrupted by a signal or not), what is read is exactly what was
// written; a file read by its path (its size the hint) is its bytes; a descriptor that cannot be
// read is an error text naming it and ending in errno's text.

#include "platform/whole_file.hpp"
#include "platform/unique_fd.hpp"

#include "interruption.hpp"
#include "property.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    using fuzzing::check;
    if (size < 2)
        return 0;
    // Byte 0: the size hint, as a size the file might claim, and in its top
    // bit whether each write interrupts the reader; byte 1: the
    // chunk size of the writes (0xff: read the pipe's writing end instead);
    // the rest, repeated so that short inputs reach past a pipe's capacity
    // too, is the file.
    if (data[1] == 0xff) {
        int ends[2];
        check(::pipe2(ends, O_CLOEXEC) == 0, "a pipe can be made");
        const platform::UniqueFd reader(ends[0]);
        const platform::UniqueFd writer(ends[1]);
        const auto failed = platform::readToEnd(writer, "fuzz", 0);
        check(!failed.ok() && failed.error.find("fuzz") != std::string::npos &&
                  failed.error.ends_with(std::string(": ") + std::strerror(EBADF)),
              "a descriptor that cannot be read: its name, then errno's text");
        return 0;
    }
    const std::size_t repeat = (data[1] >> 4) * 64u + 1u;
    std::string contents;
    for (std::size_t n = 0; n < repeat && contents.size() < (1u << 18); ++n)
        contents.append(reinterpret_cast<const char *>(data + 2), size - 2);
    const std::size_t chunk = (data[1] & 0x0fu) * 509u + 1u;
    const std::size_t length = contents.size();
    const std::size_t hints[] = {
        0, length, length / 2, length * 2 + 1, length + 1,   length ? length - 1 : 0,
        1, 4096,   4097,       SIZE_MAX,       SIZE_MAX - 1, 1u << 16};
    const std::size_t hint = hints[data[0] % (sizeof(hints) / sizeof(hints[0]))];

    // A reader that gives up early (a hint too large) leaves the writer
    // with EPIPE, as quendrel itself would have it.
    static const bool pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    check(pipeSignalIgnored, "SIGPIPE can be ignored");
    int ends[2];
    check(::pipe2(ends, O_CLOEXEC) == 0, "a pipe can be made");
    platform::UniqueFd reader(ends[0]);
    platform::UniqueFd writer(ends[1]);
    const bool interrupted = data[0] & 0x80u;
    const int interrupt = fuzzing::interruption();
    const pthread_t reading = ::pthread_self();
    std::thread writing([&writer, &contents, chunk, interrupted, interrupt, reading] {
        std::string_view rest = contents;
        int kills = 0;
        while (!rest.empty()) {
            const ssize_t written =
                ::write(writer.get(), rest.data(), std::min(chunk, rest.size()));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(written));
            // A few interruptions are as good as many, and cost less.
            if (interrupted && ++kills <= 16)
                ::pthread_kill(reading, interrupt);
        }
        writer.reset();
    });

    bool tooLarge = false;
    platform::Result<std::string> read{};
    try {
        read = platform::readToEnd(reader, "fuzz", hint);
    } catch (const std::length_error &) {
        tooLarge = true;
    }
    // The writer must not wait for a reader that has gone.
    reader.reset();
    writing.join();

    if (tooLarge) {
        check(hint > std::string().max_size() - 1, "only a hint past what a string holds throws");
        return 0;
    }
    check(read.ok(), "a pipe reads to its end without error");
    check(read.value == contents, "what is read is what was written");

    // The same bytes as a file, read by its path, sized from what the file
    // says its size is; no more of them than a key might be, which is
    // enough for the file's size to be past a page and past the first
    // buffer of a file that says nothing.
    const std::string_view key = std::string_view(contents).substr(0, 3 * 4096 + 1);
    platform::UniqueFd file(::memfd_create("whole_file", MFD_CLOEXEC));
    check(file.isValid(), "a file in memory can be made");
    for (std::string_view rest = key; !rest.empty();) {
        const ssize_t written = ::write(file.get(), rest.data(), rest.size());
        check(written > 0, "the file in memory takes its contents");
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    const auto whole = platform::readWholeFile("/proc/self/fd/" + std::to_string(file.get()));
    check(whole.ok() && whole.value == key, "a file read by its path is its bytes");
    return 0;
}
