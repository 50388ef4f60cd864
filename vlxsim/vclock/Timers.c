// The timers of a process on the virtual clock: timerfd_*, timer_* (POSIX timers), setitimer,
// getitimer and alarm, kept here rather than in the kernel, whose timers follow the system's
// clock. One service thread per process waits, through the clock's own (interposed) waits, until
// the earliest timer is due or a timer changes, and then delivers as the kernel would: it writes
// the count of expirations to the timer's eventfd (a timerfd is handed out as an eventfd, whose
// reads, blocking and readiness are a timerfd's), queues the timer's signal (SI_TIMER, with its
// value and overrun) to the process or the thread named, or starts the timer's thread.
//
// Off the virtual clock everything passes through to the C library, unless VLXSIM_CLOCK_TIMERS is
// "own": then these timers run on the system's clock, which is how they are compared with the
// kernel's.
//
// Where they differ from the kernel's (the kernel cannot be told otherwise):
// - a timerfd is an eventfd to fstat and /proc, and a write(2) to it adds to its count rather than
//   failing; in a forked child, or after an exec, an inherited timerfd is an eventfd that only the
//   parent feeds (the kernel's is shared);
// - a timerfd stops when no descriptor of the process holds it at its number any more (one closed
//   after a dup(2) of it stops with it);
// - SIGALRM from setitimer/alarm comes as from kill(2) (SI_USER), not from the kernel (SI_KERNEL);
// - the alarm (ITIMER_REAL) that an exec keeps, as the kernel's, passes to the new image in the
//   variable VLXSIM_CLOCK_ALARM (its moment on the clock and interval), which the exec calls add
//   to the environment and the new image takes out; a program that execs by the system call
//   itself loses it.
// As with the kernel, a forked child has no POSIX timers and no alarm.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/kcmp.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "vlxsim/vclock/Interposer.h"

#define EXPORT __attribute__((visibility("default")))
// A system call with all six arguments given, as the interposer's syscall() reads six.
#define SYSCALL(number, a, b, c, d, e, f) \
    syscall((number), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))
#define SECOND 1000000000LL
#define FOREVER INT64_MAX

// A POSIX timer's timer_t: a tag the C library never hands out (its ids are small numbers, or
// negative for its SIGEV_THREAD timers) and the timer's number.
#define TIMER_TAG ((uintptr_t)0x7654 << 48)
#define TIMER_TAG_MASK ((uintptr_t)0xffff << 48)

enum kind { KIND_FD, KIND_POSIX, KIND_ALARM };

struct timer {
    struct timer* next;
    enum kind kind;
    clockid_t clock;
    int64_t due;  // absolute, on `clock`; 0 while disarmed
    int64_t interval;
    // A timerfd: the program's descriptor, and ours of the same eventfd, written on expiry.
    int user_fd;
    int own_fd;
    // A POSIX timer.
    int id;
    struct sigevent event;
    pthread_attr_t attributes;  // for SIGEV_THREAD
    int queued;                 // its signal was sent and may still be pending
    int overrun;                // expirations while its signal was pending
    int overrun_delivered;      // the overrun of the signal last delivered
};

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Bumped, and woken, at each change of a timer: the service thread waits on it with a futex, whose
// timed wait the clock ends itself (a condition's would need the interposer's waker thread too).
static uint32_t g_changed;
static struct timer* g_timers;  // the timerfds and POSIX timers
static struct timer g_alarm = {.kind = KIND_ALARM, .clock = CLOCK_MONOTONIC};  // ITIMER_REAL
static int g_serving;  // the service thread runs
static int g_last_id;
static int g_own_on_real_clock;
static int g_read_nowait = 1;  // eventfd reads take RWF_NOWAIT (Linux 5.12 on)
static pid_t g_owner;    // the process the timers are of (not a vfork's child, which shares them)
static int g_fd_timers;  // timerfds of ours: with none, their calls pass straight through

