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
// - exec drops the alarm and ITIMER_REAL, which the kernel keeps across exec.
// As with the kernel, a forked child has no POSIX timers and no alarm.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <pthread.h>
#include <signal.h>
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

#define VLXSIM_EXPORT extern "C" __attribute__((visibility("default")))

// Whether this process is on a virtual clock: the interposer's, when it has one.
extern "C" int vlxsim_clock_attached(void) __attribute__((weak));

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kForever = INT64_MAX;

// A POSIX timer's timer_t: a tag the C library never hands out (its ids are small numbers, or
// negative for its SIGEV_THREAD timers) and the timer's number.
constexpr uintptr_t kTimerTag = uintptr_t{0x7654} << 48;
constexpr uintptr_t kTimerTagMask = uintptr_t{0xffff} << 48;

enum class Kind { kFd, kPosix, kAlarm };

struct Timer {
    Timer* next;
    Kind kind;
    clockid_t clock;
    int64_t due;  // absolute, on `clock`; 0 while disarmed
    int64_t interval;
    // A timerfd: the program's descriptor, and ours of the same eventfd, written on expiry.
    int userFd;
    int ownFd;
    // A POSIX timer.
    int id;
    struct sigevent event;
    pthread_attr_t attributes;  // for SIGEV_THREAD
    bool queued;                // its signal was sent and may still be pending
    int overrun;                // expirations while its signal was pending
    int overrunDelivered;       // the overrun of the signal last delivered
};

pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gChanged = PTHREAD_COND_INITIALIZER;
Timer* gTimers = nullptr;  // the timerfds and POSIX timers
Timer gAlarm = {};         // ITIMER_REAL, which alarm() sets too
bool gServing = false;     // the service thread runs
int gLastId = 0;
bool gOwnOnRealClock = false;
bool gReadNoWait = true;
int gFdTimers = 0;  // how many timerfds are ours: none, and the calls pass straight through  //
                    // eventfd reads take RWF_NOWAIT (Linux 5.12 on)

template <typename F>
F Real(F* cache, const char* name) {
    F f = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
    if (f == nullptr) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(cache, f, __ATOMIC_RELEASE);
    }
    return f;
}
#define REAL(name)                                \
    ([]() {                                       \
        static decltype(&::name) cache = nullptr; \
        return Real(&cache, #name);               \
    }())

bool Own() {
    return gOwnOnRealClock || (vlxsim_clock_attached != nullptr && vlxsim_clock_attached() != 0);
}

bool OwnClock(clockid_t clock) {
    return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC || clock == CLOCK_BOOTTIME;
}

// The clock's time, through the interposer: virtual on the virtual clock.
int64_t Now(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec * kSecond + now.tv_nsec;
}

bool Valid(const struct timespec& t) {
    return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < kSecond;
}

// A time in nanoseconds, at most the largest a timer holds (the kernel saturates alike).
int64_t Nanoseconds(const struct timespec& t) {
    if (t.tv_sec >= kForever / kSecond - 1) {
        return kForever;
    }
    return t.tv_sec * kSecond + t.tv_nsec;
}

struct timespec Timespec(int64_t ns) {
    return {static_cast<time_t>(ns / kSecond), static_cast<long>(ns % kSecond)};
}

int64_t Sum(int64_t a, int64_t b) {
    return a > kForever - b ? kForever : a + b;
}

// Holds the lock with every signal blocked, so that a handler that sets a timer cannot find the
// lock held by the code it interrupted (timer_settime and alarm are async-signal-safe).
class Locked {
  public:
    Locked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_mask);
        pthread_mutex_lock(&gLock);
    }
    ~Locked() {
        pthread_mutex_unlock(&gLock);
        pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    sigset_t m_mask;
};

