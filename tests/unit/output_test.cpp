/*
 * Runs platform::writeAll against real pipes, once with a thread draining the far end and once
 * with that end closed, checking the returned error text.
 */
#include "platform/output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace
{

// An end set to -1 is skipped by the destructor; a test that closes one early must reset it, or it
// is closed twice.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
};

// Returns at end of file or a read error, so the write end must be closed before joining a thread
// that runs this.
std::string drain(int fd)
{
    std::string all;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        all.append(buffer, static_cast<size_t>(got));
    return all;
}

// Several pipe buffers' worth through a non-blocking pipe: every piece arrives
// whole and in order, however the kernel splits the writes.
TEST(WriteAllTest, WritesEverythingThroughANonBlockingPipe)
{
    Pipe pipe;
    ASSERT_EQ(::fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
    std::string first(300000, 'a');
    // The explicit length 3 keeps the NUL and the c after it.
    std::string second = std::string("b\0c", 3) + std::string(500000, 'd');

    std::string received;
    std::thread reader([&] { received = drain(pipe.read); });
    std::string error = platform::writeAll(pipe.write, {first, "\n", "", second, "\n"});
    ::close(pipe.write);
    pipe.write = -1;
    reader.join();

    EXPECT_EQ(error, "");
    EXPECT_EQ(received, first + "\n" + second + "\n");
}

TEST(WriteAllTest, ReportsAReaderThatHasGone)
{
    // By default SIGPIPE would kill the process before write could fail with EPIPE.
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    ::close(pipe.read);
    pipe.read = -1;
    EXPECT_EQ(platform::writeAll(pipe.write, {"report\n"}), "write: Broken pipe");
    std::signal(SIGPIPE, previous);
}

} // namespace
