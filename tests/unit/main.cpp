// The unit tests' main: GoogleTest's, with a deadline for every test. A test
// that hangs (a send that blocks, a wait that never ends) would otherwise
// hold the whole binary until CTest kills it, naming no test when the binary
// runs whole; the watchdog names the test and aborts instead.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// The slowest test takes well under a second here, a few under the
// sanitizers or qemu-user; CTest's own TIMEOUT on each test
// (tests/CMakeLists.txt) is twice this, so the watchdog speaks first.
constexpr std::chrono::seconds testDeadline{60};

class Watchdog : public ::testing::EmptyTestEventListener
{
  public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

  private:
    void OnTestStart(const ::testing::TestInfo &test) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Written out in full now, so that expiry has only to print it.
            name_ = std::string(test.test_suite_name()) + "." + test.name();
            deadline_ = std::chrono::steady_clock::now() + testDeadline;
            armed_ = true;
        }
        changed_.notify_all();
    }

    void OnTestEnd(const ::testing::TestInfo &) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed_ = false;
        }
        changed_.notify_all();
    }

    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_)
                return;
            if (!armed_) {
                changed_.wait(lock);
                continue;
            }
            const auto deadline = deadline_;
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && armed_ &&
                deadline_ == deadline)
                expire();
        }
    }

    [[noreturn]] void expire() const
    {
        const std::string text = "\n" + name_ + " did not end within " +
                                 std::to_string(testDeadline.count()) +
                                 " s: it hangs; aborting the test binary\n";
        // The test's own thread may hold any lock: write(2) takes none.
        (void)!::write(STDERR_FILENO, text.data(), text.size());
        std::abort();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string name_;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The listener list owns it, and deletes it after the last test.
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return RUN_ALL_TESTS();
}