// Empties the eventfd's count, without blocking whatever its mode.
void Drain(int fd) {
    uint64_t count;
    if (gReadNoWait) {
        struct iovec buffer = {&count, sizeof count};
        if (preadv2(fd, &buffer, 1, -1, RWF_NOWAIT) >= 0 || errno == EAGAIN) {
            return;
        }
        gReadNoWait = false;  // an older kernel: the descriptor's own mode, briefly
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

// Whether the program's descriptor still holds the eventfd this timerfd writes.
bool StillHeld(const Timer* timer) {
    const long same = syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, timer->userFd, timer->ownFd);
    return same == 0 || (same < 0 && (errno == ENOSYS || errno == EPERM));
}

// Whether `signal` is pending for the thread `tid` of this process, as /proc/self/task shows.
bool PendingForThread(pid_t tid, int signal) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    char text[4096];
    const ssize_t size = read(file, text, sizeof text - 1);
    close(file);
    if (size <= 0) {
        return false;
    }
    text[size] = '\0';
    const char* line = strstr(text, "\nSigPnd:");
    if (line == nullptr) {
        return false;
    }
    const unsigned long long mask = strtoull(line + 8, nullptr, 16);
    return ((mask >> (signal - 1)) & 1) != 0;
}

// Whether the POSIX timer's signal is still pending. The service thread blocks every signal, so
// its own pending set is the process's.
bool StillPending(const Timer* timer) {
    const int signal = timer->event.sigev_signo;
    if (timer->event.sigev_notify == SIGEV_THREAD_ID) {
        return PendingForThread(timer->event._sigev_un._tid, signal);
    }
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
}

void QueueSignal(Timer* timer) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = timer->event.sigev_signo;
    info.si_code = SI_TIMER;
    info.si_timerid = timer->id;
    info.si_overrun = timer->overrun;
    info.si_value = timer->event.sigev_value;
    if (timer->event.sigev_notify == SIGEV_THREAD_ID) {
        syscall(SYS_rt_tgsigqueueinfo, getpid(), timer->event._sigev_un._tid, info.si_signo, &info);
    } else {
        syscall(SYS_rt_sigqueueinfo, getpid(), info.si_signo, &info);
    }
}

struct ThreadStart {
    void (*function)(union sigval);
    union sigval value;
};

void* RunTimerThread(void* argument) {
    ThreadStart start = *static_cast<ThreadStart*>(argument);
    free(argument);
    // The service thread blocks every signal; the timer's thread starts with none blocked, as
    // the C library's do.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    start.function(start.value);
    return nullptr;
}

void StartThread(Timer* timer) {
    auto* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) {
        return;
    }
    start->function = timer->event.sigev_notify_function;
    start->value = timer->event.sigev_value;
    pthread_t thread;
    if (pthread_create(&thread, &timer->attributes, RunTimerThread, start) != 0) {
        free(start);
    }
}

void Unlink(Timer* timer) {
    for (Timer** at = &gTimers; *at != nullptr; at = &(*at)->next) {
        if (*at == timer) {
            *at = timer->next;
            return;
        }
    }
}

// Delivers `count` expirations of the timer, as one notification.
void Deliver(Timer* timer, uint64_t count) {
    switch (timer->kind) {
        case Kind::kFd:
            if (!StillHeld(timer)) {
                timer->due = 0;  // closed by the program: the kernel's would have gone with it
                return;
            }
            if (write(timer->ownFd, &count, sizeof count) < 0) {
                // a count at its limit stays there, as a timerfd's reads would show
            }
            return;
        case Kind::kAlarm:
            kill(getpid(), SIGALRM);
            return;
        case Kind::kPosix:
            break;
    }
    const int missed =
        count - 1 > static_cast<uint64_t>(INT32_MAX - 1) ? INT32_MAX : static_cast<int>(count - 1);
    if (timer->event.sigev_notify == SIGEV_THREAD) {
        timer->overrunDelivered = missed;
        StartThread(timer);
        return;
    }
    if (timer->event.sigev_notify == SIGEV_NONE) {
        return;
    }
    if (timer->queued && StillPending(timer)) {
        timer->overrun =
            timer->overrun > INT32_MAX - missed - 1 ? INT32_MAX : timer->overrun + missed + 1;
        return;
    }
    if (timer->queued) {
        timer->overrunDelivered = timer->overrun;
    }
    timer->overrun = missed;
    timer->queued = true;
    QueueSignal(timer);
}

