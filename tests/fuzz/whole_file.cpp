// Reading a descriptor to its end: whatever the size hint says and however
// the bytes arrive (a pipe, written in chunks by another thread, so that
// reads come back short), what is read is exactly what was written.

#include "platform/whole_file.hpp"
#include "platform/unique_fd.hpp"

#include "property.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    using fuzzing::check;
    if (size < 2)
        return 0;
    // Byte 0: the size hint, as a size the file might claim; byte 1: the
    // chunk size of the writes; the rest, repeated so that short inputs
    // reach past a pipe's capacity too, is the file.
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
    std::thread writing([&writer, &contents, chunk] {
        std::string_view rest = contents;
        while (!rest.empty()) {
            const ssize_t written =
                ::write(writer.get(), rest.data(), std::min(chunk, rest.size()));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                break;
            rest.remove_prefix(static_cast<std::size_t>(written));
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
    return 0;
}
