#pragma once

// What a fuzz target does when the property it checks does not hold: say
// which, then abort, so that libFuzzer keeps the input (crash-<hash>) and
// names it.

#include <cstdio>
#include <cstdlib>

namespace fuzzing
{

[[noreturn]] inline void broken(const char *property)
{
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

inline void check(bool holds, const char *property)
{
    if (!holds)
        broken(property);
}

} // namespace fuzzing
