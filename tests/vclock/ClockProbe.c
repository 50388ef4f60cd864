// A program on the virtual clock, one case per call: each sees the clock's time and wakes at the
// exact moment on it. Run under vclock_keeper; exits 0 when every check holds.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "vlxsim/vclock/Segment.h"

#define START_NS 100000000000000LL                  // the clock's start (Timekeeper.h)
#define REALTIME_AT_START_NS 1893456000000000000LL  // its real-time clock then
#define NS 1000000000LL

static int g_failures;

#define CHECK(what)                                                                  \
    do {                                                                             \
        if (!(what)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #what); \
            ++g_failures;                                                            \
        }                                                                            \
    } while (0)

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

static int64_t now_on(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ns_of(&ts);
}

static int64_t mono(void) {
    return now_on(CLOCK_MONOTONIC);
}

static struct timespec ts_of(int64_t ns) {
    struct timespec ts = {(time_t)(ns / NS), (long)(ns % NS)};
    return ts;
}

// The clock reads as it started, on every clock that follows it; the CPU-time clocks do not.
static void case_clock_gettime(void) {
    CHECK_EQ(mono(), START_NS);
    CHECK_EQ(now_on(CLOCK_MONOTONIC_COARSE), START_NS);
    CHECK_EQ(now_on(CLOCK_MONOTONIC_RAW), START_NS);
    CHECK_EQ(now_on(CLOCK_BOOTTIME), START_NS);
    CHECK_EQ(now_on(CLOCK_REALTIME), REALTIME_AT_START_NS);
    CHECK_EQ(now_on(CLOCK_REALTIME_COARSE), REALTIME_AT_START_NS);
    CHECK(now_on(CLOCK_PROCESS_CPUTIME_ID) < NS);
    CHECK(now_on(CLOCK_THREAD_CPUTIME_ID) < NS);
}

static void case_gettimeofday(void) {
    struct timeval tv;
    CHECK_EQ(gettimeofday(&tv, NULL), 0);
    CHECK_EQ(tv.tv_sec, REALTIME_AT_START_NS / NS);
    CHECK_EQ(tv.tv_usec, 0);
    CHECK_EQ(time(NULL), REALTIME_AT_START_NS / NS);
    struct timespec ts;
    CHECK_EQ(timespec_get(&ts, TIME_UTC), TIME_UTC);
    CHECK_EQ(ns_of(&ts), REALTIME_AT_START_NS);
}

static void case_nanosleep(void) {
    const struct timespec length = {1, 500000000};
    CHECK_EQ(nanosleep(&length, NULL), 0);
    CHECK_EQ(mono(), START_NS + 1500000000);
    CHECK_EQ(now_on(CLOCK_REALTIME), REALTIME_AT_START_NS + 1500000000);
}

static void case_clock_nanosleep(void) {
    const struct timespec length = {0, 250000000};
    CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &length, NULL), 0);
    CHECK_EQ(mono(), START_NS + 250000000);
    const struct timespec at = ts_of(START_NS + 3 * NS);
    CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL), 0);
    CHECK_EQ(mono(), START_NS + 3 * NS);
    const struct timespec wall = ts_of(REALTIME_AT_START_NS + 7 * NS);
    CHECK_EQ(clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &wall, NULL), 0);
    CHECK_EQ(mono(), START_NS + 7 * NS);
    // A moment passed already: at once.
    CHECK_EQ(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL), 0);
    CHECK_EQ(mono(), START_NS + 7 * NS);
}

static void case_usleep(void) {
    CHECK_EQ(usleep(1500), 0);
    CHECK_EQ(mono(), START_NS + 1500000);
    CHECK_EQ(sleep(2), 0);
    CHECK_EQ(mono(), START_NS + 2001500000);
}

static int g_pipe[2];