// The C library's call, looked up at its first use.
static void* real_call(void** cache, const char* name) {
    void* f = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (f == NULL) {
        f = dlsym(RTLD_NEXT, name);
        __atomic_store_n(cache, f, __ATOMIC_RELEASE);
    }
    return f;
}
#define REAL(name)                                      \
    ({                                                  \
        static void* cache_;                            \
        ((__typeof__(&name))real_call(&cache_, #name)); \
    })

static int own(void) {
    return g_own_on_real_clock || vlxsim_clock_attached();
}

// The clocks a timer of ours runs on. The alarm clocks and TAI are the virtual clock too, but
// whether a program may have a timer on them is the kernel's to say (CAP_WAKE_ALARM; no timerfd on
// TAI): their timers are ours once the kernel would have made one.
static int own_clock(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME;
}

static int kernel_decides(clockid_t clock) {
    return clock == CLOCK_REALTIME_ALARM || clock == CLOCK_BOOTTIME_ALARM || clock == CLOCK_TAI;
}

// The clock a timer's clock reads as: an alarm clock is its clock's (the system's may have no
// alarm clock to read).
static clockid_t base_clock(clockid_t clock) {
    return clock == CLOCK_REALTIME_ALARM   ? CLOCK_REALTIME
           : clock == CLOCK_BOOTTIME_ALARM ? CLOCK_BOOTTIME
                                           : clock;
}

// The clock's time as the program reads it, through the interposer: virtual on the virtual clock,
// and counted among the thread's reads (a loop that reads what a timer has left must end).
static int64_t now_on(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec * SECOND + now.tv_nsec;
}

// The clock's time for the timers' own use (arming, delivering): on the virtual clock not
// counted as the thread's, since that work takes no time on it.
static int64_t look_at(clockid_t clock) {
    struct timespec now;
    if (vlxsim_clock_peek(clock, &now) != 0) {
        clock_gettime(clock, &now);
    }
    return now.tv_sec * SECOND + now.tv_nsec;
}

static int valid(const struct timespec* t) {
    return t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec < SECOND;
}

// A time in nanoseconds, at most the largest a timer holds (the kernel saturates alike).
static int64_t nanoseconds(const struct timespec* t) {
    if (t->tv_sec >= FOREVER / SECOND - 1) {
        return FOREVER;
    }
    return t->tv_sec * SECOND + t->tv_nsec;
}

static struct timespec timespec_of(int64_t ns) {
    struct timespec t = {(time_t)(ns / SECOND), (long)(ns % SECOND)};
    return t;
}

static int64_t sum(int64_t a, int64_t b) {
    return a > FOREVER - b ? FOREVER : a + b;
}

// Takes the lock with every signal blocked, so that a handler that sets a timer cannot find the
// lock held by the code it interrupted (timer_settime and alarm are async-signal-safe).
static void lock(sigset_t* mask) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, mask);
    pthread_mutex_lock(&g_lock);
}

static void unlock(const sigset_t* mask) {
    pthread_mutex_unlock(&g_lock);
    pthread_sigmask(SIG_SETMASK, mask, NULL);
}

// Empties the eventfd's count, without blocking whatever its mode.
static void drain(int fd) {
    uint64_t count;
    if (g_read_nowait) {
        struct iovec buffer = {&count, sizeof count};
        if (preadv2(fd, &buffer, 1, -1, RWF_NOWAIT) >= 0 || errno == EAGAIN) {
            return;
        }
        g_read_nowait = 0;  // an older kernel: the descriptor's own mode, briefly
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return;
    }
    if ((flags & O_NONBLOCK) == 0) {
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    if (read(fd, &count, sizeof count) < 0) {
        // empty already
    }
    if ((flags & O_NONBLOCK) == 0) {
        fcntl(fd, F_SETFL, flags);
    }
}

// What /proc says of a descriptor: whether it is an eventfd, and its eventfd-id (Linux 5.x on; 0
// where it names none).
static int eventfd_id(int fd, long long* id) {
    char path[48];
    char link[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(path, link, sizeof link - 1);
    static const char eventfd_link[] = "anon_inode:[eventfd]";
    if (size != (ssize_t)(sizeof eventfd_link - 1) ||
        memcmp(link, eventfd_link, sizeof eventfd_link - 1) != 0) {
        return 0;
    }
    *id = 0;
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file >= 0) {
        char text[512];
        const ssize_t got = read(file, text, sizeof text - 1);
        close(file);
        text[got > 0 ? got : 0] = '\0';
        const char* line = strstr(text, "eventfd-id:");
        if (line != NULL) {
            *id = strtoll(line + 11, NULL, 10);
        }
    }
    return 1;
}

// Whether the program's descriptor still holds the eventfd this timerfd writes: the same open
// file as ours, as kcmp(2) tells, or where it may not be asked (a seccomp filter, a kernel
// without it) an eventfd of the same id.
static int still_held(const struct timer* timer) {
    static int no_kcmp;
    if (!__atomic_load_n(&no_kcmp, __ATOMIC_RELAXED)) {
        const long same =
            SYSCALL(SYS_kcmp, getpid(), getpid(), KCMP_FILE, timer->user_fd, timer->own_fd, 0);
        if (same >= 0 || (errno != ENOSYS && errno != EPERM)) {
            return same == 0;
        }
        __atomic_store_n(&no_kcmp, 1, __ATOMIC_RELAXED);
    }
    long long user_id;
    long long own_id;
    return eventfd_id(timer->user_fd, &user_id) && eventfd_id(timer->own_fd, &own_id) &&
           user_id == own_id;
}

// Whether `signal` is pending for the thread `tid` of this process, as /proc/self/task shows.
static int pending_for_thread(pid_t tid, int signal) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", (int)tid);
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return 0;
    }
    char text[4096];
    const ssize_t size = read(file, text, sizeof text - 1);
    close(file);
    if (size <= 0) {
        return 0;
    }
    text[size] = '\0';
    const char* line = strstr(text, "\nSigPnd:");
    if (line == NULL) {
        return 0;
    }
    const unsigned long long mask = strtoull(line + 8, NULL, 16);
    return ((mask >> (signal - 1)) & 1) != 0;
}

