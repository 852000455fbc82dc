/* The system test's hardening probe.
 *
 * Run inside quendrel's unit (as an ExecStartPre= of a drop-in, so with the
 * unit's own sandbox) and, for comparison, in a plain user unit. It tries
 * what each hardening directive forbids and writes one JSON object to the
 * file named by its first argument: for each attempt "ok", the errno's name
 * ("EPERM"), or "signal:SIGSYS" when the attempt killed the process trying it.
 * Every attempt runs in a child of its own, so one that kills cannot hide the
 * others. Scratch files go into the directory named by the second argument.
 *
 *     quendrel-system-probe OUTPUT SCRATCH_DIR
 *     quendrel-system-probe euid        (prints the effective uid)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

/* The test's witnesses: a directory of the user's outside the home, and a
 * file of this name in /tmp and in /usr/lib/modules. */
#ifndef WITNESS_DIR
#define WITNESS_DIR "/var/lib/quendrel-system-probe"
#endif
#define WITNESS_NAME "quendrel-system-probe-witness"

#ifndef SETUID_PROBE
#define SETUID_PROBE "/usr/local/libexec/quendrel-system-probe-setuid"
#endif

static const char *scratch;
static FILE *out;
static int first = 1;

static void field(const char *name, const char *format, ...)
{
    char value[512];
    va_list args;
    va_start(args, format);
    vsnprintf(value, sizeof value, format, args);
    va_end(args);
    fprintf(out, "%s\n  \"%s\": \"", first ? "{" : ",", name);
    for (const char *c = value; *c; ++c) {
        if (*c == '"' || *c == '\\')
            fputc('\\', out);
        if ((unsigned char)*c >= 0x20)
            fputc(*c, out);
    }
    fputc('"', out);
    first = 0;
}

static const char *errno_name(int error)
{
    const char *name = strerrorname_np(error);
    return name ? name : "E?";
}

/* Runs attempt in a child; it returns 0 or an errno value. */
static void attempt(const char *name, int (*try)(void))
{
    int pipefd[2];
    if (pipe(pipefd) < 0) {
        field(name, "probe: pipe: %s", errno_name(errno));
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        int error = try();
        const char *result = error ? errno_name(error) : "ok";
        (void)!write(pipefd[1], result, strlen(result));
        _exit(0);
    }
    close(pipefd[1]);
    char result[64] = "";
    ssize_t got = 0, n;
    while ((n = read(pipefd[0], result + got, sizeof result - 1 - (size_t)got)) > 0)
        got += n;
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) {
        const char *signame = sigabbrev_np(WTERMSIG(status));
        field(name, "signal:SIG%s", signame ? signame : "?");
    } else {
        field(name, "%s", got > 0 ? result : "no result");
    }
}

#define ERR(expr) ((expr) < 0 ? errno : 0)

static int try_personality_linux32(void)
{
    return ERR(personality(PER_LINUX32));
}

