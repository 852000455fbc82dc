#include "platform/whole_file.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform
{

Result<std::string> readWholeFile(const std::string &path)
{
    using R = Result<std::string>;

    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.isValid())
        return R::failure(errnoText("open " + path, errno));

    // Size the buffer from the file so that a large key costs its size and
    // not a series of copies; one spare byte lets the end-of-file read land
    // without growing. Files that report no size grow as they are read.
    struct stat status {
    };
    size_t capacity = 4096;
    if (::fstat(file.get(), &status) == 0 && status.st_size > 0)
        capacity = static_cast<size_t>(status.st_size) + 1;

    std::string contents(capacity, '\0');
    size_t length = 0;
    for (;;) {
        if (length == contents.size())
            contents.resize(contents.size() * 2);
        ssize_t got = ::read(file.get(), contents.data() + length, contents.size() - length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return R::failure(errnoText("read " + path, errno));
        }
        if (got == 0)
            break;
        length += static_cast<size_t>(got);
    }
    contents.resize(length);
    return R{std::move(contents), {}};
}

} // namespace platform
