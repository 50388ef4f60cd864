// The timers on the virtual clock, one case per kind: each fires at the exact moment on the clock
// and reads exactly what is left. Run under vclock_keeper; exits 0 when every check holds.
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define START_NS 100000000000000LL                  // the clock's start (Timekeeper.h)
#define REALTIME_AT_START_NS 1893456000000000000LL  // its real-time clock then
#define NS 1000000000LL
#define MS 1000000LL

static int g_failures;

#define CHECK_EQ(a, b)                                                                        \
    do {                                                                                      \
        const long long a_ = (long long)(a), b_ = (long long)(b);                             \
        if (a_ != b_) {                                                                       \
            fprintf(stderr, "%s:%d: %s is %lld, not %lld\n", __FILE__, __LINE__, #a, a_, b_); \
            ++g_failures;                                                                     \
        }                                                                                     \
    } while (0)

static int64_t ns_of(const struct timespec* ts) {
    return (int64_t)ts->tv_sec * NS + ts->tv_nsec;
}

static struct timespec ts_of(int64_t ns) {
    struct timespec ts = {(time_t)(ns / NS), (long)(ns % NS)};
    return ts;
}

static int64_t mono(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ns_of(&ts);
}

static struct itimerspec spec_of(int64_t value, int64_t interval) {
    struct itimerspec spec = {ts_of(interval), ts_of(value)};
    return spec;
}

// Sleeps until the moment on the clock, whatever signals come meanwhile.
static void sleep_until(int64_t at) {
    const struct timespec until = ts_of(at);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
    }
}

static uint64_t count_of(int fd) {
    uint64_t count = 0;
    CHECK_EQ(read(fd, &count, sizeof count), 8);
    return count;
}

static sigset_t blocked(int signal) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    return set;
}

// Takes the signal, waiting as long as it takes on the clock.
static int take(const sigset_t* set, siginfo_t* info) {
    const struct timespec long_wait = {3600, 0};
    return sigtimedwait(set, info, &long_wait);
}

static void case_timerfd(void) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    struct itimerspec spec = spec_of(1500 * MS, 0);
    CHECK_EQ(timerfd_settime(fd, 0, &spec, NULL), 0);
    CHECK_EQ(count_of(fd), 1);  // a blocking read
    CHECK_EQ(mono(), START_NS + 1500 * MS);
    // Every 100 ms from 2 s on: ten expirations by 2.95 s, and 50 ms left.
    spec = spec_of(START_NS + 2 * NS, 100 * MS);
    CHECK_EQ(timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, NULL), 0);
    sleep_until(START_NS + 2950 * MS);
    CHECK_EQ(count_of(fd), 10);
    struct itimerspec left;
    CHECK_EQ(timerfd_gettime(fd, &left), 0);
    CHECK_EQ(ns_of(&left.it_value), 50 * MS);
    CHECK_EQ(ns_of(&left.it_interval), 100 * MS);
    CHECK_EQ(count_of(fd), 1);
    CHECK_EQ(mono(), START_NS + 3 * NS);
    // On the real-time clock, to an absolute moment, seen by poll.
    const int wall = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
    spec = spec_of(REALTIME_AT_START_NS + 7 * NS, 0);
    CHECK_EQ(timerfd_settime(wall, TFD_TIMER_ABSTIME, &spec, NULL), 0);
    struct pollfd ready = {wall, POLLIN, 0};
    CHECK_EQ(poll(&ready, 1, -1), 1);
    CHECK_EQ(mono(), START_NS + 7 * NS);
    CHECK_EQ(count_of(wall), 1);
}

// A timerfd on the boot-time clock, waited for by epoll among others.
static void case_timerfd_epoll(void) {
    const int fd = timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {EPOLLIN, {.fd = fd}};
    CHECK_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event), 0);
    struct itimerspec spec = spec_of(250 * MS, 250 * MS);
    CHECK_EQ(timerfd_settime(fd, 0, &spec, NULL), 0);
    for (int round = 1; round <= 4; ++round) {
        struct epoll_event got;
        CHECK_EQ(epoll_wait(epoll, &got, 1, -1), 1);
        CHECK_EQ(mono(), START_NS + round * 250 * MS);
        CHECK_EQ(count_of(fd), 1);
    }
}