// poll and its kin on a pipe no one writes: they time out at their moment, nothing ready.
static void case_poll(void) {
    struct pollfd fd = {g_pipe[0], POLLIN, 0};
    CHECK_EQ(poll(&fd, 1, 250), 0);
    CHECK_EQ(mono(), START_NS + 250000000);
    const struct timespec length = {0, 125000000};
    sigset_t none;
    sigemptyset(&none);
    CHECK_EQ(ppoll(&fd, 1, &length, &none), 0);
    CHECK_EQ(mono(), START_NS + 375000000);
}

static void case_select(void) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(g_pipe[0], &read_set);
    struct timeval tv = {1, 250000};
    CHECK_EQ(select(g_pipe[0] + 1, &read_set, NULL, NULL, &tv), 0);
    CHECK_EQ(mono(), START_NS + 1250000000);
    CHECK_EQ(tv.tv_sec, 0);
    CHECK_EQ(tv.tv_usec, 0);
    FD_ZERO(&read_set);
    FD_SET(g_pipe[0], &read_set);
    const struct timespec length = {0, 5000};
    CHECK_EQ(pselect(g_pipe[0] + 1, &read_set, NULL, NULL, &length, NULL), 0);
    CHECK_EQ(mono(), START_NS + 1250005000);
}

static void case_epoll(void) {
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event event = {EPOLLIN, {0}};
    CHECK_EQ(epoll_ctl(epfd, EPOLL_CTL_ADD, g_pipe[0], &event), 0);
    struct epoll_event got[2];
    CHECK_EQ(epoll_wait(epfd, got, 2, 40), 0);
    CHECK_EQ(mono(), START_NS + 40000000);
    CHECK_EQ(epoll_pwait(epfd, got, 2, 60, NULL), 0);
    CHECK_EQ(mono(), START_NS + 100000000);
    close(epfd);
}

static void case_cond(void) {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t on_realtime = PTHREAD_COND_INITIALIZER;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_t on_monotonic;
    pthread_cond_init(&on_monotonic, &attr);
    pthread_mutex_lock(&mutex);
    const struct timespec wall = ts_of(REALTIME_AT_START_NS + 2 * NS);
    int r;
    while ((r = pthread_cond_timedwait(&on_realtime, &mutex, &wall)) == 0) {
    }
    CHECK_EQ(r, ETIMEDOUT);
    CHECK_EQ(mono(), START_NS + 2 * NS);
    const struct timespec at = ts_of(START_NS + 3 * NS);
    while ((r = pthread_cond_timedwait(&on_monotonic, &mutex, &at)) == 0) {
    }
    CHECK_EQ(r, ETIMEDOUT);
    CHECK_EQ(mono(), START_NS + 3 * NS);
    const struct timespec later = ts_of(START_NS + 4 * NS);
    while ((r = pthread_cond_clockwait(&on_realtime, &mutex, CLOCK_MONOTONIC, &later)) == 0) {
    }
    CHECK_EQ(r, ETIMEDOUT);
    CHECK_EQ(mono(), START_NS + 4 * NS);
    pthread_mutex_unlock(&mutex);
}

static void case_sem(void) {
    sem_t sem;
    sem_init(&sem, 0, 0);
    const struct timespec wall = ts_of(REALTIME_AT_START_NS + NS / 2);
    CHECK_EQ(sem_timedwait(&sem, &wall), -1);
    CHECK_EQ(errno, ETIMEDOUT);
    CHECK_EQ(mono(), START_NS + NS / 2);
    const struct timespec at = ts_of(START_NS + NS);
    CHECK_EQ(sem_clockwait(&sem, CLOCK_MONOTONIC, &at), -1);
    CHECK_EQ(errno, ETIMEDOUT);
    CHECK_EQ(mono(), START_NS + NS);
    sem_post(&sem);
    const struct timespec later = ts_of(START_NS + 5 * NS);
    CHECK_EQ(sem_clockwait(&sem, CLOCK_MONOTONIC, &later), 0);  // there is one: at once
    CHECK_EQ(mono(), START_NS + NS);
    sem_destroy(&sem);
}

