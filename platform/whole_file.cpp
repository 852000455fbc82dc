#include "platform/whole_file.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace platform
{

namespace
{

Result<std::string> readAll(const UniqueFd &file, const std::string &path, size_t sizeHint)
{
    using R = Result<std::string>;

    // One spare byte lets the end-of-file read land without growing the
    // buffer. Files that report no size (those of /proc) grow as they are read.
    std::string contents(sizeHint > 0 ? sizeHint + 1 : 4096, '\0');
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

} // namespace

Result<std::string> readWholeFile(const std::string &path)
{
    using R = Result<std::string>;

    // Not blocking: a FIFO with no writer must not stall the caller in open().
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.isValid())
        return R::failure(errnoText("open " + path, errno));

    struct stat status = {};
    if (::fstat(file.get(), &status) < 0)
        return R::failure(errnoText("stat " + path, errno));
    if (S_ISDIR(status.st_mode))
        return R::failure(errnoText("read " + path, EISDIR));
    // A FIFO, socket or device has no end of its own to read up to.
    if (!S_ISREG(status.st_mode))
        return R::failure("read " + path + ": not a regular file");

    // Sized from the file, so that a large key costs its size and not a
    // series of copies; a size beyond what memory can hold is an error, not
    // the end of the process.
    try {
        return readAll(file, path, static_cast<size_t>(status.st_size));
    } catch (const std::length_error &) {
        return R::failure(errnoText("read " + path, EFBIG));
    } catch (const std::bad_alloc &) {
        return R::failure(errnoText("read " + path, ENOMEM));
    }
}

} // namespace platform
