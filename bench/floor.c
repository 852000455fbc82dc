/* The floor of the set-up comparison: a program that links libsystemd (built
 * with --no-as-needed so that the loader maps it and its dependencies) and
 * calls nothing of it. It writes one line feed, so that it is timed like the
 * others, from its exec to its output being complete, and exits. */
#include <unistd.h>

int main(void)
{
    return write(STDOUT_FILENO, "\n", 1) == 1 ? 0 : 1;
}