static void case_sigtimedwait(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    const struct timespec length = {3, 0};
    CHECK_EQ(sigtimedwait(&set, NULL, &length), -1);
    CHECK_EQ(errno, EAGAIN);
    CHECK_EQ(mono(), START_NS + 3 * NS);
    raise(SIGUSR1);
    CHECK_EQ(sigtimedwait(&set, NULL, &length), SIGUSR1);
    CHECK_EQ(mono(), START_NS + 3 * NS);
}

static void case_syscall(void) {
    // Other calls pass through, with as few arguments as they take.
    CHECK_EQ(syscall(SYS_gettid), gettid());
    struct timespec ts;
    CHECK_EQ(syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts), 0);
    CHECK_EQ(ns_of(&ts), START_NS);
    const struct timespec length = {0, 700000000};
    CHECK_EQ(syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &length, NULL), 0);
    CHECK_EQ(mono(), START_NS + 700000000);
    // The I/O library's wait: a bitset futex wait to a moment on the monotonic clock.
    uint32_t word = 0;
    const struct timespec at = ts_of(START_NS + 2 * NS);
    CHECK_EQ(syscall(SYS_futex, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0, &at, NULL,
                     FUTEX_BITSET_MATCH_ANY),
             -1);
    CHECK_EQ(errno, ETIMEDOUT);
    CHECK_EQ(mono(), START_NS + 2 * NS);
    const struct timespec wait = {1, 0};
    CHECK_EQ(syscall(SYS_futex, &word, FUTEX_WAIT, 0, &wait, NULL, 0), -1);
    CHECK_EQ(errno, ETIMEDOUT);
    CHECK_EQ(mono(), START_NS + 3 * NS);
    CHECK_EQ(syscall(SYS_futex, &word, FUTEX_WAIT, 1, &wait, NULL, 0), -1);  // not the value
    CHECK_EQ(errno, EAGAIN);
    CHECK_EQ(mono(), START_NS + 3 * NS);
}

// A program that sets every signal's disposition to its default, as daemons do, still has its
// poll end at its moment: the clock's own signal, whose default would end the process, is left.
static void case_dispositions(void) {
    for (int number = 1; number <= SIGRTMAX; ++number) {
        if (number != SIGKILL && number != SIGSTOP) {
            signal(number, SIG_DFL);
            struct sigaction action;
            memset(&action, 0, sizeof action);
            action.sa_handler = SIG_DFL;
            sigaction(number, &action, NULL);
        }
    }
    struct pollfd fd = {g_pipe[0], POLLIN, 0};
    CHECK_EQ(poll(&fd, 1, 500), 0);
    CHECK_EQ(mono(), START_NS + 500000000);
}

// A thread's row lock left held, as by a timekeeper killed while ringing it: the thread's wait
// still ends, the lock taken over after a second of real time, on its side and the timekeeper's.
static void case_held_lock(void) {
    const int fd = open(getenv("VLXSIM_CLOCK_FILE"), O_RDWR | O_CLOEXEC);
    struct vclock_segment* s = mmap(NULL, sizeof *s, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    struct vclock_row* row = NULL;
    for (int i = 0; i < VCLOCK_MAX_THREADS && row == NULL; ++i) {
        if (s->rows[i].tid == gettid() && s->rows[i].pid == getpid()) {
            row = &s->rows[i];
        }
    }
    CHECK(row != NULL);
    if (row == NULL) {
        return;
    }
    struct pollfd ready = {g_pipe[0], POLLIN, 0};
    const ssize_t wrote = write(g_pipe[1], "x", 1);
    CHECK_EQ(wrote, 1);
    __atomic_store_n(&row->lock, 1u, __ATOMIC_RELEASE);  // the wait ends on its side
    CHECK_EQ(poll(&ready, 1, 300), 1);
    CHECK_EQ(mono(), START_NS);
    char byte;
    CHECK_EQ(read(g_pipe[0], &byte, 1), 1);
    __atomic_store_n(&row->lock, 1u, __ATOMIC_RELEASE);  // the timekeeper rings it
    CHECK_EQ(poll(&ready, 1, 300), 0);
    CHECK_EQ(mono(), START_NS + 300000000);
    munmap(s, sizeof *s);
}

// A signal of the program's own ends a sleep and a poll early, at the moment it was sent, as the
// kernel's calls end: EINTR, and what was left of the sleep.
static void on_usr1(int number) {
    (void)number;
}

static void* interrupter(void* arg) {
    const pthread_t target = *(pthread_t*)arg;
    for (int i = 0; i < 2; ++i) {
        const struct timespec length = {0, 200000000};
        nanosleep(&length, NULL);
        pthread_kill(target, SIGUSR1);
    }
    return NULL;
}

static void case_interrupted(void) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_usr1;  // no SA_RESTART
    sigaction(SIGUSR1, &action, NULL);
    pthread_t self = pthread_self();
    pthread_t other;
    pthread_create(&other, NULL, interrupter, &self);
    const struct timespec length = {1, 0};
    struct timespec left = {0, 0};
    CHECK_EQ(nanosleep(&length, &left), -1);
    CHECK_EQ(errno, EINTR);
    CHECK_EQ(mono(), START_NS + 200000000);
    CHECK_EQ(ns_of(&left), 800000000);
    struct pollfd fd = {g_pipe[0], POLLIN, 0};
    CHECK_EQ(poll(&fd, 1, 1000), -1);
    CHECK_EQ(errno, EINTR);
    CHECK_EQ(mono(), START_NS + 400000000);
    pthread_join(other, NULL);
}

