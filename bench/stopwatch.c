/* Times one program from its exec to the moment its expected output has been
 * read in full, the same way for every program that the benchmark compares.
 *
 * It is started as the program under test would be (inside the rig's mount
 * namespace, as the test uid, with the test environment) and takes its orders
 * from variables that it removes before the exec:
 *
 *   BENCH_ARGV    the command, arguments separated by the byte 0x1f
 *   BENCH_EXPECT  bytes of standard output that make the output complete;
 *                 0 reads to the end of the output
 *   BENCH_KILL    1: kill the program once its output is complete (a daemon
 *                 that never exits); 0: wait for it to exit
 *   BENCH_TIMEOUT seconds after which the program is killed and the run
 *                 fails (default 60), so that a short report cannot hang it
 *
 * The child reads CLOCK_MONOTONIC right before execve() and leaves the value
 * in a shared page; the parent reads the child's standard output from a pipe
 * and takes the time when the last expected byte is in. It prints one line of
 * "key=value" pairs: the times in nanoseconds after the exec, the bytes read,
 * the first bytes in hex, the exit status and the child's resource usage
 * (peak resident memory, CPU time, context switches) from wait4().
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static pid_t child;

static void on_alarm(int signum)
{
    (void)signum;
    static const char message[] = "error=timeout\n";
    kill(child, SIGKILL);
    (void)!write(STDOUT_FILENO, message, sizeof message - 1);
    _exit(3);
}

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static void fail(const char *what)
{
    fprintf(stdout, "error=%s:%s\n", what, strerror(errno));
    fflush(stdout);
    _exit(1);
}

int main(void)
{
    const char *argv_text = getenv("BENCH_ARGV");
    const char *expect_text = getenv("BENCH_EXPECT");
    const char *kill_text = getenv("BENCH_KILL");
    if (!argv_text || !*argv_text) {
        errno = EINVAL;
        fail("BENCH_ARGV");
    }
    size_t expect = expect_text ? strtoull(expect_text, NULL, 10) : 0;
    int kill_after = kill_text && strcmp(kill_text, "1") == 0;
    const char *timeout_text = getenv("BENCH_TIMEOUT");
    unsigned timeout = timeout_text ? (unsigned)strtoul(timeout_text, NULL, 10) : 60;

    char *command = strdup(argv_text);
    char *args[256];
    int count = 0;
    for (char *part = command; part && count < 255;) {
        args[count++] = part;
        char *separator = strchr(part, '\x1f');
        if (separator)
            *separator++ = '\0';
        part = separator;
    }
    args[count] = NULL;
    unsetenv("BENCH_ARGV");
    unsetenv("BENCH_EXPECT");
    unsetenv("BENCH_KILL");
    unsetenv("BENCH_TIMEOUT");

    volatile int64_t *shared =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED)
        fail("mmap");
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        fail("pipe");

    child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        shared[0] = now_ns();
        execve(args[0], args, environ);
        shared[0] = -errno;
        _exit(127);
    }
    close(out[1]);
    signal(SIGALRM, on_alarm);
    alarm(timeout);

    static char buffer[1 << 20];
    char head[64];
    size_t head_len = 0, total = 0;
    int64_t first = 0, done = 0;
    for (;;) {
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (!done)
                done = now_ns();
            break;
        }
        int64_t t = now_ns();
        if (!first)
            first = t;
        if (head_len < sizeof head) {
            size_t take =
                sizeof head - head_len < (size_t)got ? sizeof head - head_len : (size_t)got;
            memcpy(head + head_len, buffer, take);
            head_len += take;
        }
        total += (size_t)got;
        if (expect && total >= expect && !done) {
            done = t;
            if (kill_after)
                break;
        }
    }
    if (kill_after)
        kill(child, SIGKILL);
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0)
        if (errno != EINTR)
            fail("wait4");
    int64_t exited = now_ns();
    alarm(0);
    int64_t exec_at = shared[0];

    printf("exec_ns=%lld done_ns=%lld first_ns=%lld exit_ns=%lld bytes=%zu status=%d "
           "maxrss_kb=%ld utime_us=%lld stime_us=%lld nvcsw=%ld nivcsw=%ld head=",
           (long long)exec_at, (long long)(done - exec_at),
           (long long)(first ? first - exec_at : -1), (long long)(exited - exec_at), total, status,
           usage.ru_maxrss, (long long)usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec,
           (long long)usage.ru_stime.tv_sec * 1000000 + usage.ru_stime.tv_usec, usage.ru_nvcsw,
           usage.ru_nivcsw);
    for (size_t i = 0; i < head_len; ++i)
        printf("%02x", (unsigned char)head[i]);
    printf("\n");
    return 0;
}