static void case_timer_signal(void) {
    const sigset_t set = blocked(SIGRTMIN);
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    event.sigev_value.sival_int = 42;
    timer_t timer;
    CHECK_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    struct itimerspec spec = spec_of(2 * NS, 0);
    CHECK_EQ(timer_settime(timer, 0, &spec, NULL), 0);
    siginfo_t info;
    CHECK_EQ(take(&set, &info), SIGRTMIN);
    CHECK_EQ(mono(), START_NS + 2 * NS);
    CHECK_EQ(info.si_code, SI_TIMER);
    CHECK_EQ(info.si_value.sival_int, 42);
    // Every 100 ms while its signal stays pending: one signal, the rest overruns.
    spec = spec_of(100 * MS, 100 * MS);
    CHECK_EQ(timer_settime(timer, 0, &spec, NULL), 0);
    sleep_until(START_NS + 3050 * MS);
    CHECK_EQ(take(&set, &info), SIGRTMIN);
    CHECK_EQ(timer_getoverrun(timer), 9);
    struct itimerspec left;
    CHECK_EQ(timer_gettime(timer, &left), 0);
    CHECK_EQ(ns_of(&left.it_value), 50 * MS);
    CHECK_EQ(timer_delete(timer), 0);
    // On the real-time clock, to an absolute moment, for the calling thread.
    event.sigev_notify = SIGEV_THREAD_ID;
    event._sigev_un._tid = gettid();
    CHECK_EQ(timer_create(CLOCK_REALTIME, &event, &timer), 0);
    spec = spec_of(REALTIME_AT_START_NS + 5 * NS, 0);
    CHECK_EQ(timer_settime(timer, TIMER_ABSTIME, &spec, NULL), 0);
    CHECK_EQ(take(&set, &info), SIGRTMIN);
    CHECK_EQ(mono(), START_NS + 5 * NS);
}

static sem_t g_ran;
static int64_t g_ran_at[3];
static int g_runs;

static void on_timer(union sigval value) {
    g_ran_at[__atomic_fetch_add(&g_runs, 1, __ATOMIC_SEQ_CST)] = mono() + value.sival_int;
    sem_post(&g_ran);
}

static void case_timer_thread(void) {
    sem_init(&g_ran, 0, 0);
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_notify_function = on_timer;
    event.sigev_value.sival_int = 0;
    timer_t timer;
    CHECK_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    struct itimerspec spec = spec_of(750 * MS, 1 * NS);
    CHECK_EQ(timer_settime(timer, 0, &spec, NULL), 0);
    for (int i = 0; i < 3; ++i) {
        sem_wait(&g_ran);  // no timeout: the clock moves while it waits
    }
    CHECK_EQ(timer_delete(timer), 0);
    CHECK_EQ(g_ran_at[0], START_NS + 750 * MS);
    CHECK_EQ(g_ran_at[1], START_NS + 1750 * MS);
    CHECK_EQ(g_ran_at[2], START_NS + 2750 * MS);
}

static volatile sig_atomic_t g_alarms;

static void on_alarm(int signal) {
    (void)signal;
    ++g_alarms;
}

static void case_itimer(void) {
    signal(SIGALRM, on_alarm);
    const struct itimerval value = {{0, 500000}, {1, 250000}};
    CHECK_EQ(setitimer(ITIMER_REAL, &value, NULL), 0);
    sleep_until(START_NS + 3100 * MS);  // at 1.25, 1.75, 2.25 and 2.75 s
    CHECK_EQ(g_alarms, 4);
    struct itimerval left;
    CHECK_EQ(getitimer(ITIMER_REAL, &left), 0);
    CHECK_EQ(left.it_value.tv_sec, 0);
    CHECK_EQ(left.it_value.tv_usec, 150000);
    CHECK_EQ(left.it_interval.tv_usec, 500000);
    const struct itimerval off = {{0, 0}, {0, 0}};
    CHECK_EQ(setitimer(ITIMER_REAL, &off, NULL), 0);
    // alarm: seconds left, rounded; SIGALRM at its moment.
    const sigset_t set = blocked(SIGALRM);
    CHECK_EQ(alarm(5), 0);
    sleep_until(START_NS + 4600 * MS);
    CHECK_EQ(alarm(2), 4);  // 3.5 s were left
    CHECK_EQ(take(&set, NULL), SIGALRM);
    CHECK_EQ(mono(), START_NS + 6600 * MS);
    CHECK_EQ(alarm(0), 0);
}

// Many timers at once: the service thread's look at them all takes no time on the clock.
static void case_many(void) {
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_NONE;
    for (int i = 0; i < 300; ++i) {
        timer_t timer;
        CHECK_EQ(timer_create(i % 2 == 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME, &event, &timer), 0);
        const struct itimerspec spec = spec_of((10 + i) * NS, 0);
        CHECK_EQ(timer_settime(timer, 0, &spec, NULL), 0);
    }
    const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    for (int round = 1; round <= 3; ++round) {
        const struct itimerspec spec = spec_of(NS, 0);
        CHECK_EQ(timerfd_settime(fd, 0, &spec, NULL), 0);
        CHECK_EQ(count_of(fd), 1);
        CHECK_EQ(mono(), START_NS + round * NS);
    }
}

// A loop that waits for a timer to run out by reading what it has left, never waiting: its reads
// move the clock on by the quantum, so it ends, at the timer's moment or just past it.
static void case_busy(void) {
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_NONE;
    timer_t timer;
    CHECK_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    const struct itimerspec spec = spec_of(MS, 0);
    CHECK_EQ(timer_settime(timer, 0, &spec, NULL), 0);
    struct itimerspec left;
    long reads = 0;
    do {
        CHECK_EQ(timer_gettime(timer, &left), 0);
        ++reads;
    } while (left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0);
    CHECK_EQ(reads > 100, 1);
    CHECK_EQ(mono() >= START_NS + MS, 1);
    CHECK_EQ(mono() < START_NS + 2 * MS, 1);
}

