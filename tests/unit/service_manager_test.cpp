#include "platform/service_manager.hpp"
#include "platform/unique_fd.hpp"

#include "scratch_socket.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace std::string_literals;
using platform::UniqueFd;

namespace
{

// A notification socket of the test's own, named by NOTIFY_SOCKET while the
// test runs, as the service manager names its own.
class NotificationTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(listener_.isValid());
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }

    std::string receive() const { return testing_support::receiveDatagram(listener_); }

    testing_support::ScratchDir dir_;
    std::string path_ = dir_.path("notify");
    UniqueFd listener_ = testing_support::bindDatagramSocket(path_);
};

TEST_F(NotificationTest, ReplacesEveryControlCharacter)
{
    struct Case {
        std::string status;
        std::string shown;
    };
    const Case cases[] = {
        {"user\nSTOPPING=1", "user?STOPPING=1"},
        {"a\tb\rc\x1b[2Jd\x7f"s, "a?b?c?[2Jd?"},
        {"\0nul"s, "?nul"},
        // C1 controls in UTF-8: CSI (U+009B), NEL (U+0085), U+0080, U+009F.
        {"x\xc2\x9b"
         "2Jy\xc2\x85z\xc2\x80\xc2\x9f",
         "x?2Jy?z??"},
        // Neighbours that are not controls stay: U+00A0, U+00E9, U+007E.
        {"\xc2\xa0\xc3\xa9~", "\xc2\xa0\xc3\xa9~"},
        // A lone lead byte, at the end or before a byte that is not C1.
        {"a\xc2", "a\xc2"},
        {"\xc2z\xc2\xc2\x9b", "\xc2z\xc2?"},
    };
    for (const auto &[status, shown] : cases) {
        EXPECT_EQ(platform::notifyStatus(status), "");
        EXPECT_EQ(receive(), "STATUS=" + shown) << "status " << ::testing::PrintToString(status);
    }
}

TEST_F(NotificationTest, ReadinessFitsOneNotificationHoweverLongTheStatus)
{
    const std::string ready = "READY=1\nSTATUS=";
    // Fits exactly: sent unchanged.
    const std::string fits(4096 - ready.size(), 'u');
    EXPECT_EQ(platform::notifyReady(fits), "");
    EXPECT_EQ(receive(), ready + fits);

    // One byte over: cut, marked, 4,096 bytes in all.
    EXPECT_EQ(platform::notifyReady(fits + "v"), "");
    const std::string cut = receive();
    EXPECT_EQ(cut.size(), 4096u);
    EXPECT_EQ(cut, ready + fits.substr(0, fits.size() - 3) + "...");

    // Never inside a character: three-byte characters (U+20AC) all the way.
    std::string euros;
    while (euros.size() < 8000)
        euros += "\xe2\x82\xac";
    EXPECT_EQ(platform::notifyReady(euros), "");
    const std::string cutEuros = receive();
    ASSERT_LE(cutEuros.size(), 4096u);
    const std::string kept = cutEuros.substr(ready.size(), cutEuros.size() - ready.size() - 3);
    EXPECT_EQ(kept.size() % 3, 0u);
    EXPECT_EQ(kept, euros.substr(0, kept.size()));
    EXPECT_GT(cutEuros.size(), 4096u - 3);
    EXPECT_EQ(cutEuros.substr(cutEuros.size() - 3), "...");
}

// The end of a status line says whether the last lock request was answered:
// a long session record gives way, the outcome stays.
TEST(NotificationTextTest, CutsTheSubjectAndKeepsTheOutcome)
{
    const std::string outcome = "; last request 14:02:11, answered";
    const std::string status = "STATUS=";
    struct Case {
        std::string subject;
        std::string shown;
    };
    const std::string fits(4096 - status.size() - outcome.size(), 's');
    std::string euros;
    while (euros.size() < 6000)
        euros += "\xe2\x82\xac";
    // Room for the subject: 4,096 bytes less STATUS=, the marker and the
    // outcome; three-byte characters leave one byte of it unused.
    const std::size_t room = 4096 - status.size() - 3 - outcome.size();
    const Case cases[] = {
        {fits, status + fits + outcome},
        {fits + "t", status + fits.substr(0, room) + "..." + outcome},
        {euros, status + euros.substr(0, room - room % 3) + "..." + outcome},
    };
    for (const auto &[subject, shown] : cases) {
        const std::string text = platform::notificationText({}, subject, outcome);
        EXPECT_LE(text.size(), 4096u);
        EXPECT_EQ(text, shown) << "subject of " << subject.size() << " bytes";
    }

    // An outcome too long by itself is all that is left, cut at its end.
    const std::string longOutcome = "; last request 14:02:11: " + std::string(5000, 'e');
    const std::string text = platform::notificationText("READY=1\n", "subject", longOutcome);
    EXPECT_EQ(text, "READY=1\nSTATUS=" + longOutcome.substr(0, 4096 - 15 - 3) + "...");
}