// Whether the POSIX timer's signal is still pending. The service thread blocks every signal, so
// its own pending set is the process's.
static int still_pending(const struct timer* timer) {
    const int signal = timer->event.sigev_signo;
    if (timer->event.sigev_notify == SIGEV_THREAD_ID) {
        return pending_for_thread(timer->event._sigev_un._tid, signal);
    }
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

static void queue_signal(const struct timer* timer) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = timer->event.sigev_signo;
    info.si_code = SI_TIMER;
    info.si_timerid = timer->id;
    info.si_overrun = timer->overrun;
    info.si_value = timer->event.sigev_value;
    if (timer->event.sigev_notify == SIGEV_THREAD_ID) {
        SYSCALL(SYS_rt_tgsigqueueinfo, getpid(), timer->event._sigev_un._tid, info.si_signo, &info,
                0, 0);
    } else {
        SYSCALL(SYS_rt_sigqueueinfo, getpid(), info.si_signo, &info, 0, 0, 0);
    }
}

struct thread_start {
    void (*function)(union sigval);
    union sigval value;
};

static void* run_timer_thread(void* argument) {
    struct thread_start start = *(struct thread_start*)argument;
    free(argument);
    // The service thread blocks every signal; the timer's thread starts with none blocked, as
    // the C library's do.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, NULL);
    start.function(start.value);
    return NULL;
}

static void start_thread(const struct timer* timer) {
    struct thread_start* start = malloc(sizeof *start);
    if (start == NULL) {
        return;
    }
    start->function = timer->event.sigev_notify_function;
    start->value = timer->event.sigev_value;
    pthread_t thread;
    if (pthread_create(&thread, &timer->attributes, run_timer_thread, start) != 0) {
        free(start);
    }
}

static void unlink_timer(struct timer* timer) {
    for (struct timer** at = &g_timers; *at != NULL; at = &(*at)->next) {
        if (*at == timer) {
            *at = timer->next;
            return;
        }
    }
}

// Delivers `count` expirations of the timer, as one notification.
static void deliver(struct timer* timer, uint64_t count) {
    switch (timer->kind) {
        case KIND_FD:
            if (!still_held(timer)) {
                timer->due = 0;  // closed by the program: the kernel's would have gone with it
                return;
            }
            if (write(timer->own_fd, &count, sizeof count) < 0) {
                // a count at its limit stays there, as a timerfd's reads would show
            }
            return;
        case KIND_ALARM:
            kill(getpid(), SIGALRM);
            return;
        case KIND_POSIX:
            break;
    }
    const int missed = count - 1 > (uint64_t)INT32_MAX - 1 ? INT32_MAX : (int)(count - 1);
    if (timer->event.sigev_notify == SIGEV_THREAD) {
        timer->overrun_delivered = missed;
        start_thread(timer);
        return;
    }
    if (timer->event.sigev_notify == SIGEV_NONE) {
        return;
    }
    if (timer->queued && still_pending(timer)) {
        timer->overrun =
            timer->overrun > INT32_MAX - missed - 1 ? INT32_MAX : timer->overrun + missed + 1;
        return;
    }
    if (timer->queued) {
        timer->overrun_delivered = timer->overrun;
    }
    timer->overrun = missed;
    timer->queued = 1;
    queue_signal(timer);
}

// Delivers the timer if it is due at `now` (on its clock), and sets it to its next expiry.
static void fire_if_due(struct timer* timer, int64_t now) {
    if (timer->due == 0 || now < timer->due) {
        return;
    }
    uint64_t count = 1;
    if (timer->interval > 0) {
        count += (uint64_t)(now - timer->due) / (uint64_t)timer->interval;
        // The next expiry, or none past the largest time a timer holds.
        const uint64_t ahead = (uint64_t)(FOREVER - timer->due) / (uint64_t)timer->interval;
        timer->due = count <= ahead ? timer->due + (int64_t)count * timer->interval : 0;
    } else {
        timer->due = 0;
    }
    deliver(timer, count);
}

// How long from `now` until the timer is due: 0 when due, FOREVER when disarmed.
static int64_t remaining(const struct timer* timer, int64_t now) {
    if (timer->due == 0) {
        return FOREVER;
    }
    return timer->due > now ? timer->due - now : 0;
}

