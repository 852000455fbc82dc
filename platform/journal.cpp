/*
 * Reaches a local datagram socket in two ways: a one-off connect that only tests for a listener,
 * and a writer that prepares its address and socket once and reuses them for each send. Both take
 * the address from the same helper, and failed system calls come back as text.
 */
#include "platform/journal.hpp"

#include "platform/result.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace platform
{

namespace
{

struct SocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

Result<SocketAddress> unixAddress(const std::string &path)
{
    SocketAddress result;
    result.address.sun_family = AF_UNIX;
    // The equal case is refused too, to leave room for the terminating zero: with Linux's 108-byte
    // sun_path, 107 bytes fit.
    if (path.size() >= sizeof(result.address.sun_path))
        return Result<SocketAddress>::failure(errnoText(path, ENAMETOOLONG));
    std::memcpy(result.address.sun_path, path.data(), path.size());
    // Counts the zero byte already there from value-initialisation: the default path's 27 bytes
    // give 2 + 27 + 1 = 30.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return Result<SocketAddress>{result, {}};
}

UniqueFd datagramSocket()
{
    return UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

} // namespace

std::string probeJournal(const std::string &socketPath)
{
    auto address = unixAddress(socketPath);
    if (!address.ok())
        return address.error;
    UniqueFd socket = datagramSocket();
    if (!socket.isValid())
        return errnoText("socket", errno);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address.value.address),
                  address.value.length) < 0)
        return errnoText("connect " + socketPath, errno);
    return {};
}

std::string encodeJournalEntry(int priority, std::string_view message)
{
    std::string entry = "PRIORITY=" + std::to_string(priority) + "\n";
    // In the MESSAGE= form a line feed ends the field, so the rest would be read as further
    // fields.
    if (message.find('\n') == std::string_view::npos) {
        entry += "MESSAGE=";
    } else {
        entry += "MESSAGE\n";
        uint64_t length = message.size();
        // Least significant byte first on any host: length 300 becomes 2c 01 and six zero bytes.
        for (int byte = 0; byte < 8; ++byte)
            entry += static_cast<char>((length >> (8 * byte)) & 0xff);
    }
    entry += message;
    entry += '\n';
    return entry;
}

JournalWriter::JournalWriter(std::string socketPath) : socketPath_(std::move(socketPath))
{
    auto address = unixAddress(socketPath_);
    // Leaves socket_ unset, which send then reports on each call.
    if (!address.ok())
        return;
    address_ = address.value.address;
    addressLength_ = address.value.length;
    socket_ = datagramSocket();
}

std::string JournalWriter::send(int priority, std::string_view message) const
{
    if (!socket_.isValid())
        return "no socket for " + socketPath_;
    std::string entry = encodeJournalEntry(priority, message);
    // A datagram is sent whole or not at all, so no partial count needs handling.
    ssize_t sent = ::sendto(socket_.get(), entry.data(), entry.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                            reinterpret_cast<const sockaddr *>(&address_), addressLength_);
    if (sent < 0)
        return errnoText("send to " + socketPath_, errno);
    return {};
}

} // namespace platform
