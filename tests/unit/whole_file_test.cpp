#include "platform/whole_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace
{

// A file that reports no size (a pipe, a /proc file) is still read to its end.
TEST(ReadWholeFileTest, ReadsPastTheSizeTheFileReports)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string sent;
    for (int i = 0; sent.size() < 200000; ++i)
        sent += std::to_string(i) + std::string(1, '\0');
    std::thread writer([&] {
        (void)!::write(fds[1], sent.data(), sent.size());
        ::close(fds[1]);
    });

    auto result = platform::readWholeFile("/proc/self/fd/" + std::to_string(fds[0]));
    writer.join();
    ::close(fds[0]);

    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.value, sent);
}

TEST(ReadWholeFileTest, NamesThePathInItsErrors)
{
    auto missing = platform::readWholeFile("/nonexistent/.velthorn");
    EXPECT_EQ(missing.error, "open /nonexistent/.velthorn: No such file or directory");
    auto directory = platform::readWholeFile("/");
    EXPECT_EQ(directory.error, "read /: Is a directory");
    EXPECT_EQ(directory.value, "");
}

} // namespace
