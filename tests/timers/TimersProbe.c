// Each case a few steps with the timers (timerfd, POSIX timers, setitimer and alarm), printing
// what a program sees of them: results, errors, counts, what a read or a signal brings, and times
// coarsely enough that a loaded machine prints the same. Run on the kernel's timers and on the
// clock interposer's, the two print the same. On standard error it says whose timerfd it had.
//
// timers_probe CASE

#define _GNU_SOURCE
#include <errno.h>
#include <linux/filter.h>
#include <linux/kcmp.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Exercises Linux timer calls one named case per process and prints the outcomes as text that can
// be compared between runs. main picks the case from its table, or by name where the case needs an
// argument, and the exec cases start the program again as exec-child. Case functions pass each
// result straight to the Say helpers, which read errno, so no other call may come between. Kernel
// timer counts go to standard error and stay out of the compared output. Cases leave descriptors,
// signal masks, limits and filters changed, so they rely on the process ending afterwards.
#define MS 1000000L

// The timer call is usually written as the argument, so errno is still its own when a negative
// result is printed here. A literal -1 reports the errno of the call made just before.
static void Say(const char* what, long result) {
    if (result < 0) {
        printf("%s: -1 %s\n", what, strerrorname_np(errno));
    } else {
        printf("%s: %ld\n", what, result);
    }
}

static struct itimerspec Spec(long valueNs, long intervalNs) {
    // Both arguments are nanoseconds, and the interval comes first in the struct: Spec(10000 * MS,
    // 0) gives a value of 10 s and 0 ns, Spec(30 * MS, 0) one of 0 s and 30000000 ns.
    struct itimerspec spec = {{intervalNs / 1000000000L, intervalNs % 1000000000L},
                              {valueNs / 1000000000L, valueNs % 1000000000L}};
    return spec;
}

// A reading as whole seconds and whether a part is left, e.g. "9s+ every 1s".
static void SayReading(const char* what, const struct itimerspec* spec) {
    // Seconds are cut, not rounded: a 10 s timer read a moment after arming has 9.99 s left and
    // prints as "9s+", and goes on doing so for almost a second, which hides small delays.
    printf("%s: %llds%s every %llds%s\n", what, (long long)spec->it_value.tv_sec,
           spec->it_value.tv_nsec != 0 ? "+" : "", (long long)spec->it_interval.tv_sec,
           spec->it_interval.tv_nsec != 0 ? "+" : "");
}

// Reading a timerfd takes its 8-byte count of expirations and resets it to zero. With nothing
// expired, a non-blocking descriptor fails with EAGAIN and a blocking one waits.
static void SayCount(const char* what, int fd) {
    uint64_t count = 0;
    const ssize_t got = read(fd, &count, sizeof count);
    if (got < 0) {
        Say(what, -1);
    } else {
        printf("%s: %zd bytes, count %llu\n", what, got, (unsigned long long)count);
    }
}

// Gives 1 once the descriptor is readable, 0 when the timeout passes first and -1 on an error. A
// timeout of 0 looks without waiting, and the count stays unread.
static int Ready(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs);
}

// How many of the process's timers the kernel keeps, on standard error: its timerfds, its POSIX
// timers and whether its ITIMER_REAL is armed (asked of the kernel itself).
static void SayKernelTimers(void) {
    int timerfds = 0;
    // Descriptors numbered 1024 and above are not looked at. A closed number makes readlink fail,
    // and the size test below then skips it.
    for (int fd = 0; fd < 1024; ++fd) {
        char path[64];
        char link[64] = "";
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        // readlink adds no terminator; the zeroed buffer and the byte held back here keep the text
        // terminated for strcmp.
        const ssize_t size = readlink(path, link, sizeof link - 1);
        timerfds += size > 0 && strcmp(link, "anon_inode:[timerfd]") == 0;
    }
    int timers = 0;
    FILE* list = fopen("/proc/self/timers", "r");
    char line[256];
    while (list != NULL && fgets(line, sizeof line, list) != NULL) {
        // A timer takes several lines in this list, and the one starting with "ID:" is counted. If
        // the list cannot be opened the count stays 0.
        timers += strncmp(line, "ID:", 3) == 0;
    }
    if (list != NULL) {
        fclose(list);
    }
    // Stays all zero, and so reads as off, if the call below fails.
    struct itimerval real = {{0, 0}, {0, 0}};
    syscall(SYS_getitimer, ITIMER_REAL, &real, 0, 0, 0, 0);  // six, as an interposer may read
    fprintf(stderr, "kernel: %d timerfds, %d timers, alarm %s\n", timerfds, timers,
            real.it_value.tv_sec != 0 || real.it_value.tv_usec != 0 ? "on" : "off");
}

