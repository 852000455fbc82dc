#pragma once

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

#include <cstddef>
#include <string>

namespace platform
{

// The file's whole contents, byte for byte.
Result<std::string> readWholeFile(const std::string &path);

// Everything that can be read from the descriptor until its end, byte for
// byte, in reads of whatever size they come in. sizeHint is what the file
// says its size is (0 when it says nothing): the buffer is sized from it and
// grows past it. name is for the error text. Throws std::length_error or
// std::bad_alloc when memory cannot hold it.
Result<std::string> readToEnd(const UniqueFd &file, const std::string &name, std::size_t sizeHint);

} // namespace platform
