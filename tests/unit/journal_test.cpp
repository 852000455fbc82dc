#include "platform/journal.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

using namespace std::string_literals;
using platform::JournalWriter;
using platform::UniqueFd;

namespace
{

class JournalSocketTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/journal-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = dir_ + "/socket";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    UniqueFd bindListener() const
    {
        UniqueFd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
        std::filesystem::remove(path_);
        EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)),
                  0);
        return listener;
    }

    static std::string receive(const UniqueFd &listener)
    {
        std::string buffer(4096, '\0');
        ssize_t got = ::recv(listener.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        return got < 0 ? std::string("<nothing: ") + std::strerror(errno) + ">"
                       : buffer.substr(0, static_cast<size_t>(got));
    }

    std::string dir_;
    std::string path_;
};

TEST(JournalEntryTest, EncodesTheTwoFieldsInBothForms)
{
    EXPECT_EQ(platform::encodeJournalEntry(6, "Getting current user."),
              "PRIORITY=6\nMESSAGE=Getting current user.\n");
    EXPECT_EQ(platform::encodeJournalEntry(2, "a: b\n"),
              "PRIORITY=2\nMESSAGE\n\x05\0\0\0\0\0\0\0a: b\n\n"s);
}

TEST_F(JournalSocketTest, ProbeTellsWhetherTheSocketAnswers)
{
    EXPECT_NE(platform::probeJournal(path_), "");
    UniqueFd listener = bindListener();
    EXPECT_EQ(platform::probeJournal(path_), "");
}

// The journal may be restarted under a running process: the next entry must
// reach the new socket without the writer being reopened.
TEST_F(JournalSocketTest, ReachesAJournalThatWasRestarted)
{
    JournalWriter writer(path_);
    {
        UniqueFd first = bindListener();
        EXPECT_EQ(writer.send(6, "one"), "");
        EXPECT_EQ(receive(first), "PRIORITY=6\nMESSAGE=one\n");
    }
    EXPECT_NE(writer.send(6, "lost"), "");
    UniqueFd second = bindListener();
    EXPECT_EQ(writer.send(6, "two"), "");
    EXPECT_EQ(receive(second), "PRIORITY=6\nMESSAGE=two\n");
}

// A journal that stops reading must cost the caller an entry, not its thread.
TEST_F(JournalSocketTest, NeverBlocksOnAJournalThatDoesNotRead)
{
    UniqueFd listener = bindListener();
    JournalWriter writer(path_);
    std::string error;
    for (int sent = 0; sent < 100000 && error.empty(); ++sent)
        error = writer.send(6, std::string(1000, 'x'));
    EXPECT_NE(error, "");
    EXPECT_EQ(receive(listener).substr(0, 11), "PRIORITY=6\n");
}

} // namespace