static int64_t Now(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    // The LL constant makes the product 64 bits wide whatever the width of long.
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

static void TimerfdOneShot(void) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    SayKernelTimers();
    // Nothing has been armed yet, so the non-blocking read fails with EAGAIN instead of waiting.
    SayCount("read before", fd);
    struct itimerspec reading;
    Say("gettime", timerfd_gettime(fd, &reading));
    SayReading("disarmed", &reading);
    struct itimerspec spec = Spec(30 * MS, 0);
    Say("settime", timerfd_settime(fd, 0, &spec, NULL));
    // The 30 ms have hardly begun, so 0 is expected here, and 1 from the longer wait that follows.
    Say("ready at once", Ready(fd, 0));
    Say("ready within 5s", Ready(fd, 5000));
    SayCount("read", fd);
    // The read before took the count of 1, and a one-shot timer adds no more, so this one fails
    // with EAGAIN.
    SayCount("read again", fd);
    Say("gettime", timerfd_gettime(fd, &reading));
    SayReading("after", &reading);
    spec = Spec(10000 * MS, 0);
    Say("settime", timerfd_settime(fd, 0, &spec, NULL));
    Say("gettime", timerfd_gettime(fd, &reading));
    SayReading("armed", &reading);
    // A zero value disarms whatever the interval says; the 3 s interval is given so that the
    // reading afterwards shows what becomes of it.
    spec = Spec(0, 3000 * MS);
    struct itimerspec old;
    Say("disarm", timerfd_settime(fd, 0, &spec, &old));
    // The old setting is the time left on the 10 s timer, not the value it was armed with, so it
    // prints as "9s+ every 0s".
    SayReading("old", &old);
    Say("gettime", timerfd_gettime(fd, &reading));
    SayReading("disarmed", &reading);
}

// Absolute, 10.5 periods in the past: the first read counts the 11 expirations missed.
static void TimerfdMissedPeriods(clockid_t clock) {
    const int fd = timerfd_create(clock, 0);
    SayKernelTimers();
    struct itimerspec spec = Spec(0, 1000 * MS);
    // The clock must already read more than 10.5 s, as a negative start time would be refused.
    // With the start at T, expirations fall at T, T+1 s and so on to T+10 s.
    const int64_t start = Now(clock) - 10500 * MS;
    spec.it_value.tv_sec = start / 1000000000LL;
    spec.it_value.tv_nsec = start % 1000000000LL;
    Say("settime", timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, NULL));
    SayCount("read", fd);
    struct itimerspec reading;
    Say("gettime", timerfd_gettime(fd, &reading));
    // The next expiration is T+11 s, half a second ahead, so the value prints as "0s+".
    SayReading("next", &reading);
    // Setting it again drops the expirations not yet read.
    Say("settime", timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, NULL));
    // The same past start time has expired again at once, so the descriptor is readable without a
    // real wait.
    Say("ready within 5s", Ready(fd, 5000));
    // Without TFD_TIMER_ABSTIME the same numbers are a delay from now, so the timer starts afresh
    // with nothing expired and the poll below finds nothing.
    Say("settime again", timerfd_settime(fd, 0, &spec, NULL));
    Say("ready at once", Ready(fd, 0));
}

static void TimerfdBlocking(void) {
    const int fd = timerfd_create(CLOCK_BOOTTIME, 0);
    SayKernelTimers();
    struct itimerspec spec = Spec(20 * MS, 0);
    Say("settime", timerfd_settime(fd, 0, &spec, NULL));
    // The descriptor was made without TFD_NONBLOCK, so this read sleeps until the 20 ms are over
    // and then brings a count of 1.
    SayCount("blocking read", fd);
    uint32_t small;
    // The buffer is smaller than the 8-byte count, which is an error of its own (EINVAL). The one
    // expiration is already taken, so a read that waited first would never return.
    Say("read of 4 bytes", read(fd, &small, sizeof small));
}