// Delivers the timer if due; how long until it is due next.
static int64_t serve_one(struct timer* timer) {
    if (timer->due == 0) {
        return FOREVER;
    }
    const int64_t now = look_at(timer->clock);
    fire_if_due(timer, now);
    return remaining(timer, now);
}

static void* serve(void* unused) {
    (void)unused;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        int64_t soonest = serve_one(&g_alarm);
        for (struct timer* timer = g_timers; timer != NULL; timer = timer->next) {
            const int64_t left = serve_one(timer);
            soonest = left < soonest ? left : soonest;
        }
        const uint32_t seen = __atomic_load_n(&g_changed, __ATOMIC_ACQUIRE);
        // Every clock here runs at the monotonic clock's rate: the wait is on that one.
        const struct timespec until =
            timespec_of(soonest == FOREVER ? 0 : sum(look_at(CLOCK_MONOTONIC), soonest));
        pthread_mutex_unlock(&g_lock);
        SYSCALL(SYS_futex, &g_changed, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen,
                soonest == FOREVER ? NULL : &until, NULL, FUTEX_BITSET_MATCH_ANY);
        pthread_mutex_lock(&g_lock);
    }
    return NULL;
}

// Tells the service thread a timer has changed, with the lock held.
static void changed(void) {
    __atomic_add_fetch(&g_changed, 1u, __ATOMIC_RELEASE);
    SYSCALL(SYS_futex, &g_changed, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, NULL, NULL, 0);
}

// Starts the service thread, with the lock held; 0 when it cannot start.
static int serving(void) {
    if (g_serving) {
        return 1;
    }
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);  // the thread starts with them blocked
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    g_serving = pthread_create(&thread, &attributes, serve, NULL) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &mask, NULL);
    if (g_serving) {
        pthread_setname_np(thread, "vlxsim-timers");
    }
    return g_serving;
}

// Sets the timer from `value` (relative, or absolute on its clock with `absolute`).
static void arm(struct timer* timer, const struct itimerspec* value, int absolute) {
    timer->interval = nanoseconds(&value->it_interval);
    const int64_t start = nanoseconds(&value->it_value);
    if (start == 0) {
        timer->due = 0;
    } else if (absolute) {
        timer->due = start;
    } else {
        timer->due = sum(look_at(timer->clock), start);
    }
    if (timer->due == FOREVER) {
        timer->interval = 0;
    }
    changed();
}

// The timer's time left and interval, as gettime reports them (`asked`: a read of the program's;
// else the old value a setting returns); a timer due but not yet delivered is delivered first.
static struct itimerspec reading(struct timer* timer, int asked) {
    const int64_t now = timer->due == 0 ? 0 : asked ? now_on(timer->clock) : look_at(timer->clock);
    fire_if_due(timer, now);
    struct itimerspec reading;
    const int64_t left = remaining(timer, now);
    reading.it_value = timespec_of(left == FOREVER ? 0 : left);
    reading.it_interval = timespec_of(timer->interval);
    return reading;
}

static void free_timer(struct timer* timer) {
    if (timer->kind == KIND_POSIX && timer->event.sigev_notify == SIGEV_THREAD) {
        pthread_attr_destroy(&timer->attributes);
    }
    free(timer);
}

// Lets go of a timerfd the program has closed: our descriptor of it is closed too, unless the
// program has closed that as well (it is then no eventfd, or another one, which is left alone).
static void reclaim(struct timer* timer) {
    unlink_timer(timer);
    __atomic_sub_fetch(&g_fd_timers, 1, __ATOMIC_RELAXED);
    long long id;
    if (eventfd_id(timer->own_fd, &id)) {
        close(timer->own_fd);
    }
    free_timer(timer);
}

static struct timer* fd_timer(int fd) {
    if (fd < 0) {
        return NULL;
    }
    for (struct timer* timer = g_timers; timer != NULL; timer = timer->next) {
        if (timer->kind == KIND_FD && timer->user_fd == fd) {
            if (still_held(timer)) {
                return timer;
            }
            reclaim(timer);  // closed, and the number taken by another file
            return NULL;
        }
    }
    return NULL;
}

// Lets go of every timerfd the program has closed, so that their eventfds do not pile up.
static void reclaim_closed(void) {
    for (struct timer* timer = g_timers; timer != NULL;) {
        struct timer* next = timer->next;
        if (timer->kind == KIND_FD && !still_held(timer)) {
            reclaim(timer);
        }
        timer = next;
    }
}

static int is_own_id(timer_t id) {
    return ((uintptr_t)id & TIMER_TAG_MASK) == TIMER_TAG;
}

static struct timer* posix_timer(timer_t id) {
    const int number = (int)((uintptr_t)id & ~TIMER_TAG_MASK);
    for (struct timer* timer = g_timers; timer != NULL; timer = timer->next) {
        if (timer->kind == KIND_POSIX && timer->id == number) {
            return timer;
        }
    }
    return NULL;
}