// A loop that waits for the clock to pass a moment without waiting: the clock's quantum moves
// it on.
static void case_busy(void) {
    const int64_t until = mono() + 1000000;
    long reads = 0;
    while (mono() < until) {
        ++reads;
    }
    CHECK(reads > 100);
    CHECK(mono() >= until);
}

// A thread reads its standard input (kept open, never written) meanwhile: the clock still moves.
static void* read_input(void* arg) {
    (void)arg;
    char byte;
    const ssize_t got = read(0, &byte, 1);
    (void)got;
    return NULL;
}

static void case_stdin(void) {
    pthread_t reader;
    pthread_create(&reader, NULL, read_input, NULL);
    const struct timespec length = {5, 0};
    CHECK_EQ(nanosleep(&length, NULL), 0);
    CHECK_EQ(mono(), START_NS + 5 * NS);
    // waitpid in the kernel, with no timeout, also counts as waiting.
    const pid_t child = fork();
    if (child == 0) {
        const struct timespec half = {0, 500000000};
        nanosleep(&half, NULL);
        _exit(mono() == START_NS + 5 * NS + 500000000 ? 0 : 1);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_EQ(mono(), START_NS + 5 * NS + 500000000);
}

// Threads that sleep, wait on a condition with a timeout and poll a pipe another thread writes:
// each wakes at its moment, the waits for an event when it comes.
struct shared {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int told;
    int64_t told_at;
};

static void* sleeper(void* arg) {
    const int64_t period = (int64_t)(intptr_t)arg;
    for (int i = 1; i <= 10; ++i) {
        const struct timespec length = ts_of(period);
        nanosleep(&length, NULL);
        if (mono() != START_NS + i * period) {
            ++g_failures;
            fprintf(stderr, "sleeper of %lld woke at %lld\n", (long long)period,
                    (long long)(mono() - START_NS));
        }
    }
    return NULL;
}

static void* teller(void* arg) {
    struct shared* shared = arg;
    const struct timespec length = {0, 330000000};
    nanosleep(&length, NULL);
    pthread_mutex_lock(&shared->mutex);
    shared->told = 1;
    shared->told_at = mono();
    pthread_cond_signal(&shared->cond);
    pthread_mutex_unlock(&shared->mutex);
    nanosleep(&length, NULL);
    const ssize_t wrote = write(g_pipe[1], "x", 1);
    (void)wrote;
    return NULL;
}

static void case_threads(void) {
    pthread_t threads[4];
    pthread_create(&threads[0], NULL, sleeper, (void*)(intptr_t)70000000);
    pthread_create(&threads[1], NULL, sleeper, (void*)(intptr_t)110000000);
    struct shared shared = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0};
    pthread_create(&threads[2], NULL, teller, &shared);
    pthread_mutex_lock(&shared.mutex);
    const struct timespec wall = ts_of(REALTIME_AT_START_NS + 10 * NS);
    while (!shared.told) {
        if (pthread_cond_timedwait(&shared.cond, &shared.mutex, &wall) == ETIMEDOUT) {
            break;
        }
    }
    CHECK(shared.told);
    CHECK_EQ(mono(), START_NS + 330000000);
    pthread_mutex_unlock(&shared.mutex);
    struct pollfd fd = {g_pipe[0], POLLIN, 0};
    CHECK_EQ(poll(&fd, 1, 10000), 1);
    CHECK_EQ(mono(), START_NS + 660000000);
    for (int i = 0; i < 3; ++i) {
        pthread_join(threads[i], NULL);
    }
    CHECK_EQ(mono(), START_NS + 1100000000);  // the slower sleeper's tenth
}

