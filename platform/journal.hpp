#pragma once

#include "platform/unique_fd.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <string>
#include <string_view>

namespace platform
{

inline constexpr const char *journalSocketPath = "/run/systemd/journal/socket";

// Whether a datagram connection to the journal's native socket can be made.
// Returns an error text, empty when it can.
std::string probeJournal(const std::string &socketPath = journalSocketPath);

// One entry in the journal's native protocol: PRIORITY first, MESSAGE second,
// nothing else. A message holding a line feed takes the length-prefixed form.
std::string encodeJournalEntry(int priority, std::string_view message);

// Sends entries to the journal, one datagram each. The socket is not
// connected: every send names the path, so a restarted journal is reached
// again without reopening anything.
class JournalWriter
{
  public:
    explicit JournalWriter(std::string socketPath = journalSocketPath);

    // Never blocks: a journal that does not keep up loses the entry rather
    // than stalling the caller. Returns an error text, empty on success.
    [[nodiscard]] std::string send(int priority, std::string_view message) const;

  private:
    std::string socketPath_;
    sockaddr_un address_{};
    socklen_t addressLength_ = 0;
    UniqueFd socket_;
};

} // namespace platform
