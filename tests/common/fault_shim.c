/* A fault injector for end-to-end tests, preloaded into the daemon
 * (LD_PRELOAD) with its rules in the environment variable PX_FAULTS:
 *
 *     PX_FAULTS="renameat2:1:kill-after:*.d2;fdatasync:2+:EIO:*.db-wal"
 *
 * A rule is CALL:COUNT:ACTION[:PATTERN], rules are separated by ';'.
 * - CALL: the libc function, by name (see the wrappers below). An
 *   openat2 made through syscall(2) counts as "openat".
 * - COUNT: N acts on the Nth matching call only, N+ on the Nth and every
 *   later one. Only calls of that function whose path matches count.
 * - ACTION: an errno name (the call is not made and fails with it), "stop"
 *   (the process stops itself with SIGSTOP, then makes the call when
 *   continued), "kill" (SIGKILL before the call), "kill-after" (SIGKILL
 *   right after the call returned), "delay=MS" (a pause of MS
 *   milliseconds before the call: a slow disk) or "hang" (the calling
 *   thread never returns from the call, the others go on: a call on a hung
 *   network mount).
 * - PATTERN: fnmatch(3) without flags ('*' matches '/' too) on the absolute
 *   path the call works on: the path argument, a name relative to a
 *   directory descriptor joined to that directory's path, the target of a
 *   rename or link, the file of a descriptor (from /proc/self/fd). Without
 *   one every call matches.
 *
 * With PX_FAULTS_ARMED naming a path, calls are counted and acted on only
 * while that path exists: a test lets the daemon start and do its set-up
 * untouched, then creates the file to arm the rules.
 *
 * Each act but a pause is announced on standard error before it is done:
 *     "px_fault_shim: renameat2 #1 kill-after: /mnt/.pellax-quarantine/<id>.d2"
 * so that a test sees that its fault was reached.
 *
 * The shim is plain C without the sanitizers: in the sanitizer build the
 * runtime linked into the daemon intercepts some of these functions first
 * and reaches the shim as the "next" definition, which reaches libc.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { max_rules = 16, text_size = 256 };

enum action_t { act_errno, act_stop, act_kill, act_kill_after, act_delay, act_hang };

struct rule_t
{
    char call[32];
    unsigned long nth;
    int from_nth_on;
    enum action_t action;
    int err;
    long delay_ms;
    char action_text[32];
    char pattern[text_size];
    atomic_ulong seen;
};

static struct rule_t rules[max_rules];
static int rule_count;
static char armed_path[PATH_MAX];

static struct
{
    char const* name;
    int value;
} const errno_names[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EROFS", EROFS},   {"EINTR", EINTR},
    {"EDQUOT", EDQUOT}, {"EXDEV", EXDEV},   {"EACCES", EACCES}, {"EPERM", EPERM},
    {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN}, {"EBUSY", EBUSY},   {"EMFILE", EMFILE},
    {"EINVAL", EINVAL},
};

static void say(char const* text)
{
    syscall(SYS_write, 2, text, strlen(text));
}

static int parse_action(struct rule_t* r, char const* text)
{
    snprintf(r->action_text, sizeof r->action_text, "%s", text);
    if (strcmp(text, "stop") == 0)
        r->action = act_stop;
    else if (strcmp(text, "kill") == 0)
        r->action = act_kill;
    else if (strcmp(text, "kill-after") == 0)
        r->action = act_kill_after;
    else if (strcmp(text, "hang") == 0)
        r->action = act_hang;
    else if (strncmp(text, "delay=", 6) == 0) {
        char* end = NULL;
        r->action = act_delay;
        r->delay_ms = strtol(text + 6, &end, 10);
        return r->delay_ms > 0 && end && !*end;
    } else {
        for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
            if (strcmp(text, errno_names[i].name) == 0) {
                r->action = act_errno;
                r->err = errno_names[i].value;
                return 1;
            }
        return 0;
    }
    return 1;
}

/* CALL:COUNT:ACTION[:PATTERN]; the pattern may hold ':' itself. */
static int parse_rule(struct rule_t* r, char* text)
{
    char* fields[3];
    char* rest = text;
    for (int i = 0; i < 3; ++i) {
        fields[i] = rest;
        char* colon = rest ? strchr(rest, ':') : NULL;
        if (colon)
            *colon = '\0';
        rest = colon ? colon + 1 : NULL;
    }
    if (!fields[1] || !fields[2] || !*fields[0])
        return 0;
    snprintf(r->call, sizeof r->call, "%s", fields[0]);
    char* end = NULL;
    r->nth = strtoul(fields[1], &end, 10);
    r->from_nth_on = end && *end == '+';
    if (r->nth == 0 || !end || (*end && strcmp(end, "+") != 0))
        return 0;
    snprintf(r->pattern, sizeof r->pattern, "%s", rest ? rest : "");
    return parse_action(r, fields[2]);
}

