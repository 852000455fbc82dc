#pragma once

#include "platform/result.hpp"

#include <sys/types.h>

#include <string>

namespace platform
{

// The home directory of the account with this user ID, as the user database
// gives it.
Result<std::string> homeDirectory(uid_t uid);

} // namespace platform