static void TimerfdEpoll(void) {
    const int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    SayKernelTimers();
    const int epoll = epoll_create1(0);
    struct epoll_event event = {EPOLLIN, {.fd = fd}};
    Say("epoll_ctl", epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event));
    struct itimerspec spec = Spec(20 * MS, 20 * MS);
    Say("settime", timerfd_settime(fd, 0, &spec, NULL));
    // epoll is level-triggered here: without the read in each round, the next epoll_wait would
    // report the same expiration again.
    for (int round = 0; round < 3; ++round) {
        struct epoll_event got;
        const int n = epoll_wait(epoll, &got, 1, 5000);
        // got is filled in only when an event came, so n is tested before its data is looked at.
        printf("epoll_wait: %d, %s\n", n, n == 1 && got.data.fd == fd ? "the timer" : "?");
        uint64_t count = 0;
        // On a loaded machine several 20 ms periods may pass before the read, so the exact count
        // is not printed.
        printf("read: %s\n",
               read(fd, &count, sizeof count) == 8 && count >= 1 ? "at least one" : "?");
    }
}

static void TimerfdErrors(void) {
    // 0x4 is neither TFD_NONBLOCK nor TFD_CLOEXEC, the two flags the call knows.
    Say("create with bad flags", timerfd_create(CLOCK_MONOTONIC, 0x4));
    Say("create on a CPU clock", timerfd_create(CLOCK_PROCESS_CPUTIME_ID, 0));
    Say("create on a coarse clock", timerfd_create(CLOCK_MONOTONIC_COARSE, 0));
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    SayKernelTimers();
    struct itimerspec spec = Spec(MS, 0);
    // Nanoseconds must lie between 0 and 999999999, so this is one past the end; the interval of
    // -1 further down is one before the start.
    spec.it_value.tv_nsec = 1000000000L;
    Say("settime a nanosecond too many", timerfd_settime(fd, 0, &spec, NULL));
    // The spec is built anew before each bad field, so that each call has a single thing wrong
    // with it.
    spec = Spec(MS, 0);
    spec.it_interval.tv_nsec = -1;
    Say("settime a negative interval", timerfd_settime(fd, 0, &spec, NULL));
    spec = Spec(MS, 0);
    Say("settime with bad flags", timerfd_settime(fd, 0x10, &spec, NULL));
    Say("settime with no value", timerfd_settime(fd, 0, NULL, NULL));
    Say("gettime into nothing", timerfd_gettime(fd, NULL));
    int pipes[2];
    if (pipe(pipes) != 0) {
        return;
    }
    // The pipe is an open descriptor but no timerfd, which is a different error (EINVAL) from a
    // number that is not open at all (EBADF).
    Say("settime of a pipe", timerfd_settime(pipes[0], 0, &spec, NULL));
    struct itimerspec reading;
    Say("gettime of a pipe", timerfd_gettime(pipes[0], &reading));
    Say("settime of no descriptor", timerfd_settime(-1, 0, &spec, NULL));
    // A closed timerfd is gone, and its number, taken by a pipe, is the pipe's.
    close(fd);
    // dup takes the lowest free number, which is the one just closed as long as those below it are
    // in use. Anything remembered about the timer by its number is stale from here on.
    const int again = dup(pipes[1]);
    printf("same number: %s\n", again == fd ? "yes" : "no");
    Say("settime of the closed one", timerfd_settime(again, 0, &spec, NULL));
}

// The same, where kcmp(2) may not be called (as under a container's seccomp filter).
static void TimerfdWithoutKcmp(void) {
    // Loads the system call's number; if it is kcmp, execution falls to the return of EPERM,
    // otherwise it jumps over that one statement to the return that allows the call.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_kcmp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    // The kernel asks for this before it lets an unprivileged process install a filter, so it has
    // to come first.
    Say("no new privileges", prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0));
    // A filter cannot be taken off again, so it holds for both cases run below and until the
    // process ends.
    Say("seccomp", prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program));
    // Shows that the filter is in force: -1 EPERM is expected.
    Say("kcmp", syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, 0, 0, 0));
    TimerfdErrors();
    TimerfdOneShot();
}