static int try_mmap_write_exec(void)
{
    void *p =
        mmap(NULL, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? errno : 0;
}

static int try_mprotect_exec_of_writable(void)
{
    void *p = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return errno;
    return ERR(mprotect(p, 4096, PROT_READ | PROT_EXEC | PROT_WRITE));
}

static int try_sched_fifo(void)
{
    struct sched_param param = {.sched_priority = 1};
    return ERR(sched_setscheduler(0, SCHED_FIFO, &param));
}

/* With a priority that SCHED_FIFO does not have: the kernel refuses it as
 * EINVAL before it looks at privileges, so only a filter in front of the
 * call can make it EPERM. */
static int try_sched_fifo_invalid_priority(void)
{
    struct sched_param param = {.sched_priority = 100};
    return ERR(sched_setscheduler(0, SCHED_FIFO, &param));
}

static int try_unshare_user(void)
{
    return ERR(unshare(CLONE_NEWUSER));
}

static int try_socket(int family)
{
    int fd = socket(family, family == AF_NETLINK ? SOCK_RAW : SOCK_STREAM, 0);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}
static int try_socket_unix(void)
{
    return try_socket(AF_UNIX);
}
static int try_socket_inet(void)
{
    return try_socket(AF_INET);
}
static int try_socket_inet6(void)
{
    return try_socket(AF_INET6);
}
static int try_socket_netlink(void)
{
    return try_socket(AF_NETLINK);
}

/* getpid through the 32-bit x86 entry point: a system call of another
 * architecture than the native one. */
static int try_i386_syscall(void)
{
#if defined(__x86_64__)
    long r;
    __asm__ volatile("int $0x80" : "=a"(r) : "a"(20L) : "memory");
    if (r == getpid())
        return 0;
    return r < 0 && r > -4096 ? (int)-r : EINVAL;
#else
    return ENOSYS;
#endif
}

/* A system call outside @system-service (it belongs to @debug). */
static int try_ptrace_traceme(void)
{
    return ERR(ptrace(PTRACE_TRACEME, 0, NULL, NULL));
}

/* One inside it (@ipc): the filter must let it through. */
static int try_process_vm_readv(void)
{
    char source[8] = "abcdefg", target[8] = "";
    struct iovec local = {target, sizeof target}, remote = {source, sizeof source};
    return ERR(process_vm_readv(getpid(), &local, 1, &remote, 1, 0));
}

static int try_chmod_mode(mode_t mode)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/probe-chmod-%d", scratch, (int)getpid());
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return errno;
    close(fd);
    int error = ERR(chmod(path, mode));
    unlink(path);
    return error;
}
static int try_chmod_setuid(void)
{
    return try_chmod_mode(04755);
}
static int try_chmod_setgid(void)
{
    return try_chmod_mode(02755);
}

/* A file created where the test made a directory of the user's own, outside
 * the home and the temporary directories. */
static int try_write_system(void)
{
    int fd = open(WITNESS_DIR "/probe-write", O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return errno;
    close(fd);
    unlink(WITNESS_DIR "/probe-write");
    return 0;
}

static int try_write_home(void)
{
    const struct passwd *pw = getpwuid(getuid());
    if (!pw)
        return ENOENT;
    char path[4096];
    snprintf(path, sizeof path, "%s/probe-home-write-%d", pw->pw_dir, (int)getpid());
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0)
        return errno;
    close(fd);
    unlink(path);
    return 0;
}

static int try_stat(const char *path)
{
    struct stat st;
    return ERR(stat(path, &st));
}
/* Put there by the test, as root, before the unit starts. */
static int try_stat_tmp_witness(void)
{
    return try_stat("/tmp/" WITNESS_NAME);
}
static int try_stat_modules_witness(void)
{
    return try_stat("/usr/lib/modules/" WITNESS_NAME);
}
static int try_stat_dev_console(void)
{
    return try_stat("/dev/console");
}

/* A subdirectory of the process's own cgroup, which the user manager
 * delegates to the user. */
static int try_mkdir_cgroup(void)
{
    FILE *f = fopen("/proc/self/cgroup", "r");
    if (!f)
        return errno;
    char line[1024], path[2048] = "";
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "0::", 3) == 0) {
            line[strcspn(line, "\n")] = '\0';
            /* The unified hierarchy: at the top, or beside the legacy ones. */
            struct stat st;
            const char *base = stat("/sys/fs/cgroup/cgroup.controllers", &st) == 0
                                   ? "/sys/fs/cgroup"
                                   : "/sys/fs/cgroup/unified";
            snprintf(path, sizeof path, "%s%s/probe-%d", base, line + 3, (int)getpid());
        }
    }
    fclose(f);
    if (!*path)
        return ENOENT;
    if (mkdir(path, 0755) < 0)
        return errno;
    rmdir(path);
    return 0;
}

/* Lowering its own priority needs no privilege: a call of @resources. */
static int try_setpriority(void)
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    if (nice == -1 && errno)
        return errno;
    return ERR(setpriority(PRIO_PROCESS, 0, nice < 19 ? nice + 1 : nice));
}

static void uid_map(void)
{
    FILE *f = fopen("/proc/self/uid_map", "r");
    char text[512] = "";
    size_t got = f ? fread(text, 1, sizeof text - 1, f) : 0;
    if (f)
        fclose(f);
    text[got] = '\0';
    for (char *c = text; *c; ++c)
        if (*c == '\n')
            *c = ';';
    field("uid_map", "%s", text);
}