// Delivers the timer if it is due at `now` (on its clock), and sets it to its next expiry.
void FireIfDue(Timer* timer, int64_t now) {
    if (timer->due == 0 || now < timer->due) {
        return;
    }
    uint64_t count = 1;
    if (timer->interval > 0) {
        const uint64_t late = static_cast<uint64_t>(now - timer->due) / timer->interval;
        count += late;
        timer->due = Sum(timer->due, static_cast<int64_t>(count) * timer->interval);
        if (timer->due == kForever) {
            timer->due = 0;
        }
    } else {
        timer->due = 0;
    }
    Deliver(timer, count);
}

// How long from now until the timer is due: 0 when due, kForever when disarmed.
int64_t Remaining(const Timer* timer) {
    if (timer->due == 0) {
        return kForever;
    }
    const int64_t now = Now(timer->clock);
    return timer->due > now ? timer->due - now : 0;
}

// Delivers the timer if due; how long until it is due next.
int64_t Serve(Timer* timer) {
    FireIfDue(timer, Now(timer->clock));
    return Remaining(timer);
}

void* Serve(void*) {
    pthread_mutex_lock(&gLock);
    for (;;) {
        int64_t soonest = Serve(&gAlarm);
        for (Timer* timer = gTimers; timer != nullptr; timer = timer->next) {
            const int64_t remaining = Serve(timer);
            soonest = remaining < soonest ? remaining : soonest;
        }
        if (soonest == kForever) {
            pthread_cond_wait(&gChanged, &gLock);
            continue;
        }
        // Every clock here runs at the monotonic clock's rate: the wait is on that one.
        const struct timespec until = Timespec(Sum(Now(CLOCK_MONOTONIC), soonest));
        pthread_cond_clockwait(&gChanged, &gLock, CLOCK_MONOTONIC, &until);
    }
    return nullptr;
}

// Starts the service thread, with the lock held; false when it cannot start.
bool Serving() {
    if (gServing) {
        return true;
    }
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &mask);  // the thread starts with them blocked
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    gServing = pthread_create(&thread, &attributes, Serve, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (gServing) {
        pthread_setname_np(thread, "vlxsim-timers");
    }
    return gServing;
}

// Sets the timer from `value` (relative, or absolute on its clock with `absolute`).
void Arm(Timer* timer, const struct itimerspec& value, bool absolute) {
    timer->interval = Nanoseconds(value.it_interval);
    const int64_t start = Nanoseconds(value.it_value);
    if (start == 0) {
        timer->due = 0;
    } else if (absolute) {
        timer->due = start;
    } else {
        timer->due = Sum(Now(timer->clock), start);
    }
    if (timer->due == kForever) {
        timer->interval = 0;
    }
    pthread_cond_signal(&gChanged);
}

// The timer's time left and interval, as gettime reports them; a timer due but not yet
// delivered is delivered first.
struct itimerspec Reading(Timer* timer) {
    FireIfDue(timer, Now(timer->clock));
    struct itimerspec reading;
    const int64_t remaining = Remaining(timer);
    reading.it_value = Timespec(remaining == kForever ? 0 : remaining);
    reading.it_interval = Timespec(timer->interval);
    return reading;
}

// Lets go of a timerfd the program has closed: our descriptor of it is closed too, unless the
// program has closed that as well (it is then no eventfd, or another one, which is left alone).
void Reclaim(Timer* timer) {
    Unlink(timer);
    __atomic_sub_fetch(&gFdTimers, 1, __ATOMIC_RELAXED);
    char link[64];
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", timer->ownFd);
    const ssize_t size = readlink(path, link, sizeof link - 1);
    static const char kEventFd[] = "anon_inode:[eventfd]";
    if (size == static_cast<ssize_t>(sizeof kEventFd - 1) &&
        memcmp(link, kEventFd, sizeof kEventFd - 1) == 0) {
        close(timer->ownFd);
    }
    free(timer);
}

Timer* FdTimer(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    for (Timer* timer = gTimers; timer != nullptr; timer = timer->next) {
        if (timer->kind == Kind::kFd && timer->userFd == fd) {
            if (StillHeld(timer)) {
                return timer;
            }
            Reclaim(timer);  // closed, and the number taken by another file
            return nullptr;
        }
    }
    return nullptr;
}