// The alarm clocks (which need CAP_WAKE_ALARM: both fail alike without) and TAI.
static void OtherClocks(void) {
    Say("timerfd on TAI", timerfd_create(CLOCK_TAI, 0));
    const int fd = timerfd_create(CLOCK_BOOTTIME_ALARM, TFD_NONBLOCK);
    // Prints 0 in place of the descriptor, whose number may differ from run to run.
    Say("timerfd on the boot-time alarm clock", fd >= 0 ? 0 : -1);
    struct itimerspec spec = Spec(10000 * MS, 0);
    struct itimerspec reading;
    if (fd >= 0) {
        Say("settime", timerfd_settime(fd, 0, &spec, NULL));
        Say("gettime", timerfd_gettime(fd, &reading));
        SayReading("armed", &reading);
        SayKernelTimers();
    }
    struct sigevent event = {0};
    // With SIGEV_NONE an expiry sends nothing, so these timers are just armed and read.
    event.sigev_notify = SIGEV_NONE;
    const clockid_t clocks[] = {CLOCK_TAI, CLOCK_REALTIME_ALARM};
    for (size_t i = 0; i < 2; ++i) {
        timer_t timer;
        const int made = timer_create(clocks[i], &event, &timer);
        Say(i == 0 ? "timer on TAI" : "timer on the real-time alarm clock", made);
        if (made == 0) {
            Say("settime", timer_settime(timer, 0, &spec, NULL));
            Say("gettime", timer_gettime(timer, &reading));
            SayReading("armed", &reading);
            SayKernelTimers();
        }
    }
}

// The same under a limit of descriptors too low for the interposer's own above 100.
static void TimerfdFewDescriptors(void) {
    // The soft and the hard limit both become 50, so new descriptors must be numbered 49 or below,
    // and an unprivileged process cannot raise the limit again.
    const struct rlimit few = {50, 50};
    Say("setrlimit", setrlimit(RLIMIT_NOFILE, &few));
    TimerfdOneShot();
}

// Must run before the timer is armed. Blocked, the signal stays pending until sigtimedwait takes
// it; unblocked, the default action of the signals used here would end the process. The mask is
// the calling thread's, and threads it starts later inherit it.
static sigset_t Blocked(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    return set;
}

static void SayTaken(const sigset_t* set) {
    siginfo_t info;
    // The wait ends after 5 s, so a signal that never comes prints an EAGAIN line instead of
    // hanging the case.
    struct timespec bound = {5, 0};
    const int signal = sigtimedwait(set, &info, &bound);
    if (signal < 0) {
        Say("sigtimedwait", -1);
        return;
    }
    printf("signal %d, code %s, value %d, overrun %d\n", signal,
           info.si_code == SI_TIMER ? "SI_TIMER" : "other", info.si_value.sival_int,
           info.si_overrun);
}

static void PosixSignal(void) {
    const int number = SIGRTMIN + 1;
    const sigset_t set = Blocked(number);
    struct sigevent event = {0};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = number;
    // Comes back in the signal's si_value, which shows that the signal belongs to this timer.
    event.sigev_value.sival_int = 42;
    timer_t timer;
    Say("create", timer_create(CLOCK_MONOTONIC, &event, &timer));
    struct itimerspec spec = Spec(20 * MS, 0);
    Say("settime", timer_settime(timer, 0, &spec, NULL));
    SayKernelTimers();
    SayTaken(&set);
    Say("getoverrun", timer_getoverrun(timer));
    struct itimerspec reading;
    Say("gettime", timer_gettime(timer, &reading));
    SayReading("after", &reading);
    // The timer's id is no longer valid after this, so the two calls that follow are expected to
    // fail.
    Say("delete", timer_delete(timer));
    Say("gettime after delete", timer_gettime(timer, &reading));
    Say("settime after delete", timer_settime(timer, 0, &spec, NULL));
}

