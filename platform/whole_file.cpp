#include "platform/whole_file.hpp"

#include "platform/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace platform
{

Result<std::string> readToEnd(const UniqueFd &file, const std::string &name, std::size_t sizeHint)
{
    using R = Result<std::string>;

    // One spare byte lets the end-of-file read land without growing the
    // buffer. Files that report no size (those of /proc) grow as they are read.
    // A hint of the largest size there is cannot take the spare byte: it
    // stays as it is, and is too large for memory anyway.
    const std::size_t initial = sizeHint == 0          ? 4096
                                : sizeHint == SIZE_MAX ? sizeHint
                                                       : sizeHint + 1;
    std::string contents(initial, '\0');
    std::size_t length = 0;
    for (;;) {
        if (length == contents.size())
            contents.resize(std::max<std::size_t>(2 * contents.size(), 4096));
        ssize_t got = ::read(file.get(), contents.data() + length, contents.size() - length);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return R::failure(errnoText("read " + name, errno));
        }
        if (got == 0)
            break;
        length += static_cast<size_t>(got);
    }
    contents.resize(length);
    return R{std::move(contents), {}};
}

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
        return readToEnd(file, path, static_cast<size_t>(status.st_size));
    } catch (const std::length_error &) {
        return R::failure(errnoText("read " + path, EFBIG));
    } catch (const std::bad_alloc &) {
        return R::failure(errnoText("read " + path, ENOMEM));
    }
}

} // namespace platform
