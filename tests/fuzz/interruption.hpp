#pragma once

// A signal for a target to interrupt its own system calls with: its handler
// does nothing and is installed without SA_RESTART, so that a read or write
// it interrupts returns what it moved so far, or fails with EINTR. libFuzzer
// handles SIGALRM, SIGUSR1 and SIGUSR2 itself, so it is a real-time one.

#include "property.hpp"

#include <signal.h>

namespace fuzzing
{

inline int interruption()
{
    static const int chosen = [] {
        const int number = SIGRTMIN + 3;
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        if (::sigaction(number, &action, nullptr) != 0)
            broken("the interrupting signal can be set up");
        return number;
    }();
    return chosen;
}

} // namespace fuzzing