// Absolute, 10.5 periods in the past: one signal, with 10 overruns.
static void PosixOverrun(void) {
    const sigset_t set = Blocked(SIGUSR1);
    struct sigevent event = {0};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    event.sigev_value.sival_int = 7;
    timer_t timer;
    Say("create", timer_create(CLOCK_REALTIME, &event, &timer));
    struct itimerspec spec = Spec(0, 1000 * MS);
    // As with the timerfd, the 11 expirations lie at T to T+10 s. A timer has at most one signal
    // pending, so the first is delivered and the other 10 become its overrun count.
    const int64_t start = Now(CLOCK_REALTIME) - 10500 * MS;
    spec.it_value.tv_sec = start / 1000000000LL;
    spec.it_value.tv_nsec = start % 1000000000LL;
    Say("settime", timer_settime(timer, TIMER_ABSTIME, &spec, NULL));
    SayKernelTimers();
    SayTaken(&set);
    // The count belongs to the signal last delivered, so it is asked for after SayTaken has
    // accepted that signal.
    Say("getoverrun", timer_getoverrun(timer));
    struct itimerspec reading;
    Say("gettime", timer_gettime(timer, &reading));
    SayReading("next", &reading);
}

static void PosixDefaultEvent(void) {
    const sigset_t set = Blocked(SIGALRM);
    timer_t timer;
    // A null event stands for SIGALRM with the timer's id as its value. The id may differ between
    // runs, so the signal is taken here without SayTaken, which would print it.
    Say("create", timer_create(CLOCK_BOOTTIME, NULL, &timer));
    struct itimerspec spec = Spec(10 * MS, 0);
    Say("settime", timer_settime(timer, 0, &spec, NULL));
    SayKernelTimers();
    siginfo_t info;
    struct timespec bound = {5, 0};
    const int signal = sigtimedwait(&set, &info, &bound);
    printf("signal %s, code %s\n", signal == SIGALRM ? "SIGALRM" : "?",
           info.si_code == SI_TIMER ? "SI_TIMER" : "other");
}

// Carries lines from OnTimer to PosixThread, so that the main thread does the printing and can
// wait for them with a bound.
static int gNotify[2];
// Set before the timer is made, so OnTimer finds it filled in.
static pid_t gMainThread;

static void OnTimer(union sigval value) {
    char line[64];
    const int size = snprintf(line, sizeof line, "thread ran: value %d, %s\n", value.sival_int,
                              gettid() != gMainThread ? "another thread" : "the main thread");
    // The line goes out in a single write far below PIPE_BUF, so lines of two notification threads
    // cannot mix in the pipe.
    if (write(gNotify[1], line, (size_t)size) < 0) {
        abort();
    }
}