// A thread of this process, for SIGEV_THREAD_ID.
static int own_thread(pid_t tid) {
    return tid > 0 && SYSCALL(SYS_tgkill, getpid(), tid, 0, 0, 0, 0) == 0;
}

// The attributes a SIGEV_THREAD timer starts its threads with: the program's, detached, as the
// C library copies them at timer_create.
static void copy_attributes(const pthread_attr_t* from, pthread_attr_t* to) {
    pthread_attr_init(to);
    if (from != NULL) {
        size_t size;
        if (pthread_attr_getstacksize(from, &size) == 0) {
            pthread_attr_setstacksize(to, size);
        }
        if (pthread_attr_getguardsize(from, &size) == 0) {
            pthread_attr_setguardsize(to, size);
        }
        int value;
        if (pthread_attr_getinheritsched(from, &value) == 0) {
            pthread_attr_setinheritsched(to, value);
        }
        if (pthread_attr_getschedpolicy(from, &value) == 0) {
            pthread_attr_setschedpolicy(to, value);
        }
        struct sched_param parameter;
        if (pthread_attr_getschedparam(from, &parameter) == 0) {
            pthread_attr_setschedparam(to, &parameter);
        }
        if (pthread_attr_getscope(from, &value) == 0) {
            pthread_attr_setscope(to, value);
        }
    }
    pthread_attr_setdetachstate(to, PTHREAD_CREATE_DETACHED);
}

// A forked child has none of its parent's timers, and no service thread; the parent's timerfds
// are files it shares, fed by the parent.
static void after_fork_in_child(void) {
    pthread_mutex_init(&g_lock, NULL);
    g_changed = 0;
    for (struct timer* timer = g_timers; timer != NULL;) {
        struct timer* next = timer->next;
        if (timer->kind == KIND_FD) {
            close(timer->own_fd);
        }
        free_timer(timer);
        timer = next;
    }
    g_timers = NULL;
    g_fd_timers = 0;
    g_alarm.due = 0;
    g_alarm.interval = 0;
    g_serving = 0;
    g_owner = getpid();
}

static void before_fork(void) {
    pthread_mutex_lock(&g_lock);
}

static void after_fork_in_parent(void) {
    pthread_mutex_unlock(&g_lock);
}

