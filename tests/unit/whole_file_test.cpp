#include "platform/whole_file.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace
{

// A file that reports a size of 0 (as those of /proc do) is still read to its
// end, past the buffer that a size of 0 starts with.
TEST(ReadWholeFileTest, ReadsPastTheSizeTheFileReports)
{
    std::string padding = "PADDING=" + std::string(20000, 'p');
    char *childArgs[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
    char *childEnvironment[] = {padding.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, childArgs, childEnvironment),
              0);
    const std::string path = "/proc/" + std::to_string(child) + "/environ";
    const std::string expected = padding + std::string(1, '\0');
    // Until the child's exec has finished, its environ is not the one given to it.
    auto readByStream = [&] {
        std::ifstream stream(path, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(stream),
                           std::istreambuf_iterator<char>()};
    };
    for (int tries = 0; tries < 5000 && readByStream() != expected; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    auto result = platform::readWholeFile(path);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.value, expected);
}

TEST(ReadWholeFileTest, NamesThePathInItsErrors)
{
    auto missing = platform::readWholeFile("/nonexistent/.velthorn");
    EXPECT_EQ(missing.error, "open /nonexistent/.velthorn: No such file or directory");
    auto directory = platform::readWholeFile("/");
    EXPECT_EQ(directory.error, "read /: Is a directory");
    EXPECT_EQ(directory.value, "");
    auto device = platform::readWholeFile("/dev/zero");
    EXPECT_EQ(device.error, "read /dev/zero: not a regular file");
}

} // namespace