// Marked unused because the case table leaves it out under ThreadSanitizer, where nothing else
// would refer to it.
__attribute__((unused)) static void PosixThread(void) {
    gMainThread = gettid();
    if (pipe(gNotify) != 0) {
        return;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    struct sigevent event = {0};
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = OnTimer;
    event.sigev_notify_attributes = &attributes;
    event.sigev_value.sival_int = 99;
    timer_t timer;
    Say("create", timer_create(CLOCK_MONOTONIC, &event, &timer));
    pthread_attr_destroy(&attributes);  // copied at timer_create
    struct itimerspec spec = Spec(20 * MS, 30 * MS);
    Say("settime", timer_settime(timer, 0, &spec, NULL));
    SayKernelTimers();
    // The first line is due after 20 ms and the second 30 ms later; each round waits up to 5 s for
    // one.
    for (int round = 0; round < 2; ++round) {
        char line[64] = "";
        ssize_t got = 0;
        if (Ready(gNotify[0], 5000) == 1) {
            got = read(gNotify[0], line, sizeof line - 1);
        }
        printf("%s", got > 0 ? line : "no thread ran\n");
    }
    // The pipe is left open, so a notification thread still running after the delete can write its
    // line without failing.
    Say("delete", timer_delete(timer));
}

static void PosixThreadId(void) {
    const int number = SIGRTMIN + 2;
    const sigset_t set = Blocked(number);
    struct sigevent event = {0};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = number;
    event.sigev_value.sival_int = 5;
    // The signal goes to this one thread, the one that blocked it and waits for it, rather than to
    // the process as a whole.
    event._sigev_un._tid = gettid();
    timer_t timer;
    Say("create", timer_create(CLOCK_MONOTONIC, &event, &timer));
    struct itimerspec spec = Spec(20 * MS, 0);
    Say("settime", timer_settime(timer, 0, &spec, NULL));
    SayKernelTimers();
    SayTaken(&set);
    event._sigev_un._tid = 1;  // no thread of this process
    Say("create for another process's thread", timer_create(CLOCK_MONOTONIC, &event, &timer));
}

static void PosixErrors(void) {
    struct sigevent event = {0};
    timer_t timer;
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = 0;
    Say("create with signal 0", timer_create(CLOCK_MONOTONIC, &event, &timer));
    // Signal numbers on Linux commonly end at 64, so 0 and 65 are the nearest values outside the
    // range.
    event.sigev_signo = 65;
    Say("create with signal 65", timer_create(CLOCK_MONOTONIC, &event, &timer));
    event.sigev_notify = 77;
    event.sigev_signo = SIGUSR1;
    Say("create with no such notification", timer_create(CLOCK_MONOTONIC, &event, &timer));
    event.sigev_notify = SIGEV_NONE;
    Say("create on a coarse clock", timer_create(CLOCK_MONOTONIC_COARSE, &event, &timer));
    Say("create", timer_create(CLOCK_MONOTONIC, &event, &timer));
    struct itimerspec spec = Spec(10000 * MS, 2000 * MS);
    Say("settime", timer_settime(timer, 0, &spec, NULL));
    SayKernelTimers();
    struct itimerspec reading;
    Say("gettime", timer_gettime(timer, &reading));
    SayReading("armed", &reading);
    // The other fields keep the valid 10 s and 2 s, so the nanoseconds alone are at fault.
    spec.it_value.tv_nsec = 1000000000L;
    struct itimerspec old;
    Say("settime a nanosecond too many", timer_settime(timer, 0, &spec, &old));
    Say("settime with no value", timer_settime(timer, 0, NULL, &old));
    Say("gettime into nothing", timer_gettime(timer, NULL));
    Say("getitimer into nothing", getitimer(ITIMER_REAL, NULL));
    Say("setitimer with no value", setitimer(ITIMER_REAL, NULL, NULL));
    // Disarmed, a signal's timer reads 0 (the kernel's SIGEV_NONE timer reads what it had left).
    const sigset_t set = Blocked(SIGUSR2);
    (void)set;
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR2;
    // Reuses the variable, not the timer: the first one stays armed, so the kernel's own count,
    // where it keeps them, is now 2.
    Say("create", timer_create(CLOCK_MONOTONIC, &event, &timer));
    spec = Spec(10000 * MS, 2000 * MS);
    Say("settime", timer_settime(timer, 0, &spec, NULL));
    SayKernelTimers();
    // The zero value disarms; old then holds what was left, printed as "9s+ every 2s".
    spec = Spec(0, 2000 * MS);
    Say("disarm", timer_settime(timer, 0, &spec, &old));
    SayReading("old", &old);
    Say("gettime", timer_gettime(timer, &reading));
    SayReading("disarmed", &reading);
}

static void Itimer(void) {
    // The interval comes first in the struct, so this is a single expiry after 10 s. SIGALRM is
    // not blocked in this case, so the timer must be replaced or disarmed before it runs out.
    struct itimerval value = {{0, 0}, {10, 0}};
    struct itimerval old;
    Say("setitimer", setitimer(ITIMER_REAL, &value, &old));
    SayKernelTimers();
    printf("old: %lds %ldus every %lds\n", (long)old.it_value.tv_sec, (long)old.it_value.tv_usec,
           (long)old.it_interval.tv_sec);
    struct itimerval now;
    Say("getitimer", getitimer(ITIMER_REAL, &now));
    printf("now: %lds every %lds\n", (long)now.it_value.tv_sec, (long)now.it_interval.tv_sec);
    // alarm and ITIMER_REAL are one timer: this replaces the 10 s one and returns what it had
    // left, in whole seconds. The next call returns the 3 s in the same way and cancels, and the
    // one after finds nothing.
    Say("alarm(3)", alarm(3));
    Say("alarm(0)", alarm(0));
    Say("alarm(0) again", alarm(0));
    // Microseconds end at 999999, so this is one too many.
    value.it_value.tv_usec = 1000000;
    Say("setitimer a microsecond too many", setitimer(ITIMER_REAL, &value, NULL));
    // First expiry after 5 s, then every 2.5 s; read at once it prints as "4s every 2s 500000us".
    struct itimerval periodic = {{2, 500000}, {5, 0}};
    Say("setitimer periodic", setitimer(ITIMER_REAL, &periodic, NULL));
    Say("getitimer", getitimer(ITIMER_REAL, &now));
    printf("now: %lds every %lds %ldus\n", (long)now.it_value.tv_sec, (long)now.it_interval.tv_sec,
           (long)now.it_interval.tv_usec);
    struct itimerval zero = {{0, 0}, {0, 0}};
    Say("disarm", setitimer(ITIMER_REAL, &zero, NULL));
    Say("getitimer", getitimer(ITIMER_REAL, &now));
    printf("now: %lds %ldus every %lds %ldus\n", (long)now.it_value.tv_sec,
           (long)now.it_value.tv_usec, (long)now.it_interval.tv_sec, (long)now.it_interval.tv_usec);
    // The CPU-time timers are the kernel's.
    struct itimerval cpu = {{0, 0}, {100, 0}};
    Say("setitimer virtual", setitimer(ITIMER_VIRTUAL, &cpu, NULL));
    Say("getitimer virtual", getitimer(ITIMER_VIRTUAL, &now));
    printf("virtual: %lds\n", (long)now.it_value.tv_sec);
}

static void ItimerExpires(void) {
    const sigset_t set = Blocked(SIGALRM);
    // One expiry after 30000 microseconds, which is 30 ms.
    struct itimerval value = {{0, 0}, {0, 30000}};
    Say("setitimer", setitimer(ITIMER_REAL, &value, NULL));
    SayKernelTimers();
    struct timespec bound = {5, 0};
    printf("signal %s\n", sigtimedwait(&set, NULL, &bound) == SIGALRM ? "SIGALRM" : "?");
    struct itimerval now;
    Say("getitimer", getitimer(ITIMER_REAL, &now));
    printf("now: %lds %ldus\n", (long)now.it_value.tv_sec, (long)now.it_value.tv_usec);
    // The earlier timer has run out, so there is nothing left to report and this returns 0.
    Say("alarm(1)", alarm(1));
    printf("signal %s\n", sigtimedwait(&set, NULL, &bound) == SIGALRM ? "SIGALRM" : "?");
    Say("alarm(0)", alarm(0));
}

// A forked child has none of its parent's POSIX timers and no alarm.
__attribute__((unused)) static void Fork(void) {
    struct sigevent event = {0};
    event.sigev_notify = SIGEV_NONE;
    timer_t timer;
    Say("create", timer_create(CLOCK_MONOTONIC, &event, &timer));
    struct itimerspec spec = Spec(10000 * MS, 0);
    Say("settime", timer_settime(timer, 0, &spec, NULL));
    SayKernelTimers();
    Say("alarm(100)", alarm(100));
    SayKernelTimers();
    // Text still in the buffer would be copied into the child and printed twice.
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        struct itimerspec reading;
        // The id is a copy of the parent's, but the timer behind it was not inherited, so an error
        // is expected.
        Say("child: gettime", timer_gettime(timer, &reading));
        Say("child: alarm(0)", alarm(0));
        Say("child: create", timer_create(CLOCK_MONOTONIC, &event, &timer));
        Say("child: settime", timer_settime(timer, 0, &spec, NULL));
        Say("child: gettime", timer_gettime(timer, &reading));
        SayReading("child: armed", &reading);
        // _exit does not flush stdio, so the child's lines are written out first.
        fflush(stdout);
        _exit(0);
    }
    int status;
    // Waiting here puts the child's lines before the parent's last ones, so the output has a fixed
    // order.
    waitpid(child, &status, 0);
    struct itimerspec reading;
    Say("gettime", timer_gettime(timer, &reading));
    SayReading("armed", &reading);
    // Prints 1 if at least 99 of the 100 seconds are left, so a small delay does not change the
    // line.
    Say("alarm(0)", alarm(0) >= 99);
}