// A child the program forks and execs is on the clock too.
static void case_fork_exec(const char* self) {
    const struct timespec length = {1, 0};
    nanosleep(&length, NULL);
    const pid_t child = fork();
    if (child == 0) {
        // In another folder: what it preloads is found wherever it runs.
        if (chdir("/") != 0) {
            _exit(126);
        }
        execl(self, self, "child", (char*)NULL);
        _exit(127);
    }
    int status = -1;
    CHECK_EQ(waitpid(child, &status, 0), child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_EQ(mono(), START_NS + 3 * NS);
}

static void case_child(void) {
    CHECK_EQ(mono(), START_NS + NS);
    const struct timespec length = {2, 0};
    CHECK_EQ(nanosleep(&length, NULL), 0);
    CHECK_EQ(mono(), START_NS + 3 * NS);
}

// Never reads the clock, never waits: the timekeeper gives up and names it.
static void* spin(void* arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "spinner");
    volatile unsigned long turns = 0;
    for (;;) {
        ++turns;
    }
    return NULL;
}

static void case_stuck(void) {
    pthread_t spinner;
    pthread_create(&spinner, NULL, spin, NULL);
    const struct timespec length = {1, 0};
    nanosleep(&length, NULL);
    CHECK(0);  // the clock cannot have moved while the spinner runs
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CASE\n", argv[0]);
        return 2;
    }
    if (pipe(g_pipe) != 0) {
        return 2;
    }
    const char* name = argv[1];
    if (!strcmp(name, "clock_gettime"))
        case_clock_gettime();
    else if (!strcmp(name, "gettimeofday"))
        case_gettimeofday();
    else if (!strcmp(name, "nanosleep"))
        case_nanosleep();
    else if (!strcmp(name, "clock_nanosleep"))
        case_clock_nanosleep();
    else if (!strcmp(name, "usleep"))
        case_usleep();
    else if (!strcmp(name, "poll"))
        case_poll();
    else if (!strcmp(name, "select"))
        case_select();
    else if (!strcmp(name, "epoll"))
        case_epoll();
    else if (!strcmp(name, "cond"))
        case_cond();
    else if (!strcmp(name, "sem"))
        case_sem();
    else if (!strcmp(name, "sigtimedwait"))
        case_sigtimedwait();
    else if (!strcmp(name, "syscall"))
        case_syscall();
    else if (!strcmp(name, "busy"))
        case_busy();
    else if (!strcmp(name, "dispositions"))
        case_dispositions();
    else if (!strcmp(name, "held_lock"))
        case_held_lock();
    else if (!strcmp(name, "interrupted"))
        case_interrupted();
    else if (!strcmp(name, "stdin"))
        case_stdin();
    else if (!strcmp(name, "threads"))
        case_threads();
    else if (!strcmp(name, "fork_exec"))
        case_fork_exec(argv[0]);
    else if (!strcmp(name, "child"))
        case_child();
    else if (!strcmp(name, "stuck"))
        case_stuck();
    else {
        fprintf(stderr, "no case %s\n", name);
        return 2;
    }
    return g_failures == 0 ? 0 : 1;
}