// Lets go of every timerfd the program has closed, so that their eventfds do not pile up.
void ReclaimClosed() {
    for (Timer* timer = gTimers; timer != nullptr;) {
        Timer* next = timer->next;
        if (timer->kind == Kind::kFd && !StillHeld(timer)) {
            Reclaim(timer);
        }
        timer = next;
    }
}

bool IsOwnId(timer_t id) {
    return (reinterpret_cast<uintptr_t>(id) & kTimerTagMask) == kTimerTag;
}

Timer* PosixTimer(timer_t id) {
    const int number = static_cast<int>(reinterpret_cast<uintptr_t>(id) & ~kTimerTagMask);
    for (Timer* timer = gTimers; timer != nullptr; timer = timer->next) {
        if (timer->kind == Kind::kPosix && timer->id == number) {
            return timer;
        }
    }
    return nullptr;
}

// A thread of this process, for SIGEV_THREAD_ID.
bool OwnThread(pid_t tid) {
    return tid > 0 && syscall(SYS_tgkill, getpid(), tid, 0) == 0;
}

// The attributes a SIGEV_THREAD timer starts its threads with: the program's, detached, as the
// C library copies them at timer_create.
void CopyAttributes(const pthread_attr_t* from, pthread_attr_t* to) {
    pthread_attr_init(to);
    if (from != nullptr) {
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

void FreeTimer(Timer* timer) {
    if (timer->kind == Kind::kPosix && timer->event.sigev_notify == SIGEV_THREAD) {
        pthread_attr_destroy(&timer->attributes);
    }
    free(timer);
}

// A forked child has none of its parent's timers, and no service thread; the parent's timerfds
// are files it shares, fed by the parent.
void AfterForkInChild() {
    pthread_mutex_init(&gLock, nullptr);
    pthread_cond_init(&gChanged, nullptr);
    for (Timer* timer = gTimers; timer != nullptr;) {
        Timer* next = timer->next;
        if (timer->kind == Kind::kFd) {
            close(timer->ownFd);
            __atomic_sub_fetch(&gFdTimers, 1, __ATOMIC_RELAXED);
        }
        FreeTimer(timer);
        timer = next;
    }
    gTimers = nullptr;
    gAlarm.due = 0;
    gAlarm.interval = 0;
    gServing = false;
}

void BeforeFork() {
    pthread_mutex_lock(&gLock);
}

void AfterForkInParent() {
    pthread_mutex_unlock(&gLock);
}

__attribute__((constructor)) void SetUp() {
    const char* own = getenv("VLXSIM_CLOCK_TIMERS");
    gOwnOnRealClock = own != nullptr && strcmp(own, "own") == 0;
    gAlarm.kind = Kind::kAlarm;
    gAlarm.clock = CLOCK_MONOTONIC;
    pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
}

int Failed(int error) {
    errno = error;
    return -1;
}

}  // namespace

VLXSIM_EXPORT int timerfd_create(int clock, int flags) {
    if (!Own() || !OwnClock(clock)) {
        return REAL(timerfd_create)(clock, flags);
    }
    if ((flags & ~(TFD_NONBLOCK | TFD_CLOEXEC)) != 0) {
        return Failed(EINVAL);
    }
    // TFD_NONBLOCK and TFD_CLOEXEC are EFD_NONBLOCK and EFD_CLOEXEC.
    const int fd = eventfd(0, flags);
    if (fd < 0) {
        return -1;
    }
    Locked locked;
    ReclaimClosed();
    auto* timer = static_cast<Timer*>(calloc(1, sizeof(Timer)));
    const int ownFd = timer != nullptr ? fcntl(fd, F_DUPFD_CLOEXEC, 100) : -1;
    if (ownFd < 0 || !Serving()) {
        const int error = timer == nullptr ? ENOMEM : ownFd < 0 ? EMFILE : EAGAIN;
        if (ownFd >= 0) {
            close(ownFd);
        }
        free(timer);
        close(fd);
        return Failed(error);
    }
    timer->kind = Kind::kFd;
    __atomic_add_fetch(&gFdTimers, 1, __ATOMIC_RELAXED);
    timer->clock = clock;
    timer->userFd = fd;
    timer->ownFd = ownFd;
    timer->next = gTimers;
    gTimers = timer;
    return fd;
}

VLXSIM_EXPORT int timerfd_settime(int fd, int flags, const struct itimerspec* value,
                                  struct itimerspec* old) {
    if (__atomic_load_n(&gFdTimers, __ATOMIC_RELAXED) != 0) {
        Locked locked;
        if (Timer* timer = FdTimer(fd)) {
            if ((flags & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) != 0 ||
                !Valid(value->it_value) || !Valid(value->it_interval)) {
                return Failed(EINVAL);
            }
            if (old != nullptr) {
                *old = Reading(timer);
            }
            // As the kernel's, setting the timer drops the expirations not yet read. The
            // virtual clock is never set, so TFD_TIMER_CANCEL_ON_SET never cancels.
            Drain(timer->ownFd);
            Arm(timer, *value, (flags & TFD_TIMER_ABSTIME) != 0);
            return 0;
        }
    }
    return REAL(timerfd_settime)(fd, flags, value, old);
}

VLXSIM_EXPORT int timerfd_gettime(int fd, struct itimerspec* current) {
    if (__atomic_load_n(&gFdTimers, __ATOMIC_RELAXED) != 0) {
        Locked locked;
        if (Timer* timer = FdTimer(fd)) {
            *current = Reading(timer);
            return 0;
        }
    }
    return REAL(timerfd_gettime)(fd, current);
}

VLXSIM_EXPORT int timer_create(clockid_t clock, struct sigevent* event, timer_t* id) {
    if (!Own() || !OwnClock(clock)) {
        return REAL(timer_create)(clock, event, id);
    }
    struct sigevent notify;
    if (event != nullptr) {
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
            if (!OwnThread(notify._sigev_un._tid)) {
                return Failed(EINVAL);
            }
            [[fallthrough]];
        case SIGEV_SIGNAL:
            if (notify.sigev_signo < 1 || notify.sigev_signo > SIGRTMAX) {
                return Failed(EINVAL);
            }
            break;
        default:
            return Failed(EINVAL);
    }
    Locked locked;
    auto* timer = static_cast<Timer*>(calloc(1, sizeof(Timer)));
    if (timer == nullptr || !Serving()) {
        free(timer);
        return Failed(EAGAIN);
    }
    timer->kind = Kind::kPosix;
    timer->clock = clock;
    timer->id = ++gLastId;
    if (event == nullptr) {
        notify.sigev_value.sival_int = timer->id;  // as the kernel fills it in
    }
    timer->event = notify;
    if (notify.sigev_notify == SIGEV_THREAD) {
        CopyAttributes(notify.sigev_notify_attributes, &timer->attributes);
        timer->event.sigev_notify_attributes = nullptr;
    }
    timer->next = gTimers;
    gTimers = timer;
    *id = reinterpret_cast<timer_t>(kTimerTag | static_cast<uintptr_t>(timer->id));
    return 0;
}

VLXSIM_EXPORT int timer_settime(timer_t id, int flags, const struct itimerspec* value,
                                struct itimerspec* old) {
    if (!IsOwnId(id)) {
        return REAL(timer_settime)(id, flags, value, old);
    }
    Locked locked;
    Timer* timer = PosixTimer(id);
    if (timer == nullptr || value == nullptr || !Valid(value->it_value) ||
        !Valid(value->it_interval)) {
        return Failed(EINVAL);
    }
    if (old != nullptr) {
        *old = Reading(timer);
    }
    timer->overrun = 0;
    timer->overrunDelivered = 0;
    struct itimerspec setting = *value;
    if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) {
        setting.it_interval = {0, 0};  // disarmed, it keeps no interval (a timerfd keeps its)
    }
    Arm(timer, setting, (flags & TIMER_ABSTIME) != 0);
    return 0;
}

