#include "platform/journal.hpp"

#include "scratch_socket.hpp"

#include <gtest/gtest.h>

#include <sys/un.h>

#include <string>

using namespace std::string_literals;
using platform::JournalWriter;
using platform::UniqueFd;

namespace
{

class JournalSocketTest : public ::testing::Test
{
  protected:
    UniqueFd bindListener() const
    {
        UniqueFd listener = testing_support::bindDatagramSocket(path_);
        EXPECT_TRUE(listener.isValid());
        return listener;
    }

    static std::string receive(const UniqueFd &listener)
    {
        return testing_support::receiveDatagram(listener);
    }

    testing_support::ScratchDir dir_;
    // Built from dir_, so it must stay declared after it.
    std::string path_ = dir_.path("socket");
};

TEST(JournalEntryTest, EncodesTheTwoFieldsInBothForms)
{
    EXPECT_EQ(platform::encodeJournalEntry(6, "Getting current user."),
              "PRIORITY=6\nMESSAGE=Getting current user.\n");
    EXPECT_EQ(platform::encodeJournalEntry(2, "a: b\n"),
              "PRIORITY=2\nMESSAGE\n\x05\0\0\0\0\0\0\0a: b\n\n"s);
    // A length past one byte, least significant byte first: 301 is 0x012d.
    const std::string longer = std::string(300, 'p') + "\n";
    EXPECT_EQ(platform::encodeJournalEntry(2, longer),
              "PRIORITY=2\nMESSAGE\n\x2d\x01\0\0\0\0\0\0"s + longer + "\n");
}

// The failures say what was tried, on which path, and why it failed.
TEST_F(JournalSocketTest, ProbeTellsWhetherTheSocketAnswers)
{
    EXPECT_EQ(platform::probeJournal(path_), "connect " + path_ + ": No such file or directory");
    const std::string tooLong(sizeof(sockaddr_un::sun_path), 'j');
    EXPECT_EQ(platform::probeJournal(tooLong), tooLong + ": File name too long");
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
    // The socket file is left behind, with nothing bound to it.
    EXPECT_EQ(writer.send(6, "lost"), "send to " + path_ + ": Connection refused");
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
    EXPECT_EQ(error, "send to " + path_ + ": Resource temporarily unavailable");
    EXPECT_EQ(receive(listener).substr(0, 11), "PRIORITY=6\n");
}

} // namespace