// An exec keeps the alarm (ITIMER_REAL, its interval too), and only that.
static void Exec(const char* self) {
    // An interval of 7 s and a first expiry after 100 s: two different numbers, so the program
    // after the exec shows whether each was kept.
    struct itimerval value = {{7, 0}, {100, 0}};
    Say("setitimer", setitimer(ITIMER_REAL, &value, NULL));
    SayKernelTimers();
    fflush(stdout);
    // self is argv[0], and execl does not search PATH, so the probe has to be started by a path
    // that is valid from its working directory.
    execl(self, self, "exec-child", (char*)NULL);
    // Reached only when execl failed; main then returns 1.
    Say("execl", -1);
}

// A vfork's child is a process of its own: it has no alarm, and the program it execs none either.
static void VforkExec(const char* self) {
    Say("alarm(100)", alarm(100));
    SayKernelTimers();
    fflush(stdout);
    // The child borrows the parent's memory while the parent is suspended, so it does nothing but
    // exec or, if that fails, leave with _exit.
    const pid_t child = vfork();
    if (child == 0) {
        execl(self, self, "exec-child", (char*)NULL);
        _exit(127);
    }
    int status;
    waitpid(child, &status, 0);
    Say("child's exit", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    // The parent's own alarm must have outlived the child's exec, so the seconds left are expected
    // here, not 0.
    Say("alarm(0)", alarm(0));
}

// Run through the name exec-child, which is not in the table and so is not listed as a case.
static void ExecChild(void) {
    SayKernelTimers();
    struct itimerval now;
    Say("after exec: getitimer", getitimer(ITIMER_REAL, &now));
    printf("after exec: %lds every %lds\n", (long)now.it_value.tv_sec,
           (long)now.it_interval.tv_sec);
    Say("after exec: alarm(0)", alarm(0));
    printf("after exec: %s\n", getenv("VLXSIM_CLOCK_ALARM") == NULL ? "no variable" : "a variable");
}

int main(int argc, char** argv) {
    // An entry with a null function is there for the listing; main calls those cases by name
    // further down, since they take a clock or the program's path.
    static const struct {
        const char* name;
        void (*run)(void);
    } cases[] = {
        {"timerfd-one-shot", TimerfdOneShot},
        {"timerfd-missed-monotonic", NULL},
        {"timerfd-missed-realtime", NULL},
        {"timerfd-blocking", TimerfdBlocking},
        {"timerfd-epoll", TimerfdEpoll},
        {"timerfd-errors", TimerfdErrors},
        {"timerfd-without-kcmp", TimerfdWithoutKcmp},
        {"timerfd-few-descriptors", TimerfdFewDescriptors},
        {"other-clocks", OtherClocks},
        {"posix-signal", PosixSignal},
        {"posix-overrun", PosixOverrun},
        {"posix-default-event", PosixDefaultEvent},
#ifndef __SANITIZE_THREAD__
        // The C library starts a SIGEV_THREAD timer's threads from a thread of its own that
        // ThreadSanitizer does not see start, and which crashes under it: the kernel's side of
        // this case cannot run there (the interposer's threads are started as any other).
        {"posix-thread", PosixThread},
#endif
        {"posix-thread-id", PosixThreadId},
        {"posix-errors", PosixErrors},
        {"itimer", Itimer},
        {"itimer-expires", ItimerExpires},
#ifndef __SANITIZE_ADDRESS__
        // This AddressSanitizer's allocator (GCC 12's) is not locked across fork: the child of a
        // process of several threads (the interposer's service thread among them) can find it
        // held for ever when it makes its first timer.
        {"fork", Fork},
#endif
        {"exec", NULL},
        {"vfork-exec", NULL},
    };
    // Without a case name the program lists those this build has, one a line, so a caller can run
    // them in turn.
    if (argc != 2) {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            printf("%s\n", cases[i].name);
        }
        return 0;
    }
    // Into a pipe stdout would be fully buffered; by lines, what was printed is out before a later
    // step forks, execs or dies from a signal.
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (strcmp(argv[1], "exec") == 0) {
        Exec(argv[0]);
        return 1;
    }
    if (strcmp(argv[1], "vfork-exec") == 0) {
        VforkExec(argv[0]);
        return 0;
    }
    if (strcmp(argv[1], "exec-child") == 0) {
        ExecChild();
        return 0;
    }
    if (strcmp(argv[1], "timerfd-missed-monotonic") == 0) {
        TimerfdMissedPeriods(CLOCK_MONOTONIC);
        return 0;
    }
    if (strcmp(argv[1], "timerfd-missed-realtime") == 0) {
        TimerfdMissedPeriods(CLOCK_REALTIME);
        return 0;
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (cases[i].run != NULL && strcmp(argv[1], cases[i].name) == 0) {
            cases[i].run();
            return 0;
        }
    }
    // Also reached for a case left out of a sanitizer build, which the listing does not name
    // either.
    fprintf(stderr, "timers_probe: no case %s\n", argv[1]);
    return 2;
}
