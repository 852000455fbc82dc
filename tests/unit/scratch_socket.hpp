#pragma once

// Datagram sockets of a test's own in a scratch directory, for the pieces
// that write to the journal's or the service manager's socket.

#include "platform/unique_fd.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace testing_support
{

// A directory under /tmp, removed with all it holds when the owner goes.
class ScratchDir
{
  public:
    ScratchDir()
    {
        char pattern[] = "/tmp/quendrel-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    std::string path(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A datagram socket bound at path; a socket file left there is replaced.
// Invalid when it cannot be bound.
inline platform::UniqueFd bindDatagramSocket(const std::string &path)
{
    platform::UniqueFd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    if (::bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0)
        listener.reset();
    return listener;
}

// The next datagram, whole, without waiting: a larger buffer than systemd's,
// so that a message over its limit shows here rather than being cut.
inline std::string receiveDatagram(const platform::UniqueFd &listener)
{
    std::string buffer(65536, '\0');
    ssize_t got = ::recv(listener.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    return got < 0 ? std::string("<nothing: ") + std::strerror(errno) + ">"
                   : buffer.substr(0, static_cast<size_t>(got));
}

} // namespace testing_support