// At start-up, before or after the interposer's own (whichever the loader runs first).
static void configure(void) {
    static int configured;
    if (configured) {
        return;
    }
    configured = 1;
    const char* mode = getenv("VLXSIM_CLOCK_TIMERS");
    g_own_on_real_clock = mode != NULL && strcmp(mode, "own") == 0;
    g_owner = getpid();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

static int failed(int error);
static int arm_alarm(int64_t due, int64_t interval);

#define ALARM_VARIABLE "VLXSIM_CLOCK_ALARM"

void vlxsim_timers_inherit(void) {
    configure();
    const char* kept = getenv(ALARM_VARIABLE);
    if (kept == NULL || !own()) {
        return;
    }
    long long due = 0;
    long long interval = 0;
    if (sscanf(kept, "%lld,%lld", &due, &interval) == 2 && due > 0 && interval >= 0) {
        arm_alarm(due, interval);
    }
    unsetenv(ALARM_VARIABLE);  // at start-up, before any thread of the program's
}

__attribute__((constructor)) static void set_up(void) {
    vlxsim_timers_inherit();
}

static int failed(int error) {
    errno = error;
    return -1;
}

EXPORT int timerfd_create(int clock, int flags) {
    if (!own() || !(own_clock(clock) || kernel_decides(clock))) {
        return REAL(timerfd_create)(clock, flags);
    }
    if ((flags & ~(TFD_NONBLOCK | TFD_CLOEXEC)) != 0) {
        return failed(EINVAL);
    }
    if (kernel_decides(clock)) {
        const int kernels = REAL(timerfd_create)(clock, TFD_CLOEXEC);
        if (kernels < 0) {
            return -1;
        }
        close(kernels);
    }
    // TFD_NONBLOCK and TFD_CLOEXEC are EFD_NONBLOCK and EFD_CLOEXEC.
    const int fd = eventfd(0, flags);
    if (fd < 0) {
        return -1;
    }
    sigset_t mask;
    lock(&mask);
    reclaim_closed();
    struct timer* timer = calloc(1, sizeof *timer);
    // Ours sits above the numbers a program counts on its next open to take, where it can.
    int own_fd = timer != NULL ? fcntl(fd, F_DUPFD_CLOEXEC, 100) : -1;
    if (timer != NULL && own_fd < 0 && errno == EINVAL) {
        own_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // a limit of descriptors below 100
    }
    if (own_fd < 0 || !serving()) {
        const int error = timer == NULL ? ENOMEM : own_fd < 0 ? EMFILE : EAGAIN;
        if (own_fd >= 0) {
            close(own_fd);
        }
        free(timer);
        close(fd);
        unlock(&mask);
        return failed(error);
    }
    timer->kind = KIND_FD;
    timer->clock = base_clock(clock);
    timer->user_fd = fd;
    timer->own_fd = own_fd;
    timer->next = g_timers;
    g_timers = timer;
    __atomic_add_fetch(&g_fd_timers, 1, __ATOMIC_RELAXED);
    unlock(&mask);
    return fd;
}

EXPORT int timerfd_settime(int fd, int flags, const struct itimerspec* value,
                           struct itimerspec* old) {
    if (__atomic_load_n(&g_fd_timers, __ATOMIC_RELAXED) != 0) {
        sigset_t mask;
        lock(&mask);
        struct timer* timer = fd_timer(fd);
        if (timer != NULL) {
            int result = 0;
            if (value == NULL) {
                result = EFAULT;
            } else if ((flags & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) != 0 ||
                       !valid(&value->it_value) || !valid(&value->it_interval)) {
                result = EINVAL;
            } else {
                if (old != NULL) {
                    *old = reading(timer, 0);
                }
                // As the kernel's, setting the timer drops the expirations not yet read. The
                // virtual clock is never set, so TFD_TIMER_CANCEL_ON_SET never cancels.
                drain(timer->own_fd);
                arm(timer, value, (flags & TFD_TIMER_ABSTIME) != 0);
            }
            unlock(&mask);
            return result != 0 ? failed(result) : 0;
        }
        unlock(&mask);
    }
    return REAL(timerfd_settime)(fd, flags, value, old);
}

EXPORT int timerfd_gettime(int fd, struct itimerspec* current) {
    if (__atomic_load_n(&g_fd_timers, __ATOMIC_RELAXED) != 0) {
        sigset_t mask;
        lock(&mask);
        struct timer* timer = fd_timer(fd);
        if (timer != NULL) {
            if (current != NULL) {
                *current = reading(timer, 1);
            }
            unlock(&mask);
            return current != NULL ? 0 : failed(EFAULT);
        }
        unlock(&mask);
    }
    return REAL(timerfd_gettime)(fd, current);
}

EXPORT int timer_create(clockid_t clock, struct sigevent* event, timer_t* id) {
    if (!own() || !(own_clock(clock) || kernel_decides(clock))) {
        return REAL(timer_create)(clock, event, id);
    }
    if (kernel_decides(clock)) {
        struct sigevent none;
        memset(&none, 0, sizeof none);
        none.sigev_notify = SIGEV_NONE;
        timer_t kernels;
        if (REAL(timer_create)(clock, &none, &kernels) != 0) {
            return -1;
        }
        REAL(timer_delete)(kernels);
    }
    struct sigevent notify;
    if (event != NULL) {
        notify = *event;
    } else {
        memset(&notify, 0, sizeof notify);
        notify.sigev_notify = SIGEV_SIGNAL;
        notify.sigev_signo = SIGALRM;
    }
    switch (notify.sigev_notify) {
        case SIGEV_NONE:
        case SIGEV_THREAD:
            break;
        case SIGEV_THREAD_ID:
            if (!own_thread(notify._sigev_un._tid)) {
                return failed(EINVAL);
            }
            // fall through
        case SIGEV_SIGNAL:
            if (notify.sigev_signo < 1 || notify.sigev_signo > SIGRTMAX) {
                return failed(EINVAL);
            }
            break;
        default:
            return failed(EINVAL);
    }
    sigset_t mask;
    lock(&mask);
    struct timer* timer = calloc(1, sizeof *timer);
    if (timer == NULL || !serving()) {
        free(timer);
        unlock(&mask);
        return failed(EAGAIN);
    }
    timer->kind = KIND_POSIX;
    timer->clock = base_clock(clock);
    timer->id = ++g_last_id;
    if (event == NULL) {
        notify.sigev_value.sival_int = timer->id;  // as the kernel fills it in
    }
    timer->event = notify;
    if (notify.sigev_notify == SIGEV_THREAD) {
        copy_attributes(notify.sigev_notify_attributes, &timer->attributes);
        timer->event.sigev_notify_attributes = NULL;
    }
    timer->next = g_timers;
    g_timers = timer;
    *id = (timer_t)(TIMER_TAG | (uintptr_t)timer->id);
    unlock(&mask);
    return 0;
}

EXPORT int timer_settime(timer_t id, int flags, const struct itimerspec* value,
                         struct itimerspec* old) {
    if (!is_own_id(id)) {
        return REAL(timer_settime)(id, flags, value, old);
    }
    sigset_t mask;
    lock(&mask);
    struct timer* timer = posix_timer(id);
    if (timer == NULL || value == NULL || !valid(&value->it_value) || !valid(&value->it_interval)) {
        unlock(&mask);
        return failed(EINVAL);
    }
    if (old != NULL) {
        *old = reading(timer, 0);
    }
    timer->overrun = 0;
    timer->overrun_delivered = 0;
    struct itimerspec setting = *value;
    if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) {
        setting.it_interval.tv_sec = 0;  // disarmed, it keeps no interval (a timerfd keeps its)
        setting.it_interval.tv_nsec = 0;
    }
    arm(timer, &setting, (flags & TIMER_ABSTIME) != 0);
    unlock(&mask);
    return 0;
}