VLXSIM_EXPORT int timer_gettime(timer_t id, struct itimerspec* current) {
    if (!IsOwnId(id)) {
        return REAL(timer_gettime)(id, current);
    }
    Locked locked;
    Timer* timer = PosixTimer(id);
    if (timer == nullptr) {
        return Failed(EINVAL);
    }
    *current = Reading(timer);
    return 0;
}

VLXSIM_EXPORT int timer_getoverrun(timer_t id) {
    if (!IsOwnId(id)) {
        return REAL(timer_getoverrun)(id);
    }
    Locked locked;
    Timer* timer = PosixTimer(id);
    if (timer == nullptr) {
        return Failed(EINVAL);
    }
    // Once its signal has been taken, the overrun is that of the signal taken.
    if (timer->event.sigev_notify != SIGEV_THREAD && timer->queued && !StillPending(timer)) {
        return timer->overrun;
    }
    return timer->overrunDelivered;
}

VLXSIM_EXPORT int timer_delete(timer_t id) {
    if (!IsOwnId(id)) {
        return REAL(timer_delete)(id);
    }
    Locked locked;
    Timer* timer = PosixTimer(id);
    if (timer == nullptr) {
        return Failed(EINVAL);
    }
    Unlink(timer);
    FreeTimer(timer);  // a signal already sent stays pending, as the kernel's does
    return 0;
}