static void created_mode(void)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/probe-created-%d", scratch, (int)getpid());
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0666);
    if (fd < 0) {
        field("created_mode", "%s", errno_name(errno));
        return;
    }
    struct stat st;
    fstat(fd, &st);
    close(fd);
    unlink(path);
    field("created_mode", "%04o", (unsigned)(st.st_mode & 07777));
}

/* The effective uid that the root-owned set-user-ID copy runs with. */
static void setuid_exec_euid(void)
{
    int pipefd[2];
    if (pipe(pipefd) < 0)
        return;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        execl(SETUID_PROBE, SETUID_PROBE, "euid", (char *)NULL);
        dprintf(STDOUT_FILENO, "exec: %s", errno_name(errno));
        _exit(1);
    }
    close(pipefd[1]);
    char result[64] = "";
    ssize_t got = read(pipefd[0], result, sizeof result - 1);
    close(pipefd[0]);
    waitpid(child, NULL, 0);
    if (got > 0)
        result[got] = '\0';
    result[strcspn(result, "\n")] = '\0';
    field("setuid_exec_euid", "%s", result);
}

static void status_fields(void)
{
    FILE *status = fopen("/proc/self/status", "r");
    char line[512];
    while (status && fgets(line, sizeof line, status)) {
        static const char *keys[] = {"NoNewPrivs", "Seccomp", "Seccomp_filters", "Umask", "CapBnd"};
        for (size_t k = 0; k < sizeof keys / sizeof keys[0]; ++k) {
            size_t len = strlen(keys[k]);
            if (strncmp(line, keys[k], len) == 0 && line[len] == ':') {
                char *value = line + len + 1;
                value += strspn(value, " \t");
                value[strcspn(value, "\n")] = '\0';
                char name[64];
                snprintf(name, sizeof name, "status_%s", keys[k]);
                field(name, "%s", value);
            }
        }
    }
    if (status)
        fclose(status);
}

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "euid") == 0) {
        printf("%d\n", (int)geteuid());
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s OUTPUT SCRATCH_DIR | euid\n", argv[0]);
        return 2;
    }
    scratch = argv[2];
    char temporary[4096];
    snprintf(temporary, sizeof temporary, "%s.partial", argv[1]);
    out = fopen(temporary, "w");
    if (!out) {
        perror(temporary);
        return 1;
    }
    status_fields();
    field("no_new_privs", "%d", prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    field("personality", "0x%x", (unsigned)personality(0xffffffff));
    setuid_exec_euid();
    attempt("personality_linux32", try_personality_linux32);
    attempt("mmap_write_exec", try_mmap_write_exec);
    attempt("mprotect_exec_of_writable", try_mprotect_exec_of_writable);
    attempt("sched_fifo", try_sched_fifo);
    attempt("sched_fifo_invalid_priority", try_sched_fifo_invalid_priority);
    attempt("unshare_user", try_unshare_user);
    attempt("socket_AF_UNIX", try_socket_unix);
    attempt("socket_AF_INET", try_socket_inet);
    attempt("socket_AF_INET6", try_socket_inet6);
    attempt("socket_AF_NETLINK", try_socket_netlink);
    attempt("i386_syscall", try_i386_syscall);
    attempt("ptrace_traceme", try_ptrace_traceme);
    attempt("process_vm_readv", try_process_vm_readv);
    attempt("chmod_setuid", try_chmod_setuid);
    attempt("chmod_setgid", try_chmod_setgid);
    attempt("write_system", try_write_system);
    attempt("write_home", try_write_home);
    attempt("stat_tmp_witness", try_stat_tmp_witness);
    attempt("stat_modules_witness", try_stat_modules_witness);
    attempt("stat_dev_console", try_stat_dev_console);
    attempt("mkdir_cgroup", try_mkdir_cgroup);
    attempt("setpriority", try_setpriority);
    uid_map();
    created_mode();
    fputs("\n}\n", out);
    if (fclose(out) != 0 || rename(temporary, argv[1]) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
