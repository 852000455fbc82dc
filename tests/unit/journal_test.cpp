/*
 * Checks how journal entries are encoded and how they reach a datagram socket that the fixture
 * binds in a scratch directory. Each socket test sends to the fixture's path and looks at the
 * returned string, where empty means success. What arrived is read back without waiting, so a send
 * must come before its receive.
 */
#include "platform/journal.hpp"

#include "scratch_socket.hpp"

#include <gtest/gtest.h>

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
    // A value holding a newline takes the binary form: name, newline, eight-byte little-endian
    // length, data, newline. "a: b\n" is 5 bytes, hence \x05 and seven zeros; the s suffix keeps
    // those zeros in the expected string.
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
    // The first listener closed with its block, so nobody receives here.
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
    // Stops at the first error; the cap ends the loop should none come.
    for (int sent = 0; sent < 100000 && error.empty(); ++sent)
        error = writer.send(6, std::string(1000, 'x'));
    EXPECT_NE(error, "");
    EXPECT_EQ(receive(listener).substr(0, 11), "PRIORITY=6\n");
}

} // namespace
