#include "platform/user_database.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform
{

Result<std::string> homeDirectory(uid_t uid)
{
    using R = Result<std::string>;
    const std::string what = "look up uid " + std::to_string(uid);

    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 1024);
    // Entries from NSS modules can be larger than the suggested size.
    constexpr size_t bufferLimit = 1 << 20;
    for (;;) {
        passwd entry{};
        passwd *found = nullptr;
        int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
        // An NSS module's wait (nss-systemd asks over a socket) may be cut
        // short by a signal; that says nothing about the user.
        if (error == EINTR)
            continue;
        if (error == ERANGE && buffer.size() < bufferLimit) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0)
            return R::failure(errnoText(what, error));
        if (!found)
            return R::failure(what + ": no such user");
        return R{entry.pw_dir ? entry.pw_dir : "", {}};
    }
}

} // namespace platform
