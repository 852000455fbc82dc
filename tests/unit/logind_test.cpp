#include "platform/logind.hpp"
#include "platform/unique_fd.hpp"
#include "platform/unique_handle.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <functional>
#include <string>

using platform::BusMessage;
// Closed without the flush of platform::Bus: with no peer behind it, a flush
// would wait for ever for the authentication to go out.
using MessageBus = platform::UniqueHandle<sd_bus, sd_bus_close_unref>;

namespace
{

// Messages as a bus would deliver them, made through libsystemd's own API:
// sd-bus makes messages only for a started bus, and this one is connected
// to nothing but the other end of a socket pair.
class Messages
{
  public:
    Messages()
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0)
            return;
        peer_.reset(ends[1]);
        sd_bus *raw = nullptr;
        if (sd_bus_new(&raw) < 0) {
            ::close(ends[0]);
            return;
        }
        bus_ = MessageBus(raw);
        // Once given to the bus, its end is the bus's to close.
        if (sd_bus_set_fd(raw, ends[0], ends[0]) < 0) {
            ::close(ends[0]);
            bus_ = MessageBus();
        } else if (sd_bus_start(raw) < 0) {
            bus_ = MessageBus();
        }
    }

    bool ready() const { return static_cast<bool>(bus_); }

    // An error reply; message may be null, as when logind sends none.
    BusMessage error(const char *name, const char *message)
    {
        BusMessage call = sealedCall();
        const sd_bus_error error{name, message, 0};
        sd_bus_message *raw = nullptr;
        EXPECT_GE(sd_bus_message_new_method_error(call.get(), &raw, &error), 0);
        return sealed(BusMessage(raw));
    }

    // A method return whose body append writes.
    BusMessage reply(const std::function<int(sd_bus_message *)> &append)
    {
        BusMessage call = sealedCall();
        sd_bus_message *raw = nullptr;
        EXPECT_GE(sd_bus_message_new_method_return(call.get(), &raw), 0);
        BusMessage message(raw);
        EXPECT_GE(append(message.get()), 0);
        return sealed(std::move(message));
    }

  private:
    BusMessage sealedCall()
    {
        sd_bus_message *raw = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(bus_.get(), &raw, "org.freedesktop.login1",
                                                 "/org/freedesktop/login1",
                                                 "org.freedesktop.login1.Manager", "GetSeat"),
                  0);
        BusMessage call(raw);
        EXPECT_GE(sd_bus_message_seal(call.get(), ++cookie_, 0), 0);
        return call;
    }

    BusMessage sealed(BusMessage message)
    {
        EXPECT_GE(sd_bus_message_seal(message.get(), ++cookie_, 0), 0);
        EXPECT_GE(sd_bus_message_rewind(message.get(), true), 0);
        return message;
    }

    platform::UniqueFd peer_;
    MessageBus bus_;
    uint64_t cookie_ = 0;
};

// Set-up discards these texts, but whoever reads one must learn from it
// which request failed, the error's name and logind's own words: the whole
// text is checked, not only that there is one.
TEST(LogindDecodersTest, NameTheRequestAndTheErrorInTheirFailures)
{
    Messages messages;
    ASSERT_TRUE(messages.ready());
    using Decoder = std::function<std::string(sd_bus_message *)>;
    const Decoder seat = [](sd_bus_message *m) { return platform::decodeSeatPath(m).error; };
    const Decoder active = [](sd_bus_message *m) {
        return platform::decodeActiveSessionPath(m).error;
    };
    const Decoder sessions = [](sd_bus_message *m) {
        return platform::decodeSessions(m, [](const platform::Session &) {});
    };
    const Decoder lock = [](sd_bus_message *m) { return platform::decodeLockOutcome(m); };
    auto string = [](sd_bus_message *m) { return sd_bus_message_append(m, "s", "seat0"); };

    struct Case {
        const char *what;
        const Decoder &decoder;
        BusMessage reply;
        std::string text;
    };
    Case cases[] = {
        {"GetSeat refused", seat,
         messages.error("org.freedesktop.login1.NoSuchSeat", "No seat 'seat0' known"),
         "org.freedesktop.login1.Manager.GetSeat: org.freedesktop.login1.NoSuchSeat: "
         "No seat 'seat0' known"},
        {"GetSeat refused without a message", seat,
         messages.error("org.freedesktop.login1.NoSuchSeat", nullptr),
         "org.freedesktop.login1.Manager.GetSeat: org.freedesktop.login1.NoSuchSeat"},
        {"GetSeat answering a string", seat, messages.reply(string),
         "GetSeat: reply is not an object path"},
        {"ActiveSession refused", active,
         messages.error("org.freedesktop.DBus.Error.UnknownProperty", "no such property"),
         "org.freedesktop.DBus.Properties.Get: org.freedesktop.DBus.Error.UnknownProperty: "
         "no such property"},
        {"ActiveSession (ss)", active, messages.reply([](sd_bus_message *m) {
             return sd_bus_message_append(m, "v", "(ss)", "c1", "/org/freedesktop/login1/c1");
         }),
         "ActiveSession: not a structure with an object path second"},
        {"ListSessions refused", sessions,
         messages.error("org.freedesktop.DBus.Error.AccessDenied", "not you"),
         "org.freedesktop.login1.Manager.ListSessions: org.freedesktop.DBus.Error.AccessDenied: "
         "not you"},
        {"ListSessions answering a string", sessions, messages.reply(string),
         "ListSessions: reply is not an array"},
        {"ListSessions of a(sus)", sessions, messages.reply([](sd_bus_message *m) {
             return sd_bus_message_append(m, "a(sus)", 2, "c1", 4711u, "qtest", "c2", 4711u,
                                          "qtest");
         }),
         "ListSessions: element 0 is not a session (s, u, s, s, o)"},
        // LockSession's outcome is the error's name alone, for the status line.
        {"LockSession refused", lock,
         messages.error("org.freedesktop.login1.NoSuchSession", "No session 'c1' known"),
         "org.freedesktop.login1.NoSuchSession"},
        {"LockSession answered", lock, messages.reply([](sd_bus_message *) { return 0; }), ""},
    };
    for (Case &c : cases)
        EXPECT_EQ(c.decoder(c.reply.get()), c.text) << c.what;
}

} // namespace
