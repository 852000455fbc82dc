#include "platform/bus.hpp"

#include "scratch_socket.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

extern char **environ;

namespace
{

using namespace std::chrono_literals;

// A private dbus-daemon on a socket of the test's own, which the test can
// hold (SIGSTOP) while a client waits for it.
class PrivateBus
{
  public:
    PrivateBus()
    {
        const std::string config = dir_.path("bus.conf");
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC"
                                 " \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/"
                                 "busconfig.dtd\">\n"
                                 "<busconfig><listen>unix:path="
                              << socket_
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow user=\"*\"/>"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        const std::string configArg = "--config-file=" + config;
        char *argv[] = {const_cast<char *>("dbus-daemon"), const_cast<char *>(configArg.c_str()),
                        const_cast<char *>("--nofork"), const_cast<char *>("--nopidfile"), nullptr};
        if (::posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~PrivateBus()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Whether it accepts connections (the socket file comes before that).
    bool listening() const
    {
        platform::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_.c_str(), sizeof(address.sun_path) - 1);
        return ::connect(probe.get(), reinterpret_cast<const sockaddr *>(&address),
                         sizeof(address)) == 0;
    }

    pid_t pid() const { return pid_; }
    std::string address() const { return "unix:path=" + socket_; }

  private:
    testing_support::ScratchDir dir_;
    std::string socket_ = dir_.path("bus");
    pid_t pid_ = -1;
};

void ignoreSignal(int)
{
}

// A signal with a handler of the program's own, delivered while the
// connection waits for authentication and Hello, interrupts that wait
// (EINTR): that must not cost the connection. The bus is held so that the
// wait is long enough for the signals to land in it.
TEST(OpenSystemBus, OutlastsSignalsThatInterruptItsWait)
{
    PrivateBus bus;
    ASSERT_GT(bus.pid(), 0) << "dbus-daemon could not be started";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!bus.listening()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "dbus-daemon never listened";
        std::this_thread::sleep_for(5ms);
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);

    struct sigaction action = {};
    action.sa_handler = ignoreSignal; // no SA_RESTART: waits end with EINTR
    struct sigaction previous = {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    ASSERT_EQ(::kill(bus.pid(), SIGSTOP), 0);
    std::atomic<bool> opened{false};
    const pthread_t waiter = ::pthread_self();
    std::thread interrupter([&] {
        // Signals every few milliseconds while the bus is held, then the bus
        // goes on; signals keep coming until the connection is made.
        const auto resume = std::chrono::steady_clock::now() + 300ms;
        bool resumed = false;
        while (!opened) {
            ::pthread_kill(waiter, SIGUSR1);
            if (!resumed && std::chrono::steady_clock::now() >= resume) {
                ::kill(bus.pid(), SIGCONT);
                resumed = true;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (!resumed)
            ::kill(bus.pid(), SIGCONT);
    });

    auto connection = platform::openSystemBus();
    opened = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");

    EXPECT_TRUE(connection.ok()) << connection.error;
    EXPECT_TRUE(connection.value);
}

// A connection that cannot be made names the address and the cause; with
// the variable empty, the address is the default one.
TEST(OpenSystemBus, NamesTheAddressItCouldNotReach)
{
    testing_support::ScratchDir dir;
    const std::string missing = "unix:path=" + dir.path("no-bus-here");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);
    auto connection = platform::openSystemBus();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    EXPECT_EQ(connection.error, "connect to " + missing + ": No such file or directory");
    EXPECT_FALSE(connection.value);
}

} // namespace
