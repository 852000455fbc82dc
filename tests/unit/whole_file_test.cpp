#include "platform/whole_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <stdexcept>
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

// Whatever size the file claims, what is there is read: a hint too small or
// too large only sizes the first buffer. The largest hint there is (a 32-bit
// size of a 4 GiB file) cannot be held and says so, where it once read as
// empty.
TEST(ReadToEndTest, ReadsWhatIsThereWhateverTheSizeHint)
{
    const std::string key = "0xKEY\n";
    for (const std::size_t hint : {std::size_t{0}, std::size_t{1}, key.size() - 1, key.size(),
                                   key.size() + 1, std::size_t{4096}, SIZE_MAX}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        platform::UniqueFd reader(ends[0]);
        platform::UniqueFd writer(ends[1]);
        ASSERT_EQ(::write(writer.get(), key.data(), key.size()), static_cast<ssize_t>(key.size()));
        writer.reset();
        if (hint == SIZE_MAX) {
            EXPECT_THROW(platform::readToEnd(reader, "pipe", hint), std::length_error);
            continue;
        }
        const auto read = platform::readToEnd(reader, "pipe", hint);
        EXPECT_EQ(read.error, "") << "hint " << hint;
        EXPECT_EQ(read.value, key) << "hint " << hint;
    }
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
    // A read that fails midway names what it was reading.
    platform::UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.isValid());
    EXPECT_EQ(platform::readToEnd(root, "the root", 0).error, "read the root: Is a directory");
}

} // namespace