__attribute__((constructor)) static void read_rules(void)
{
    char const* given = getenv("PX_FAULTS");
    if (!given || !*given)
        return;
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", given);
    char* save = NULL;
    for (char* one = strtok_r(copy, ";", &save); one; one = strtok_r(NULL, ";", &save)) {
        if (rule_count == max_rules || !parse_rule(&rules[rule_count], one)) {
            say("px_fault_shim: bad rule in PX_FAULTS\n");
            _exit(125);
        }
        ++rule_count;
    }
    char const* arm = getenv("PX_FAULTS_ARMED");
    if (arm)
        snprintf(armed_path, sizeof armed_path, "%s", arm);
}

static int armed(void)
{
    return !armed_path[0] || syscall(SYS_faccessat, AT_FDCWD, armed_path, F_OK) == 0;
}

static int has_rule(char const* call)
{
    for (int i = 0; i < rule_count; ++i)
        if (strcmp(rules[i].call, call) == 0)
            return armed();
    return 0;
}

static void fd_path(int fd, char* out)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, PATH_MAX - 1);
    out[n < 0 ? 0 : n] = '\0';
}

static void at_path(int dirfd, char const* name, char* out)
{
    if (!name) {
        fd_path(dirfd, out);
        return;
    }
    if (name[0] == '/') {
        snprintf(out, PATH_MAX, "%s", name);
        return;
    }
    char dir[PATH_MAX];
    if (dirfd == AT_FDCWD) {
        if (!getcwd(dir, sizeof dir))
            dir[0] = '\0';
    } else {
        fd_path(dirfd, dir);
    }
    snprintf(out, PATH_MAX, "%s/%s", dir, name);
}

/* The rule that acts on this call, or NULL. Counts the call in every rule
 * of `call` whose pattern matches. */
static struct rule_t* due(char const* call, char const* path, unsigned long* number)
{
    struct rule_t* acting = NULL;
    for (int i = 0; i < rule_count; ++i) {
        struct rule_t* r = &rules[i];
        if (strcmp(r->call, call) != 0 || (r->pattern[0] && fnmatch(r->pattern, path, 0) != 0))
            continue;
        unsigned long const n = atomic_fetch_add(&r->seen, 1) + 1;
        if (!acting && (n == r->nth || (r->from_nth_on && n > r->nth))) {
            acting = r;
            *number = n;
        }
    }
    return acting;
}

/* Announces and does what comes before the call; false: the call is not
 * made and fails with errno. */
static int before(struct rule_t* r, char const* call, unsigned long n, char const* path)
{
    char text[PATH_MAX + 128];
    snprintf(text, sizeof text, "px_fault_shim: %s #%lu %s: %s\n", call, n, r->action_text, path);
    if (r->action != act_delay)
        say(text);
    switch (r->action) {
    case act_errno:
        errno = r->err;
        return 0;
    case act_stop:
        /* To this thread: it stops before it returns from here. A signal
         * to the process may be taken by another thread while this one
         * goes on with the call. */
        syscall(SYS_tgkill, getpid(), (pid_t)syscall(SYS_gettid), SIGSTOP);
        return 1;
    case act_kill:
        kill(getpid(), SIGKILL);
        return 1;
    case act_kill_after:
        return 1;
    case act_delay: {
        struct timespec pause = {r->delay_ms / 1000, (r->delay_ms % 1000) * 1000000L};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        return 1;
    }
    case act_hang:
        for (;;)
            pause();
    }
    return 1;
}

static void after(struct rule_t* r)
{
    if (r && r->action == act_kill_after)
        kill(getpid(), SIGKILL);
}

static void* next(char const* name)
{
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) {
        say("px_fault_shim: no next definition of a wrapped call\n");
        _exit(125);
    }
    return f;
}

/* The body of every wrapper: RET is the return type, PATH_EXPR fills
 * `path`, CALL_EXPR makes the real call through `real`. */
