#pragma once

#include "platform/result.hpp"

#include <string>

namespace platform
{

// The file's whole contents, byte for byte.
Result<std::string> readWholeFile(const std::string &path);

} // namespace platform
