/*
 * Hands a list of text pieces to writev until the kernel has taken every byte, and separately
 * fills gaps among the standard descriptors.
 */
#include "platform/output.hpp"

#include "platform/result.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform
{

std::string writeAll(int fd, const std::vector<std::string_view> &pieces)
{
    // Points into the callers' bytes without copying them. Empty pieces are left out, so input
    // without a byte makes no system call.
    std::vector<iovec> vectors;
    for (std::string_view piece : pieces)
        if (!piece.empty())
            vectors.push_back({const_cast<char *>(piece.data()), piece.size()});

    size_t next = 0;
    while (next < vectors.size()) {
        // writev refuses more than IOV_MAX entries; later rounds take the rest.
        int count = static_cast<int>(std::min<size_t>(vectors.size() - next, IOV_MAX));
        ssize_t written = ::writev(fd, &vectors[next], count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd ready{fd, POLLOUT, 0};
                // Waits without a time limit; an interrupted wait just leads to another writev.
                if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
                    return errnoText("poll", errno);
                continue;
            }
            return errnoText("write", errno);
        }
        auto remaining = static_cast<size_t>(written);
        // Pieces of 5 and 3 bytes with 6 written: the first is passed, then the second starts 1
        // byte in with 2 left.
        while (next < vectors.size() && remaining >= vectors[next].iov_len)
            remaining -= vectors[next++].iov_len;
        if (remaining > 0) {
            vectors[next].iov_base = static_cast<char *>(vectors[next].iov_base) + remaining;
            vectors[next].iov_len -= remaining;
        }
    }
    return {};
}

std::string fillClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Only EBADF means closed.
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() takes the lowest free descriptor: this one, since the lower
        // ones are open by now.
        if (::open("/dev/null", O_RDWR | O_NOCTTY) < 0)
            return errnoText("open /dev/null", errno);
    }
    return {};
}

} // namespace platform