// An hour of a 100 ms timer, read expiration by expiration: 36,000 of them, the hour exactly.
static void case_hour(void) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    const struct itimerspec spec = spec_of(100 * MS, 100 * MS);
    CHECK_EQ(timerfd_settime(fd, 0, &spec, NULL), 0);
    long reads = 0;
    uint64_t expirations = 0;
    while (expirations < 36000) {
        expirations += count_of(fd);
        ++reads;
    }
    CHECK_EQ(reads, 36000);
    CHECK_EQ(mono(), START_NS + 3600 * NS);
}

// The same hour in 100 ms sleeps of the one thread, for the wall time it takes beside the timer's
// (not a test: `vclock_keeper -- virtual_timers_probe hour_sleeping`).
static void case_hour_sleeping(void) {
    for (int i = 1; i <= 36000; ++i) {
        sleep_until(START_NS + i * 100 * MS);
    }
    CHECK_EQ(mono(), START_NS + 3600 * NS);
}

// A forked child has none of its parent's timers: its own fire at their moments on the clock, and
// so do the parent's, which go on. The child tells how its checks went through a pipe before it
// ends, and is waited for once nothing is due.
static void case_fork(void) {
    const sigset_t set = blocked(SIGUSR1);
    struct sigevent event;
    memset(&event, 0, sizeof event);
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    timer_t timer;
    CHECK_EQ(timer_create(CLOCK_MONOTONIC, &event, &timer), 0);
    struct itimerspec spec = spec_of(2 * NS, 0);
    CHECK_EQ(timer_settime(timer, 0, &spec, NULL), 0);
    CHECK_EQ(alarm(10), 0);
    int told[2];
    CHECK_EQ(pipe(told), 0);
    const pid_t child = fork();
    if (child == 0) {
        struct itimerspec left;
        CHECK_EQ(timer_gettime(timer, &left), -1);
        CHECK_EQ(errno, EINVAL);
        CHECK_EQ(alarm(0), 0);
        const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
        spec = spec_of(NS, 0);
        CHECK_EQ(timerfd_settime(fd, 0, &spec, NULL), 0);
        CHECK_EQ(count_of(fd), 1);
        CHECK_EQ(mono(), START_NS + NS);
        const char failures = (char)g_failures;
        _exit(write(told[1], &failures, 1) == 1 ? 0 : 1);
    }
    close(told[1]);
    char failures = -1;
    CHECK_EQ(read(told[0], &failures, 1), 1);  // no timeout: the clock moves while it waits
    CHECK_EQ(failures, 0);
    CHECK_EQ(take(&set, NULL), SIGUSR1);
    CHECK_EQ(mono(), START_NS + 2 * NS);
    CHECK_EQ(alarm(0), 8);
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK_EQ(status, 0);
}

// An exec keeps the alarm, at its moment on the clock; the blocked SIGALRM stays blocked.
static void case_exec(const char* self) {
    blocked(SIGALRM);
    CHECK_EQ(alarm(3), 0);
    sleep_until(START_NS + NS);
    execl(self, self, "exec_child", (char*)NULL);
    CHECK_EQ(errno, 0);
}

static void case_exec_child(void) {
    struct itimerval left;
    CHECK_EQ(getitimer(ITIMER_REAL, &left), 0);
    CHECK_EQ(left.it_value.tv_sec, 2);
    CHECK_EQ(left.it_value.tv_usec, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    CHECK_EQ(take(&set, NULL), SIGALRM);
    CHECK_EQ(mono(), START_NS + 3 * NS);
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CASE\n", argv[0]);
        return 2;
    }
    const char* name = argv[1];
    if (!strcmp(name, "timerfd"))
        case_timerfd();
    else if (!strcmp(name, "timerfd_epoll"))
        case_timerfd_epoll();
    else if (!strcmp(name, "timer_signal"))
        case_timer_signal();
    else if (!strcmp(name, "timer_thread"))
        case_timer_thread();
    else if (!strcmp(name, "itimer"))
        case_itimer();
    else if (!strcmp(name, "busy"))
        case_busy();
    else if (!strcmp(name, "hour"))
        case_hour();
    else if (!strcmp(name, "hour_sleeping"))
        case_hour_sleeping();
    else if (!strcmp(name, "many"))
        case_many();
    else if (!strcmp(name, "fork"))
        case_fork();
    else if (!strcmp(name, "exec"))
        case_exec(argv[0]);
    else if (!strcmp(name, "exec_child"))
        case_exec_child();
    else {
        fprintf(stderr, "no case %s\n", name);
        return 2;
    }
    return g_failures == 0 ? 0 : 1;
}