EXPORT int timer_gettime(timer_t id, struct itimerspec* current) {
    if (!is_own_id(id)) {
        return REAL(timer_gettime)(id, current);
    }
    sigset_t mask;
    lock(&mask);
    struct timer* timer = posix_timer(id);
    if (timer != NULL && current != NULL) {
        *current = reading(timer, 1);
    }
    unlock(&mask);
    return timer == NULL ? failed(EINVAL) : current == NULL ? failed(EFAULT) : 0;
}

EXPORT int timer_getoverrun(timer_t id) {
    if (!is_own_id(id)) {
        return REAL(timer_getoverrun)(id);
    }
    sigset_t mask;
    lock(&mask);
    struct timer* timer = posix_timer(id);
    int overrun = -1;
    if (timer != NULL) {
        // Once its signal has been taken, the overrun is that of the signal taken.
        const int taken =
            timer->event.sigev_notify != SIGEV_THREAD && timer->queued && !still_pending(timer);
        overrun = taken ? timer->overrun : timer->overrun_delivered;
    }
    unlock(&mask);
    return timer != NULL ? overrun : failed(EINVAL);
}

EXPORT int timer_delete(timer_t id) {
    if (!is_own_id(id)) {
        return REAL(timer_delete)(id);
    }
    sigset_t mask;
    lock(&mask);
    struct timer* timer = posix_timer(id);
    if (timer != NULL) {
        unlink_timer(timer);
        free_timer(timer);  // a signal already sent stays pending, as the kernel's does
    }
    unlock(&mask);
    return timer != NULL ? 0 : failed(EINVAL);
}

static int valid_microseconds(const struct timeval* t) {
    return t->tv_sec >= 0 && t->tv_usec >= 0 && t->tv_usec < 1000000;
}

static struct itimerval alarm_reading(int asked) {
    const struct itimerspec spec = reading(&g_alarm, asked);
    struct itimerval value;
    value.it_interval.tv_sec = spec.it_interval.tv_sec;
    value.it_interval.tv_usec = spec.it_interval.tv_nsec / 1000;
    value.it_value.tv_sec = spec.it_value.tv_sec;
    value.it_value.tv_usec = spec.it_value.tv_nsec / 1000;
    // An armed timer reads at least a microsecond, as the kernel's does.
    if (g_alarm.due != 0 && value.it_value.tv_sec == 0 && value.it_value.tv_usec == 0) {
        value.it_value.tv_usec = 1;
    }
    return value;
}

EXPORT int setitimer(__itimer_which_t which, const struct itimerval* value, struct itimerval* old) {
    if (which != ITIMER_REAL || !own()) {
        return REAL(setitimer)(which, value, old);
    }
    static const struct itimerval zero;
    if (value == NULL) {
        value = &zero;  // as Linux takes it
    }
    if (!valid_microseconds(&value->it_value) || !valid_microseconds(&value->it_interval)) {
        return failed(EINVAL);
    }
    sigset_t mask;
    lock(&mask);
    if (!serving()) {
        unlock(&mask);
        return failed(EAGAIN);
    }
    if (old != NULL) {
        *old = alarm_reading(0);
    }
    struct itimerspec spec;
    spec.it_value.tv_sec = value->it_value.tv_sec;
    spec.it_value.tv_nsec = value->it_value.tv_usec * 1000;
    spec.it_interval.tv_sec = value->it_interval.tv_sec;
    spec.it_interval.tv_nsec = value->it_interval.tv_usec * 1000;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
        spec.it_interval.tv_sec = 0;  // disarmed, the kernel keeps no interval
        spec.it_interval.tv_nsec = 0;
    }
    arm(&g_alarm, &spec, 0);
    unlock(&mask);
    return 0;
}

EXPORT int getitimer(__itimer_which_t which, struct itimerval* value) {
    if (which != ITIMER_REAL || !own()) {
        return REAL(getitimer)(which, value);
    }
    if (value == NULL) {
        return failed(EFAULT);
    }
    sigset_t mask;
    lock(&mask);
    *value = alarm_reading(1);
    unlock(&mask);
    return 0;
}

