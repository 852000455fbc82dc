#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace
{

// TZ set for the test alone; the zones are POSIX rules rather than names,
// so that no zoneinfo file is needed. Test machines run in UTC, where a
// clock that ignores the zone would pass: every zone here is far from it.
class TimeZone
{
  public:
    explicit TimeZone(const char *rule)
    {
        if (const char *old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~TimeZone()
    {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TimeZone(const TimeZone &) = delete;
    TimeZone &operator=(const TimeZone &) = delete;

  private:
    std::optional<std::string> previous_;
};

TEST(TimeOfDayTest, IsTheLocalTimeOfTheZoneInForce)
{
    // 2023-11-14 22:13:20 UTC, and a moment later in the same second.
    const auto instant = std::chrono::system_clock::from_time_t(1'700'000'000);
    struct Case {
        const char *zone;
        const char *shown;
    };
    const Case cases[] = {
        {"UTC0", "22:13:20"},
        // Ahead of UTC by 12:45, past midnight into the next day.
        {"<+1245>-12:45", "10:58:20"},
        {"<+0545>-5:45", "03:58:20"},
        // Behind it by 9:30.
        {"<-0930>9:30", "12:43:20"},
    };
    for (const auto &[zone, shown] : cases) {
        const TimeZone inForce(zone);
        EXPECT_EQ(platform::timeOfDay(instant), shown) << "TZ=" << zone;
        EXPECT_EQ(platform::timeOfDay(instant + std::chrono::milliseconds(999)), shown)
            << "TZ=" << zone << ", 999 ms on";
    }
}

} // namespace