// Whether text is well-formed UTF-8: what systemd requires of a STATUS=.
bool validUtf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x06 ? 2
                                   : (lead >> 4) == 0x0e ? 3
                                   : (lead >> 3) == 0x1e ? 4
                                                         : 0;
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// systemd drops a STATUS= that is not valid UTF-8, so a cut lands on a
// character boundary, and on the last one that fits. ASCII padding before
// characters of two, three and four bytes puts the limit at every position
// inside each kind: the rows give how many bytes past the padding's start
// are kept. Both cuts are checked: the subject's, which keeps the outcome,
// and the outcome's own, when it is too long by itself.
TEST(NotificationTextTest, CutsOnTheLastCharacterBoundaryThatFits)
{
    struct Case {
        const char *character;
        std::size_t padding;
        std::size_t kept;
    };
    // Either way 4,053 bytes are free: 4,096 less STATUS=, the marker and the
    // outcome for the subject; less READY=1, STATUS=, the marker and the
    // outcome's fixed start for the outcome.
    const Case cases[] = {
        // U+00E9: the limit one byte into a character, then between two.
        {"\xc3\xa9", 0, 4052},
        {"\xc3\xa9", 1, 4053},
        // U+20AC: between two, two bytes in, one byte in.
        {"\xe2\x82\xac", 0, 4053},
        {"\xe2\x82\xac", 1, 4051},
        {"\xe2\x82\xac", 2, 4052},
        // U+1F600: one byte in, between two, three bytes in, two bytes in.
        {"\xf0\x9f\x98\x80", 0, 4052},
        {"\xf0\x9f\x98\x80", 1, 4053},
        {"\xf0\x9f\x98\x80", 2, 4050},
        {"\xf0\x9f\x98\x80", 3, 4051},
    };
    const std::string outcome = "; last request 14:02:11, answered";
    const std::string failedAt = "; last request 14:02:11: ";
    for (const auto &[character, padding, kept] : cases) {
        std::string text(padding, 'a');
        while (text.size() < 5000)
            text += character;
        const std::string row = "padding " + std::to_string(padding) + " before " +
                                std::to_string(std::string(character).size()) + "-byte characters";

        const std::string subjectCut = platform::notificationText({}, text, outcome);
        EXPECT_EQ(subjectCut, "STATUS=" + text.substr(0, kept) + "..." + outcome) << row;
        EXPECT_TRUE(validUtf8(subjectCut)) << row;

        const std::string outcomeCut =
            platform::notificationText("READY=1\n", "subject", failedAt + text);
        EXPECT_EQ(outcomeCut, "READY=1\nSTATUS=" + failedAt + text.substr(0, kept) + "...")
            << row << ", in the outcome";
        EXPECT_TRUE(validUtf8(outcomeCut)) << row << ", in the outcome";
    }
}

TEST(NotificationWithoutManagerTest, DoesNothingWithoutANotificationSocket)
{
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(platform::notifyReady("Locking session 3 of alice on seat0"), "");
    EXPECT_EQ(platform::notifyStatus("anything"), "");
}

TEST(NotificationWithoutManagerTest, SaysWhyAManagerCannotBeTold)
{
    testing_support::ScratchDir dir;
    const std::string missing = dir.path("no-manager-here");
    ::setenv("NOTIFY_SOCKET", missing.c_str(), 1);
    EXPECT_EQ(platform::notifyStatus("anything"), "sd_notify: No such file or directory");
    ::unsetenv("NOTIFY_SOCKET");
}

} // namespace