EXPORT unsigned int alarm(unsigned int seconds) {
    if (!own()) {
        return REAL(alarm)(seconds);
    }
    struct itimerval value;
    memset(&value, 0, sizeof value);
    value.it_value.tv_sec = seconds;
    struct itimerval old;
    if (setitimer(ITIMER_REAL, &value, &old) < 0) {
        return 0;
    }
    // Rounded to the nearest second, and never 0 while it was armed, as the kernel rounds it.
    unsigned int left = (unsigned int)old.it_value.tv_sec;
    if (old.it_value.tv_usec >= 500000 || (left == 0 && old.it_value.tv_usec > 0)) {
        ++left;
    }
    return left;
}

// Arms ITIMER_REAL to `due` on the monotonic clock, every `interval` after.
static int arm_alarm(int64_t due, int64_t interval) {
    sigset_t mask;
    lock(&mask);
    const int started = serving();
    if (started) {
        g_alarm.due = due;
        g_alarm.interval = interval;
        changed();
    }
    unlock(&mask);
    return started ? 0 : failed(EAGAIN);
}

// --- exec ----------------------------------------------------------------------------------

// The environment an exec passes: `environment` without a kept alarm of before, and with this
// process's armed alarm, in `entry`. Null when it passes as it is. The array is malloc'ed; an exec
// that fails frees it.
static char** exec_environment(char* const* environment, char* entry, size_t entry_size) {
    int64_t due = 0;
    int64_t interval = 0;
    if (own() && getpid() == g_owner) {
        sigset_t mask;
        lock(&mask);
        due = g_alarm.due;
        interval = g_alarm.interval;
        unlock(&mask);
    }
    size_t count = 0;
    int stale = 0;
    static const char prefix[] = ALARM_VARIABLE "=";
    for (; environment != NULL && environment[count] != NULL; ++count) {
        stale |= strncmp(environment[count], prefix, sizeof prefix - 1) == 0;
    }
    if (due == 0 && !stale) {
        return NULL;
    }
    char** changed = malloc((count + 2) * sizeof *changed);
    if (changed == NULL) {
        return NULL;
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        if (strncmp(environment[i], prefix, sizeof prefix - 1) != 0) {
            changed[kept++] = environment[i];
        }
    }
    if (due != 0) {
        snprintf(entry, entry_size, "%s%lld,%lld", prefix, (long long)due, (long long)interval);
        changed[kept++] = entry;
    }
    changed[kept] = NULL;
    return changed;
}

#define EXEC_WITH(environment, call)                                              \
    do {                                                                          \
        char entry_[80];                                                          \
        char** changed_ = exec_environment((environment), entry_, sizeof entry_); \
        char* const* passed_ = changed_ != NULL ? changed_ : (environment);       \
        const int result_ = (call);                                               \
        const int error_ = errno;                                                 \
        free(changed_);                                                           \
        errno = error_;                                                           \
        return result_;                                                           \
    } while (0)

EXPORT int execve(const char* path, char* const argv[], char* const envp[]) {
    EXEC_WITH(envp, REAL(execve)(path, argv, passed_));
}

EXPORT int execveat(int folder, const char* path, char* const argv[], char* const envp[],
                    int flags) {
    EXEC_WITH(envp, REAL(execveat)(folder, path, argv, passed_, flags));
}

EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) {
    EXEC_WITH(envp, REAL(fexecve)(fd, argv, passed_));
}

EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) {
    EXEC_WITH(envp, REAL(execvpe)(file, argv, passed_));
}

EXPORT int execv(const char* path, char* const argv[]) {
    EXEC_WITH(environ, REAL(execve)(path, argv, passed_));
}

EXPORT int execvp(const char* file, char* const argv[]) {
    EXEC_WITH(environ, REAL(execvpe)(file, argv, passed_));
}

// The arguments of an execl call, as an array on the stack (`arguments` counted first).
#define LIST_ARGUMENTS(first, arguments, array)  \
    va_list list_;                               \
    size_t arguments = 1;                        \
    va_start(list_, first);                      \
    while (va_arg(list_, char*) != NULL) {       \
        ++arguments;                             \
    }                                            \
    va_end(list_);                               \
    char* array[arguments + 1];                  \
    array[0] = (char*)(first);                   \
    va_start(list_, first);                      \
    for (size_t i_ = 1; i_ <= arguments; ++i_) { \
        array[i_] = va_arg(list_, char*);        \
    }

EXPORT int execl(const char* path, const char* arg, ...) {
    LIST_ARGUMENTS(arg, arguments, argv);
    va_end(list_);
    return execv(path, argv);
}

EXPORT int execlp(const char* file, const char* arg, ...) {
    LIST_ARGUMENTS(arg, arguments, argv);
    va_end(list_);
    return execvp(file, argv);
}

EXPORT int execle(const char* path, const char* arg, ...) {
    LIST_ARGUMENTS(arg, arguments, argv);
    char* const* envp = va_arg(list_, char* const*);
    va_end(list_);
    return execve(path, argv, envp);
}
