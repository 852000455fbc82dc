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

TEST(NotificationWithoutManagerTest, DoesNothingWithoutANotificationSocket)
{
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(platform::notifyReady("Locking session 3 of alice on seat0"), "");
    EXPECT_EQ(platform::notifyStatus("anything"), "");
}

} // namespace
