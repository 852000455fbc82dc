// writeAll against a pipe: whatever the pipe's capacity and the pieces'
// sizes, more pieces than one writev takes (IOV_MAX) or fewer, blocking or
// not (EAGAIN, then poll), with the writes interrupted by a signal or not (so
// that they come back short, or with EINTR), the bytes out are the pieces
// joined, in order. A reader that goes early leaves the writer with an error
// that ends in errno's text, or with everything written that the pipe holds.

#include "platform/output.hpp"
#include "platform/unique_fd.hpp"

#include "interruption.hpp"
#include "property.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace
{

// A reader that goes leaves the writer with EPIPE, not a signal.
bool pipeSignalIgnored()
{
    static const bool ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    return ignored;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    using fuzzing::check;
    if (size < 4)
        return 0;
    // Byte 0: bit 0 non-blocking, bit 1 interrupted, bit 2 the reader goes
    // early, bits 3-4 the pipe's capacity, bits 5-7 the size of one large
    // piece among the others. Byte 1: the reader's chunk size, and where the
    // large piece goes. Byte 2: how many pieces. The rest is the body: piece
    // i is a slice of it whose length (0 to 7) is one of its bytes.
    const uint8_t options = data[0];
    const bool nonBlocking = options & 1u;
    const bool interrupted = options & 2u;
    const bool readerLeaves = options & 4u;
    static constexpr int capacities[] = {0, 4096, 8192, 65536};
    const int capacity = capacities[(options >> 3) & 3u];
    const std::size_t large = (options >> 5) * 20000u;
    static constexpr std::size_t chunks[] = {1, 3, 512, 4095, 4096, 4097, 65536, 1u << 17};
    const std::size_t count = data[2] * 12u + 1u;
    const std::string_view body(reinterpret_cast<const char *>(data + 3), size - 3);

    std::string largePiece(body);
    while (largePiece.size() < large)
        largePiece += largePiece;
    largePiece.resize(large);
    const std::size_t largeAt = (data[1] >> 3) * count / 32;
    std::vector<std::string_view> pieces;
    std::string joined;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == largeAt && large > 0) {
            pieces.emplace_back(largePiece);
            joined += largePiece;
        }
        const std::size_t length = static_cast<unsigned char>(body[i % body.size()]) % 8u;
        pieces.push_back(body.substr((i * 13) % body.size(), length));
        joined += pieces.back();
    }
    // Not so small a chunk that the reader takes more than a few hundred
    // reads: each input must take a millisecond or two.
    const std::size_t chunk = std::max(chunks[data[1] % 8u], joined.size() / 512 + 1);

    check(pipeSignalIgnored(), "SIGPIPE can be ignored");
    const int interrupt = fuzzing::interruption();
    int ends[2];
    check(::pipe2(ends, O_CLOEXEC) == 0, "a pipe can be made");
    platform::UniqueFd reader(ends[0]);
    platform::UniqueFd writer(ends[1]);
    check(!nonBlocking || ::fcntl(writer.get(), F_SETFL, O_NONBLOCK) == 0,
          "the pipe's writing end can be made non-blocking");
    check(capacity == 0 || ::fcntl(writer.get(), F_SETPIPE_SZ, capacity) >= 0,
          "the pipe takes the capacity");
    const int held = ::fcntl(writer.get(), F_GETPIPE_SZ);
    check(held > 0, "the pipe tells its capacity");

    // The reader stops once it has more than the pieces hold, so that a
    // writer that repeats itself meets a closed pipe instead of writing on.
    const std::size_t leaveAfter = readerLeaves ? joined.size() / 2 : joined.size() + 1;
    const pthread_t writing = ::pthread_self();
    std::atomic<bool> stillWriting{true};
    std::string received;
    std::thread reading([&] {
        std::string buffer(chunk, '\0');
        while (received.size() < leaveAfter) {
            const ssize_t got = ::read(reader.get(), buffer.data(), chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            received.append(buffer.data(), static_cast<std::size_t>(got));
            if (interrupted && stillWriting)
                ::pthread_kill(writing, interrupt);
        }
        reader.reset();
    });
    const std::string error = platform::writeAll(writer.get(), pieces);
    stillWriting = false;
    writer.reset();
    reading.join();

    if (!readerLeaves) {
        check(error.empty(), "everything is written while the reader reads");
        check(received == joined, "the bytes out are the pieces joined");
        return 0;
    }
    check(joined.compare(0, received.size(), received) == 0,
          "what the reader took before it went is where the pieces begin");
    if (error.empty()) {
        check(joined.size() - received.size() <= static_cast<std::size_t>(held),
              "a writer done when its reader went had the rest taken by the pipe");
    } else {
        const std::string named = std::string(": ") + std::strerror(EPIPE);
        check(error.size() > named.size() && error.ends_with(named),
              "a reader that has gone is an error text that ends in errno's text");
    }
    return 0;
}