#define PX_WRAP(RET, NAME, PARAMS, PATH_EXPR, CALL_EXPR)                                                   \
    RET NAME PARAMS                                                                                      \
    {                                                                                                    \
        static RET(*real) PARAMS;                                                                        \
        if (!real)                                                                                       \
            real = (RET(*) PARAMS)next(#NAME);                                                           \
        struct rule_t* r = NULL;                                                                         \
        if (rule_count && has_rule(#NAME)) {                                                             \
            int const saved = errno;                                                                     \
            char path[PATH_MAX];                                                                         \
            PATH_EXPR;                                                                                   \
            unsigned long n = 0;                                                                         \
            r = due(#NAME, path, &n);                                                                    \
            if (r && !before(r, #NAME, n, path))                                                         \
                return (RET)-1;                                                                          \
            errno = saved;                                                                               \
        }                                                                                                \
        RET const result = CALL_EXPR;                                                                    \
        int const err = errno;                                                                           \
        after(r);                                                                                        \
        errno = err;                                                                                     \
        return result;                                                                                   \
    }

PX_WRAP(int, rename, (char const* from, char const* to), at_path(AT_FDCWD, to, path), real(from, to))
PX_WRAP(int, renameat, (int fd1, char const* from, int fd2, char const* to), at_path(fd2, to, path),
        real(fd1, from, fd2, to))
PX_WRAP(int, renameat2, (int fd1, char const* from, int fd2, char const* to, unsigned flags),
        at_path(fd2, to, path), real(fd1, from, fd2, to, flags))
PX_WRAP(int, link, (char const* from, char const* to), at_path(AT_FDCWD, to, path), real(from, to))
PX_WRAP(int, linkat, (int fd1, char const* from, int fd2, char const* to, int flags), at_path(fd2, to, path),
        real(fd1, from, fd2, to, flags))
PX_WRAP(int, unlink, (char const* name), at_path(AT_FDCWD, name, path), real(name))
PX_WRAP(int, unlinkat, (int fd, char const* name, int flags), at_path(fd, name, path), real(fd, name, flags))
PX_WRAP(int, mkdir, (char const* name, mode_t mode), at_path(AT_FDCWD, name, path), real(name, mode))
PX_WRAP(int, mkdirat, (int fd, char const* name, mode_t mode), at_path(fd, name, path), real(fd, name, mode))
PX_WRAP(int, fsync, (int fd), fd_path(fd, path), real(fd))
PX_WRAP(int, fdatasync, (int fd), fd_path(fd, path), real(fd))
PX_WRAP(int, fchmod, (int fd, mode_t mode), fd_path(fd, path), real(fd, mode))
PX_WRAP(int, ftruncate, (int fd, off_t size), fd_path(fd, path), real(fd, size))
PX_WRAP(int, ftruncate64, (int fd, off_t size), fd_path(fd, path), real(fd, size))
PX_WRAP(ssize_t, write, (int fd, void const* buf, size_t n), fd_path(fd, path), real(fd, buf, n))
PX_WRAP(ssize_t, pwrite, (int fd, void const* buf, size_t n, off_t at), fd_path(fd, path), real(fd, buf, n, at))
PX_WRAP(ssize_t, pwrite64, (int fd, void const* buf, size_t n, off_t at), fd_path(fd, path),
        real(fd, buf, n, at))
PX_WRAP(ssize_t, pread, (int fd, void* buf, size_t n, off_t at), fd_path(fd, path), real(fd, buf, n, at))
PX_WRAP(ssize_t, pread64, (int fd, void* buf, size_t n, off_t at), fd_path(fd, path), real(fd, buf, n, at))

/* The opens take a mode only with O_CREAT or O_TMPFILE. */
static mode_t mode_of(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

static int opened(char const* call, int dirfd, char const* name, int flags, mode_t mode)
{
    static int (*real_openat)(int, char const*, int, ...);
    if (!real_openat)
        real_openat = (int (*)(int, char const*, int, ...))next("openat");
    struct rule_t* r = NULL;
    if (rule_count && has_rule(call)) {
        int const saved = errno;
        char path[PATH_MAX];
        at_path(dirfd, name, path);
        unsigned long n = 0;
        r = due(call, path, &n);
        if (r && !before(r, call, n, path))
            return -1;
        errno = saved;
    }
    int const fd = real_openat(dirfd, name, flags, mode);
    int const err = errno;
    after(r);
    errno = err;
    return fd;
}

#define PX_OPEN(NAME)                                                                                    \
    int NAME(char const* name, int flags, ...)                                                           \
    {                                                                                                    \
        va_list ap;                                                                                      \
        va_start(ap, flags);                                                                             \
        mode_t const mode = mode_of(flags, ap);                                                          \
        va_end(ap);                                                                                      \
        return opened(#NAME, AT_FDCWD, name, flags, mode);                                               \
    }
#define PX_OPENAT(NAME)                                                                                  \
    int NAME(int dirfd, char const* name, int flags, ...)                                                \
    {                                                                                                    \
        va_list ap;                                                                                      \
        va_start(ap, flags);                                                                             \
        mode_t const mode = mode_of(flags, ap);                                                          \
        va_end(ap);                                                                                      \
        return opened(#NAME, dirfd, name, flags, mode);                                                  \
    }

PX_OPEN(open)
PX_OPEN(open64)
PX_OPENAT(openat)
PX_OPENAT(openat64)

/* openat2 has no libc function: it is made through syscall(2), which takes
 * up to six arguments of a register's width; every other number goes on
 * unseen. */
long syscall(long number, ...)
{
    static long (*real)(long, ...);
    if (!real)
        real = (long (*)(long, ...))next("syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_openat2
    struct rule_t* r = NULL;
    if (number == SYS_openat2 && rule_count && has_rule("openat")) {
        int const saved = errno;
        char path[PATH_MAX];
        at_path((int)a[0], (char const*)a[1], path);
        unsigned long n = 0;
        r = due("openat", path, &n);
        if (r && !before(r, "openat", n, path))
            return -1;
        errno = saved;
    }
    long const result = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    int const err = errno;
    after(r);
    errno = err;
    return result;
#else
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
#endif
}