namespace {

bool ValidMicroseconds(const struct timeval& t) {
    return t.tv_sec >= 0 && t.tv_usec >= 0 && t.tv_usec < 1000000;
}

struct itimerval AlarmReading() {
    const struct itimerspec reading = Reading(&gAlarm);
    struct itimerval value;
    value.it_interval = {reading.it_interval.tv_sec, reading.it_interval.tv_nsec / 1000};
    value.it_value = {reading.it_value.tv_sec, reading.it_value.tv_nsec / 1000};
    // An armed timer reads at least a microsecond, as the kernel's does.
    if (gAlarm.due != 0 && value.it_value.tv_sec == 0 && value.it_value.tv_usec == 0) {
        value.it_value.tv_usec = 1;
    }
    return value;
}

}  // namespace

VLXSIM_EXPORT int setitimer(__itimer_which_t which, const struct itimerval* value,
                            struct itimerval* old) {
    if (which != ITIMER_REAL || !Own()) {
        return REAL(setitimer)(which, value, old);
    }
    struct itimerval zero = {};
    if (value == nullptr) {
        value = &zero;  // as Linux takes it
    }
    if (!ValidMicroseconds(value->it_value) || !ValidMicroseconds(value->it_interval)) {
        return Failed(EINVAL);
    }
    Locked locked;
    if (!Serving()) {
        return Failed(EAGAIN);
    }
    if (old != nullptr) {
        *old = AlarmReading();
    }
    struct itimerspec spec;
    spec.it_value = {value->it_value.tv_sec, value->it_value.tv_usec * 1000};
    spec.it_interval = {value->it_interval.tv_sec, value->it_interval.tv_usec * 1000};
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) {
        spec.it_interval = {0, 0};  // disarmed, the kernel keeps no interval
    }
    Arm(&gAlarm, spec, false);
    return 0;
}

VLXSIM_EXPORT int getitimer(__itimer_which_t which, struct itimerval* value) {
    if (which != ITIMER_REAL || !Own()) {
        return REAL(getitimer)(which, value);
    }
    Locked locked;
    *value = AlarmReading();
    return 0;
}

VLXSIM_EXPORT unsigned int alarm(unsigned int seconds) {
    if (!Own()) {
        return REAL(alarm)(seconds);
    }
    struct itimerval value = {};
    value.it_value.tv_sec = seconds;
    struct itimerval old;
    if (setitimer(ITIMER_REAL, &value, &old) < 0) {
        return 0;
    }
    // Rounded to the nearest second, and never 0 while it was armed, as the kernel rounds it.
    unsigned int left = static_cast<unsigned int>(old.it_value.tv_sec);
    if (old.it_value.tv_usec >= 500000 || (left == 0 && old.it_value.tv_usec > 0)) {
        ++left;
    }
    return left;
}
