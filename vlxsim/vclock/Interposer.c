// The interposer: a process on a scenario's virtual clock loads it ahead of the C library, and
// its clocks, sleeps and waits with a timeout follow the clock in the file VLXSIM_CLOCK_FILE
// names (Segment.h). Without the variable, or with a file that is no clock, every call passes
// straight to the C library's.
//
// A thread that waits in one of these calls writes its deadline in its row of the clock's table
// and waits for its real event with no timeout but a long real guard; when the timekeeper moves
// the clock to the deadline it ends the wait: a sleep waits on the clock's jump word, which the
// timekeeper wakes; poll, select, epoll, futex, semaphore and signal waits are ended by the ring
// signal, sent to the thread under its row's lock (so that no ring reaches it once it has left
// the wait); a condition wait by a broadcast of the condition from a thread of the interposer's
// own in the process (a spurious wake-up, which POSIX allows the other waiters).
#define _GNU_SOURCE
#include "vlxsim/vclock/Interposer.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "vlxsim/vclock/Segment.h"

#define EXPORT __attribute__((visibility("default")))
#define NOT_SANITIZED __attribute__((no_sanitize("thread", "address", "undefined")))
#define LOAD(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define STORE(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)

#define NS_PER_SEC 1000000000LL
#define FOREVER INT64_MAX
// A wait in the kernel looks at the clock again after this much real time at most, so that a
// ring gone astray costs this rather than a hang.
#define GUARD_NS (1 * NS_PER_SEC)
// The waker's next look, while a condition it broadcast has not yet been left.
#define WAKER_AGAIN_NS 200000LL

static struct {
    int (*clock_gettime)(clockid_t, struct timespec*);
    int (*gettimeofday)(struct timeval*, void*);
    int (*nanosleep)(const struct timespec*, struct timespec*);
    int (*clock_nanosleep)(clockid_t, int, const struct timespec*, struct timespec*);
    int (*ppoll)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
    int (*pselect)(int, fd_set*, fd_set*, fd_set*, const struct timespec*, const sigset_t*);
    int (*select)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
    int (*poll)(struct pollfd*, nfds_t, int);
    int (*epoll_wait)(int, struct epoll_event*, int, int);
    int (*epoll_pwait)(int, struct epoll_event*, int, int, const sigset_t*);
    int (*epoll_pwait2)(int, struct epoll_event*, int, const struct timespec*, const sigset_t*);
    int (*cond_timedwait)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    int (*cond_clockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    int (*cond_broadcast)(pthread_cond_t*);
    int (*sem_timedwait)(sem_t*, const struct timespec*);
    int (*sem_clockwait)(sem_t*, clockid_t, const struct timespec*);
    int (*sigtimedwait)(const sigset_t*, siginfo_t*, const struct timespec*);
    long (*syscall)(long, ...);
    int (*sigaction)(int, const struct sigaction*, struct sigaction*);
    sighandler_t (*signal)(int, sighandler_t);
} real;
static int g_resolved;

NOT_SANITIZED static void resolve(void) {
    if (LOAD(&g_resolved)) {
        return;
    }
#define RESOLVE(field, name) *(void**)(&real.field) = dlsym(RTLD_NEXT, name)
    RESOLVE(clock_gettime, "clock_gettime");
    RESOLVE(gettimeofday, "gettimeofday");
    RESOLVE(nanosleep, "nanosleep");
    RESOLVE(clock_nanosleep, "clock_nanosleep");
    RESOLVE(ppoll, "ppoll");
    RESOLVE(pselect, "pselect");
    RESOLVE(select, "select");
    RESOLVE(poll, "poll");
    RESOLVE(epoll_wait, "epoll_wait");
    RESOLVE(epoll_pwait, "epoll_pwait");
    RESOLVE(epoll_pwait2, "epoll_pwait2");
    RESOLVE(cond_timedwait, "pthread_cond_timedwait");
    RESOLVE(cond_clockwait, "pthread_cond_clockwait");
    RESOLVE(cond_broadcast, "pthread_cond_broadcast");
    RESOLVE(sem_timedwait, "sem_timedwait");
    RESOLVE(sem_clockwait, "sem_clockwait");
    RESOLVE(sigtimedwait, "sigtimedwait");
    RESOLVE(syscall, "syscall");
    RESOLVE(sigaction, "sigaction");
    RESOLVE(signal, "signal");
#undef RESOLVE
    STORE(&g_resolved, 1);
}

static struct vclock_segment* g_segment;
static pthread_key_t g_row_key;

struct thread_state {
    struct vclock_row* row;
    struct vclock_segment* of;  // the clock `row` is in
    uint32_t reads;             // clock reads since the last wait
    uint32_t rings;             // ring signals taken
    int excluded;               // one of the runner's own, on the real clock for its waits
    int waker;
};
static __thread struct thread_state t __attribute__((tls_model("initial-exec")));

NOT_SANITIZED static inline struct vclock_segment* active(void) {
    return LOAD(&g_segment);
}

// --- time -------------------------------------------------------------------------------

static inline int64_t to_ns(const struct timespec* ts) {
    return (int64_t)ts->tv_sec * NS_PER_SEC + ts->tv_nsec;
}

static inline struct timespec from_ns(int64_t ns) {
    if (ns < 0) {
        ns = 0;
    }
    struct timespec ts = {(time_t)(ns / NS_PER_SEC), (long)(ns % NS_PER_SEC)};
    return ts;
}

static inline int64_t add_ns(int64_t a, int64_t b) {
    int64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? (b > 0 ? FOREVER : INT64_MIN) : sum;
}

static inline int valid_ts(const struct timespec* ts) {
    return ts->tv_nsec >= 0 && ts->tv_nsec < NS_PER_SEC;
}

// Whether the clock follows the scenario's, and what it reads then beside the monotonic clock.
static inline int virtual_clock(struct vclock_segment* s, clockid_t clock, int64_t* offset) {
    switch (clock) {
        case CLOCK_MONOTONIC:
        case CLOCK_MONOTONIC_COARSE:
        case CLOCK_MONOTONIC_RAW:
        case CLOCK_BOOTTIME:
        case CLOCK_BOOTTIME_ALARM:
            *offset = 0;
            return 1;
        case CLOCK_REALTIME:
        case CLOCK_REALTIME_COARSE:
        case CLOCK_REALTIME_ALARM:
            *offset = s->realtime_offset_ns;
            return 1;
        case CLOCK_TAI:
            *offset = s->realtime_offset_ns + 37 * NS_PER_SEC;
            return 1;
        default:  // the CPU-time clocks, and clocks of another process's
            return 0;
    }
}

static inline int64_t peek_now(struct vclock_segment* s) {
    return LOAD(&s->now_ns);
}

// A clock read by the program: one of a thread that reads without waiting moves the clock on.
static inline int64_t read_now(struct vclock_segment* s) {
    if (++t.reads > VCLOCK_FREE_READS && !t.excluded) {
        return __atomic_add_fetch(&s->now_ns, s->quantum_ns, __ATOMIC_ACQ_REL);
    }
    return peek_now(s);
}

// Whether a wait's deadline has come: the clock has reached it and, when several threads are due
// at one moment, the timekeeper has given this one its turn (they run one at a time, in an order
// that is the same every run).
static inline int deadline_come(struct vclock_segment* s, struct vclock_row* row,
                                int64_t deadline) {
    return peek_now(s) >= deadline && (row == NULL || !LOAD(&row->held));
}

static int64_t real_monotonic_ns(void) {
    struct timespec ts;
    real.clock_gettime(CLOCK_MONOTONIC, &ts);
    return to_ns(&ts);
}

// The real monotonic moment that is as far from now as `deadline` is on the clock.
static struct timespec real_moment_for(struct vclock_segment* s, int64_t deadline) {
    int64_t left = deadline - peek_now(s);
    return from_ns(add_ns(real_monotonic_ns(), left < 0 ? 0 : left));
}

// --- the thread's row ----------------------------------------------------------------------

// Held for a few instructions at a time, by this thread or by the timekeeper in another process;
// one held past a second was left by a process that ended holding it (a runner killed), and is
// taken over, rather than have the program spin for ever.
static void row_lock(struct vclock_row* row) {
    int64_t since = 0;
    for (unsigned tries = 0; __atomic_exchange_n(&row->lock, 1u, __ATOMIC_ACQUIRE); ++tries) {
        if ((tries & 1023u) == 1023u) {
            const int64_t now = real_monotonic_ns();
            if (since == 0) {
                since = now;
            } else if (now - since > NS_PER_SEC) {
                return;
            }
        }
        sched_yield();
    }
}

static void row_unlock(struct vclock_row* row) {
    STORE(&row->lock, 0u);
}

static struct vclock_row* enroll(struct vclock_segment* s) {
    const int32_t tid = (int32_t)gettid();
    const int32_t pid = (int32_t)getpid();
    struct vclock_row* row = NULL;
    for (int i = 0; i < VCLOCK_MAX_THREADS && row == NULL; ++i) {
        if (LOAD(&s->rows[i].tid) == tid && LOAD(&s->rows[i].pid) == pid) {
            row = &s->rows[i];  // a row of this thread's before the program exec'ed
        }
    }
    for (int i = 0; i < VCLOCK_MAX_THREADS && row == NULL; ++i) {
        int32_t free_tid = 0;
        if (__atomic_compare_exchange_n(&s->rows[i].tid, &free_tid, tid, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            row = &s->rows[i];
        }
    }
    if (row == NULL) {
        return NULL;  // a full table: the thread waits on the clock without a row (the README)
    }
    STORE(&row->state, VCLOCK_RUNNING);
    STORE(&row->deadline_ns, FOREVER);
    STORE(&row->cond, (uint64_t)0);
    STORE(&row->wake_by, VCLOCK_BY_JUMP);
    STORE(&row->held, 0u);
    row->call[0] = '\0';
    STORE(&row->kind, t.waker ? VCLOCK_WAKER : (t.excluded ? VCLOCK_EXCLUDED : VCLOCK_PARTICIPANT));
    STORE(&row->pid, pid);
    t.row = row;
    t.of = s;
    pthread_setspecific(g_row_key, row);
    return row;
}

static inline struct vclock_row* my_row(struct vclock_segment* s) {
    return t.of == s && t.row != NULL ? t.row : enroll(s);
}

// At the thread's end: its row is free.
static void leave_row(void* row_) {
    struct vclock_row* row = row_;
    if (t.row == row && row != NULL) {
        STORE(&row->state, VCLOCK_RUNNING);
        STORE(&row->tid, 0);
        t.row = NULL;
        t.of = NULL;
    }
}

static void wake_keeper(struct vclock_segment* s) {
    __atomic_add_fetch(&s->epoch, 1u, __ATOMIC_ACQ_REL);
    if (LOAD(&s->keeper_waiting)) {
        real.syscall(SYS_futex, &s->epoch, FUTEX_WAKE, INT_MAX, NULL, NULL, 0);
    }
}

static void begin_wait(struct vclock_segment* s, struct vclock_row* row, const char* call,
                       int64_t deadline, uint32_t wake_by, void* cond) {
    t.reads = 0;
    if (row == NULL) {
        return;
    }
    strncpy(row->call, call, VCLOCK_CALL_NAME - 1);
    row->call[VCLOCK_CALL_NAME - 1] = '\0';
    STORE(&row->deadline_ns, deadline);
    STORE(&row->wake_by, wake_by);
    STORE(&row->cond, (uint64_t)(uintptr_t)cond);
    STORE(&row->state, VCLOCK_WAITING);
    wake_keeper(s);
}

static void end_wait(struct vclock_segment* s, struct vclock_row* row) {
    t.reads = 0;
    if (row == NULL) {
        return;
    }
    row_lock(row);
    const uint32_t wake_by = LOAD(&row->wake_by);
    STORE(&row->state, VCLOCK_RUNNING);
    STORE(&row->deadline_ns, FOREVER);
    STORE(&row->cond, (uint64_t)0);
    row_unlock(row);
    __atomic_add_fetch(&s->epoch, 1u, __ATOMIC_ACQ_REL);
    if (wake_by == VCLOCK_BY_SIGNAL) {
        // A ring sent before the lock was taken is pending: a system call's return takes it
        // here, not in the program's next call.
        real.syscall(SYS_gettid);
    }
}

// --- waits ended by the ring signal --------------------------------------------------------

static void on_ring(int signal) {
    (void)signal;
    ++t.rings;
}

struct ring_wait {
    struct vclock_segment* s;
    struct vclock_row* row;
    int64_t deadline;
    uint32_t rings;
    sigset_t mask;  // the mask to wait with: the program's without the ring signal
    int unblocked;  // the ring signal was blocked in the thread and is unblocked for the wait
    sigset_t before;
};

// `mask`: the mask the call waits with (ppoll's, pselect's), or null: the thread's, which a call
// without one then has the ring signal taken out of for the wait.
static void ring_begin(struct ring_wait* w, struct vclock_segment* s, const char* call,
                       int64_t deadline, const sigset_t* mask, int atomic_mask) {
    w->s = s;
    w->row = my_row(s);
    w->deadline = deadline;
    w->rings = t.rings;
    w->unblocked = 0;
    if (mask != NULL) {
        w->mask = *mask;
    } else {
        pthread_sigmask(SIG_BLOCK, NULL, &w->mask);
    }
    if (!atomic_mask && sigismember(&w->mask, vclock_ring_signal())) {
        sigset_t ring;
        sigemptyset(&ring);
        sigaddset(&ring, vclock_ring_signal());
        pthread_sigmask(SIG_UNBLOCK, &ring, &w->before);
        w->unblocked = 1;
    }
    sigdelset(&w->mask, vclock_ring_signal());
    begin_wait(s, w->row, call, deadline, VCLOCK_BY_SIGNAL, NULL);
}

// The deadline has come (or the clock is gone: the wait ends as timed out).
static inline int ring_due(struct ring_wait* w) {
    return active() != w->s || deadline_come(w->s, w->row, w->deadline);
}

// The call was interrupted by a ring (so the wait goes on) rather than by a signal of the
// program's. A ring is sent only once the deadline has come, and a handler may run late (a
// sanitizer's runtime defers them), so a deadline come counts as a ring too: a signal of the
// program's at that moment ends the wait as timed out.
static inline int ring_taken(struct ring_wait* w) {
    if (t.rings != w->rings) {
        w->rings = t.rings;
        return 1;
    }
    return ring_due(w);
}

static void ring_end(struct ring_wait* w) {
    const int saved = errno;
    end_wait(w->s, w->row);
    if (w->unblocked) {
        pthread_sigmask(SIG_SETMASK, &w->before, NULL);
    }
    errno = saved;
}

static inline struct timespec guard_relative(void) {
    return from_ns(GUARD_NS);
}

static inline struct timespec guard_absolute(void) {
    return from_ns(real_monotonic_ns() + GUARD_NS);
}

// --- the waker ----------------------------------------------------------------------------

static pthread_mutex_t g_waker_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct vclock_segment* g_waker_for;

// Broadcasts each condition a thread of this process waits on past its deadline; how many of
// them still wait.
static int ring_conditions(struct vclock_segment* s) {
    const int32_t pid = (int32_t)getpid();
    const int64_t now = peek_now(s);
    int still = 0;
    for (int i = 0; i < VCLOCK_MAX_THREADS; ++i) {
        struct vclock_row* row = &s->rows[i];
        if (LOAD(&row->pid) != pid || LOAD(&row->tid) == 0 || LOAD(&row->state) != VCLOCK_WAITING ||
            LOAD(&row->wake_by) != VCLOCK_BY_BROADCAST || LOAD(&row->deadline_ns) > now ||
            LOAD(&row->held)) {
            continue;
        }
        row_lock(row);
        const uint64_t cond = LOAD(&row->cond);
        if (LOAD(&row->state) == VCLOCK_WAITING && cond != 0) {
            real.cond_broadcast((pthread_cond_t*)(uintptr_t)cond);
            ++still;
        }
        row_unlock(row);
    }
    return still;
}

static void* waker_main(void* arg) {
    struct vclock_segment* s = arg;
    t.waker = 1;
    enroll(s);
    while (active() == s && LOAD(&g_waker_for) == s) {
        const uint32_t seen = LOAD(&s->jump);
        const int still = ring_conditions(s);
        const struct timespec wait = from_ns(still ? WAKER_AGAIN_NS : GUARD_NS);
        real.syscall(SYS_futex, &s->jump, FUTEX_WAIT, seen, &wait, NULL, 0);
    }
    return NULL;
}

static void ensure_waker(struct vclock_segment* s) {
    if (LOAD(&g_waker_for) == s) {
        return;
    }
    pthread_mutex_lock(&g_waker_mutex);
    if (LOAD(&g_waker_for) != s) {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);  // the waker takes no signal of the program's
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 64 * 1024);
        pthread_t thread;
        STORE(&g_waker_for, s);
        if (pthread_create(&thread, &attr, waker_main, s) != 0) {
            STORE(&g_waker_for, (struct vclock_segment*)NULL);
        } else {
            pthread_setname_np(thread, "vclock-waker");
        }
        pthread_attr_destroy(&attr);
        pthread_sigmask(SIG_SETMASK, &before, NULL);
    }
    pthread_mutex_unlock(&g_waker_mutex);
}

// --- attaching ----------------------------------------------------------------------------

static void after_fork_in_child(void) {
    t.row = NULL;
    t.of = NULL;
    t.excluded = 0;  // a child the runner forks is the scenario's program
    t.reads = 0;
    pthread_mutex_init(&g_waker_mutex, NULL);
    STORE(&g_waker_for, (struct vclock_segment*)NULL);
    struct vclock_segment* s = active();
    if (s != NULL) {
        enroll(s);
    }
}

// At start-up after an exec, the threads of the image before are gone (the pid stays): their rows
// go too, so that no one rings a condition at an address of that image.
static void forget_image_before(struct vclock_segment* s) {
    const int32_t pid = (int32_t)getpid();
    const int32_t tid = (int32_t)gettid();
    for (int i = 0; s != NULL && i < VCLOCK_MAX_THREADS; ++i) {
        struct vclock_row* row = &s->rows[i];
        if (LOAD(&row->pid) == pid && LOAD(&row->tid) != tid && LOAD(&row->tid) != 0) {
            row_lock(row);
            STORE(&row->state, VCLOCK_RUNNING);
            STORE(&row->cond, (uint64_t)0);
            STORE(&row->tid, 0);
            row_unlock(row);
        }
    }
}

__attribute__((constructor)) static void start_up(void) {
    resolve();
    pthread_key_create(&g_row_key, leave_row);
    pthread_atfork(NULL, NULL, after_fork_in_child);
    const char* path = getenv(VLXSIM_CLOCK_FILE_VARIABLE);
    if (path != NULL && path[0] != '\0') {
        vlxsim_clock_attach(path);
        forget_image_before(active());
    }
    vlxsim_timers_inherit();
}

EXPORT int vlxsim_clock_attach(const char* path) {
    resolve();
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < (off_t)sizeof(struct vclock_segment)) {
        close(fd);
        return EINVAL;
    }
    void* map =
        mmap(NULL, sizeof(struct vclock_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (map == MAP_FAILED) {
        return errno;
    }
    struct vclock_segment* s = map;
    if (LOAD(&s->magic) != VCLOCK_MAGIC || s->version != VCLOCK_VERSION || s->quantum_ns < 0) {
        munmap(map, sizeof(struct vclock_segment));
        return EINVAL;
    }
    struct sigaction ring;
    memset(&ring, 0, sizeof ring);
    ring.sa_handler = on_ring;
    ring.sa_flags = SA_RESTART;  // a ring that meets another call has it go on
    sigemptyset(&ring.sa_mask);
    real.sigaction(vclock_ring_signal(), &ring, NULL);
    sigset_t ring_set;
    sigemptyset(&ring_set);
    sigaddset(&ring_set, vclock_ring_signal());
    pthread_sigmask(SIG_UNBLOCK, &ring_set, NULL);
    // A clock attached before stays mapped: a thread may still be reading it.
    STORE(&g_segment, s);
    enroll(s);
    return 0;
}

EXPORT void vlxsim_clock_detach(void) {
    struct vclock_segment* s = active();
    if (s == NULL) {
        return;
    }
    STORE(&g_segment, (struct vclock_segment*)NULL);
    const int32_t pid = (int32_t)getpid();
    for (int i = 0; i < VCLOCK_MAX_THREADS; ++i) {
        if (LOAD(&s->rows[i].pid) == pid) {
            STORE(&s->rows[i].tid, 0);
        }
    }
    t.row = NULL;
    t.of = NULL;
}

int vlxsim_clock_attached(void) {
    return active() != NULL;
}

int vlxsim_clock_peek(clockid_t clock, struct timespec* ts) {
    struct vclock_segment* s = active();
    int64_t offset;
    if (s == NULL || !virtual_clock(s, clock, &offset)) {
        return -1;
    }
    *ts = from_ns(peek_now(s) + offset);
    return 0;
}

EXPORT void vlxsim_clock_exclude_thread(void) {
    t.excluded = 1;
    if (t.row != NULL) {
        STORE(&t.row->kind, VCLOCK_EXCLUDED);
    }
}

EXPORT int vlxsim_clock_real_gettime(clockid_t clock, struct timespec* ts) {
    resolve();
    return real.clock_gettime(clock, ts);
}

EXPORT int vlxsim_clock_real_nanosleep(const struct timespec* req) {
    resolve();
    return real.nanosleep(req, NULL);
}

EXPORT void vlxsim_clock_real_futex_wait(uint32_t* word, uint32_t seen, int64_t ns) {
    resolve();
    const struct timespec wait = from_ns(ns);
    real.syscall(SYS_futex, word, FUTEX_WAIT, seen, &wait, NULL, 0);
}

EXPORT const char* vlxsim_clock_library_path(void) {
    Dl_info info;
    if (dladdr((void*)vlxsim_clock_library_path, &info) != 0 && info.dli_fname != NULL) {
        return info.dli_fname;
    }
    return "";
}

// --- clocks -------------------------------------------------------------------------------

EXPORT int clock_gettime(clockid_t clock, struct timespec* ts) {
    struct vclock_segment* s = active();
    int64_t offset;
    if (__builtin_expect(s == NULL, 1) || !virtual_clock(s, clock, &offset)) {
        if (__builtin_expect(real.clock_gettime == NULL, 0)) {
            resolve();
        }
        return real.clock_gettime(clock, ts);
    }
    *ts = from_ns(read_now(s) + offset);
    return 0;
}

EXPORT int gettimeofday(struct timeval* tv, void* tz) {
    struct vclock_segment* s = active();
    if (s == NULL) {
        resolve();
        return real.gettimeofday(tv, tz);
    }
    if (tz != NULL) {
        struct timeval ignored;
        real.gettimeofday(&ignored, tz);
    }
    const int64_t ns = read_now(s) + s->realtime_offset_ns;
    tv->tv_sec = (time_t)(ns / NS_PER_SEC);
    tv->tv_usec = (suseconds_t)(ns % NS_PER_SEC / 1000);
    return 0;
}

EXPORT time_t time(time_t* out) {
    struct vclock_segment* s = active();
    time_t now;
    if (s == NULL) {
        resolve();
        struct timespec ts;
        real.clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    } else {
        now = (time_t)((read_now(s) + s->realtime_offset_ns) / NS_PER_SEC);
    }
    if (out != NULL) {
        *out = now;
    }
    return now;
}

EXPORT int timespec_get(struct timespec* ts, int base) {
    if (base != TIME_UTC) {
        return 0;
    }
    return clock_gettime(CLOCK_REALTIME, ts) == 0 ? base : 0;
}

// --- sleeps -------------------------------------------------------------------------------

// Sleeps until `deadline` on the clock: 0, or EINTR when a signal of the program's came first.
static int sleep_until(struct vclock_segment* s, int64_t deadline, const char* call) {
    if (t.excluded) {
        struct timespec at = real_moment_for(s, deadline);
        int e;
        while ((e = real.clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL)) == EINTR) {
        }
        return e;
    }
    struct vclock_row* row = my_row(s);
    begin_wait(s, row, call, deadline, VCLOCK_BY_JUMP, NULL);
    int result = 0;
    // Woken only when its deadline comes (by its row's word; with no row, at each jump), so that
    // it is in the kernel all along and a signal of the program's ends it, as it would a sleep.
    uint32_t* word = row != NULL ? &row->wake : &s->jump;
    for (;;) {
        const uint32_t seen = LOAD(word);
        if (active() != s || deadline_come(s, row, deadline)) {
            break;
        }
        const uint32_t rings = t.rings;
        const struct timespec guard = guard_relative();
        const long r = real.syscall(SYS_futex, word, FUTEX_WAIT, seen, &guard, NULL, 0);
        if (r != 0 && errno == EINTR && t.rings == rings) {
            result = EINTR;
            break;
        }
    }
    end_wait(s, row);
    return result;
}

EXPORT int nanosleep(const struct timespec* req, struct timespec* rem) {
    struct vclock_segment* s = active();
    if (s == NULL) {
        resolve();
        return real.nanosleep(req, rem);
    }
    if (req == NULL || !valid_ts(req) || req->tv_sec < 0) {
        errno = req == NULL ? EFAULT : EINVAL;
        return -1;
    }
    const int64_t deadline = add_ns(peek_now(s), to_ns(req));
    if (sleep_until(s, deadline, "nanosleep") == EINTR) {
        if (rem != NULL) {
            *rem = from_ns(deadline - peek_now(s));
        }
        errno = EINTR;
        return -1;
    }
    return 0;
}

EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req,
                           struct timespec* rem) {
    struct vclock_segment* s = active();
    int64_t offset;
    if (s == NULL || !virtual_clock(s, clock, &offset)) {
        resolve();
        return real.clock_nanosleep(clock, flags, req, rem);
    }
    if (req == NULL || !valid_ts(req) || req->tv_sec < 0) {
        return req == NULL ? EFAULT : EINVAL;
    }
    const int64_t deadline =
        (flags & TIMER_ABSTIME) ? to_ns(req) - offset : add_ns(peek_now(s), to_ns(req));
    const int e = sleep_until(s, deadline, "clock_nanosleep");
    if (e == EINTR && rem != NULL && !(flags & TIMER_ABSTIME)) {
        *rem = from_ns(deadline - peek_now(s));
    }
    return e;
}

EXPORT int usleep(useconds_t us) {
    const struct timespec req = from_ns((int64_t)us * 1000);
    return nanosleep(&req, NULL);
}

EXPORT unsigned int sleep(unsigned int seconds) {
    const struct timespec req = {(time_t)seconds, 0};
    struct timespec rem = {0, 0};
    if (nanosleep(&req, &rem) != 0) {
        return (unsigned int)rem.tv_sec + (rem.tv_nsec > 0 ? 1u : 0u);
    }
    return 0;
}

// --- poll, select, epoll ------------------------------------------------------------------

static int ppoll_until(struct vclock_segment* s, struct pollfd* fds, nfds_t n, int64_t deadline,
                       const sigset_t* mask, const char* call) {
    struct ring_wait w;
    ring_begin(&w, s, call, deadline, mask, 1);
    for (;;) {
        if (ring_due(&w)) {
            ring_end(&w);
            const struct timespec zero = {0, 0};
            return real.ppoll(fds, n, &zero, mask);
        }
        const struct timespec guard = guard_relative();
        const int r = real.ppoll(fds, n, &guard, &w.mask);
        if (r == 0 || (r < 0 && errno == EINTR && ring_taken(&w))) {
            continue;
        }
        ring_end(&w);
        return r;
    }
}

EXPORT int poll(struct pollfd* fds, nfds_t n, int timeout) {
    struct vclock_segment* s = active();
    if (s == NULL || timeout <= 0 || t.excluded) {
        resolve();
        return real.poll(fds, n, timeout);
    }
    return ppoll_until(s, fds, n, peek_now(s) + (int64_t)timeout * 1000000, NULL, "poll");
}

int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t size);
int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
                size_t size);

EXPORT int __poll_chk(struct pollfd* fds, nfds_t n, int timeout, size_t size) {
    (void)size;
    return poll(fds, n, timeout);
}

EXPORT int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                 const sigset_t* mask) {
    struct vclock_segment* s = active();
    if (s == NULL || timeout == NULL || to_ns(timeout) == 0 || !valid_ts(timeout) || t.excluded) {
        resolve();
        return real.ppoll(fds, n, timeout, mask);
    }
    return ppoll_until(s, fds, n, add_ns(peek_now(s), to_ns(timeout)), mask, "ppoll");
}

EXPORT int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                       const sigset_t* mask, size_t size) {
    (void)size;
    return ppoll(fds, n, timeout, mask);
}

static int pselect_until(struct vclock_segment* s, int n, fd_set* r, fd_set* w_, fd_set* e,
                         int64_t deadline, const sigset_t* mask, const char* call) {
    fd_set keep[3];
    fd_set* sets[3] = {r, w_, e};
    for (int i = 0; i < 3; ++i) {
        if (sets[i] != NULL) {
            keep[i] = *sets[i];
        }
    }
    struct ring_wait w;
    ring_begin(&w, s, call, deadline, mask, 1);
    for (;;) {
        for (int i = 0; i < 3; ++i) {
            if (sets[i] != NULL) {
                *sets[i] = keep[i];
            }
        }
        if (ring_due(&w)) {
            ring_end(&w);
            const struct timespec zero = {0, 0};
            return real.pselect(n, r, w_, e, &zero, mask);
        }
        const struct timespec guard = guard_relative();
        const int got = real.pselect(n, r, w_, e, &guard, &w.mask);
        if (got == 0 || (got < 0 && errno == EINTR && ring_taken(&w))) {
            continue;
        }
        ring_end(&w);
        return got;
    }
}

EXPORT int select(int n, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
    struct vclock_segment* s = active();
    if (s == NULL || timeout == NULL || (timeout->tv_sec == 0 && timeout->tv_usec == 0) ||
        timeout->tv_sec < 0 || timeout->tv_usec < 0 || t.excluded) {
        resolve();
        return real.select(n, r, w, e, timeout);
    }
    const int64_t deadline = add_ns(
        peek_now(s), (int64_t)timeout->tv_sec * NS_PER_SEC + (int64_t)timeout->tv_usec * 1000);
    const int got = pselect_until(s, n, r, w, e, deadline, NULL, "select");
    // Linux's select leaves in the timeout what was left of it.
    int64_t left = deadline - peek_now(s);
    if (left < 0) {
        left = 0;
    }
    timeout->tv_sec = (time_t)(left / NS_PER_SEC);
    timeout->tv_usec = (suseconds_t)(left % NS_PER_SEC / 1000);
    return got;
}

EXPORT int pselect(int n, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout,
                   const sigset_t* mask) {
    struct vclock_segment* s = active();
    if (s == NULL || timeout == NULL || to_ns(timeout) == 0 || !valid_ts(timeout) || t.excluded) {
        resolve();
        return real.pselect(n, r, w, e, timeout, mask);
    }
    return pselect_until(s, n, r, w, e, add_ns(peek_now(s), to_ns(timeout)), mask, "pselect");
}

static int epoll_until(struct vclock_segment* s, int epfd, struct epoll_event* events, int max,
                       int64_t deadline, const sigset_t* mask, const char* call) {
    struct ring_wait w;
    ring_begin(&w, s, call, deadline, mask, 1);
    for (;;) {
        if (ring_due(&w)) {
            ring_end(&w);
            return real.epoll_pwait(epfd, events, max, 0, mask);
        }
        const int r = real.epoll_pwait(epfd, events, max, (int)(GUARD_NS / 1000000), &w.mask);
        if (r == 0 || (r < 0 && errno == EINTR && ring_taken(&w))) {
            continue;
        }
        ring_end(&w);
        return r;
    }
}

EXPORT int epoll_wait(int epfd, struct epoll_event* events, int max, int timeout) {
    struct vclock_segment* s = active();
    if (s == NULL || timeout <= 0 || t.excluded) {
        resolve();
        return real.epoll_wait(epfd, events, max, timeout);
    }
    return epoll_until(s, epfd, events, max, peek_now(s) + (int64_t)timeout * 1000000, NULL,
                       "epoll_wait");
}

EXPORT int epoll_pwait(int epfd, struct epoll_event* events, int max, int timeout,
                       const sigset_t* mask) {
    struct vclock_segment* s = active();
    if (s == NULL || timeout <= 0 || t.excluded) {
        resolve();
        return real.epoll_pwait(epfd, events, max, timeout, mask);
    }
    return epoll_until(s, epfd, events, max, peek_now(s) + (int64_t)timeout * 1000000, mask,
                       "epoll_pwait");
}

EXPORT int epoll_pwait2(int epfd, struct epoll_event* events, int max,
                        const struct timespec* timeout, const sigset_t* mask) {
    struct vclock_segment* s = active();
    resolve();
    if (s == NULL || timeout == NULL || to_ns(timeout) == 0 || !valid_ts(timeout) || t.excluded) {
        if (real.epoll_pwait2 == NULL) {
            errno = ENOSYS;
            return -1;
        }
        return real.epoll_pwait2(epfd, events, max, timeout, mask);
    }
    return epoll_until(s, epfd, events, max, add_ns(peek_now(s), to_ns(timeout)), mask,
                       "epoll_pwait2");
}

// --- conditions, semaphores, signals ------------------------------------------------------

static int cond_until(struct vclock_segment* s, pthread_cond_t* cond, pthread_mutex_t* mutex,
                      int64_t deadline, const char* call) {
    if (t.excluded) {
        const struct timespec at = real_moment_for(s, deadline);
        return real.cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &at);
    }
    ensure_waker(s);
    struct vclock_row* row = my_row(s);
    t.reads = 0;
    if (row != NULL) {
        strncpy(row->call, call, VCLOCK_CALL_NAME - 1);
        row->call[VCLOCK_CALL_NAME - 1] = '\0';
        STORE(&row->deadline_ns, deadline);
        STORE(&row->wake_by, VCLOCK_BY_BROADCAST);
        STORE(&row->cond, (uint64_t)(uintptr_t)cond);
        STORE(&row->state, VCLOCK_WAITING);
        wake_keeper(s);
    }
    int result;
    for (;;) {
        if (active() != s || deadline_come(s, row, deadline)) {
            result = ETIMEDOUT;
            break;
        }
        const struct timespec guard = guard_absolute();
        const int r = real.cond_clockwait(cond, mutex, CLOCK_MONOTONIC, &guard);
        if (r == ETIMEDOUT) {
            continue;
        }
        result = r == 0 && deadline_come(s, row, deadline) ? ETIMEDOUT : r;
        break;
    }
    end_wait(s, row);
    return result;
}

EXPORT int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                                  const struct timespec* at) {
    struct vclock_segment* s = active();
    if (s == NULL || !valid_ts(at)) {
        resolve();
        return real.cond_timedwait(cond, mutex, at);
    }
    // The condition's clock, as pthread_condattr_setclock chose it: glibc keeps it in __wrefs's
    // second bit (its first says process-shared).
    const int monotonic = (cond->__data.__wrefs & 2u) != 0;
    const int64_t deadline = to_ns(at) - (monotonic ? 0 : s->realtime_offset_ns);
    return cond_until(s, cond, mutex, deadline, "pthread_cond_timedwait");
}

EXPORT int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* at) {
    struct vclock_segment* s = active();
    int64_t offset;
    if (s == NULL || !valid_ts(at) || !virtual_clock(s, clock, &offset)) {
        resolve();
        return real.cond_clockwait(cond, mutex, clock, at);
    }
    return cond_until(s, cond, mutex, to_ns(at) - offset, "pthread_cond_clockwait");
}

static int sem_until(struct vclock_segment* s, sem_t* sem, int64_t deadline, const char* call) {
    if (t.excluded) {
        const struct timespec at = real_moment_for(s, deadline);
        return real.sem_clockwait(sem, CLOCK_MONOTONIC, &at);
    }
    struct ring_wait w;
    ring_begin(&w, s, call, deadline, NULL, 0);
    for (;;) {
        if (ring_due(&w)) {
            ring_end(&w);
            if (sem_trywait(sem) == 0) {
                return 0;
            }
            errno = ETIMEDOUT;
            return -1;
        }
        const struct timespec guard = guard_absolute();
        const int r = real.sem_clockwait(sem, CLOCK_MONOTONIC, &guard);
        if (r != 0 && (errno == ETIMEDOUT || (errno == EINTR && ring_taken(&w)))) {
            continue;
        }
        ring_end(&w);
        return r;
    }
}

EXPORT int sem_timedwait(sem_t* sem, const struct timespec* at) {
    struct vclock_segment* s = active();
    if (s == NULL || !valid_ts(at)) {
        resolve();
        return real.sem_timedwait(sem, at);
    }
    return sem_until(s, sem, to_ns(at) - s->realtime_offset_ns, "sem_timedwait");
}

EXPORT int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* at) {
    struct vclock_segment* s = active();
    int64_t offset;
    if (s == NULL || !valid_ts(at) || !virtual_clock(s, clock, &offset)) {
        resolve();
        return real.sem_clockwait(sem, clock, at);
    }
    return sem_until(s, sem, to_ns(at) - offset, "sem_clockwait");
}

EXPORT int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
    struct vclock_segment* s = active();
    if (s == NULL || timeout == NULL || to_ns(timeout) == 0 || !valid_ts(timeout) || t.excluded) {
        resolve();
        return real.sigtimedwait(set, info, timeout);
    }
    // The ring is taken as one of the signals waited for.
    sigset_t with_ring = *set;
    sigaddset(&with_ring, vclock_ring_signal());
    struct ring_wait w;
    ring_begin(&w, s, "sigtimedwait", add_ns(peek_now(s), to_ns(timeout)), NULL, 1);
    for (;;) {
        if (ring_due(&w)) {
            ring_end(&w);
            const struct timespec zero = {0, 0};
            return real.sigtimedwait(set, info, &zero);
        }
        const struct timespec guard = guard_relative();
        const int r = real.sigtimedwait(&with_ring, info, &guard);
        if (r == vclock_ring_signal() ||
            (r < 0 && (errno == EAGAIN || (errno == EINTR && ring_taken(&w))))) {
            continue;
        }
        ring_end(&w);
        return r;
    }
}

// --- the ring signal's disposition -------------------------------------------------------

// The ring signal stays the clock's: a program that sets every signal's disposition (to its
// default, whose action for a real-time signal is to end the process) leaves this one as it is,
// and is told it succeeded. A sanitizer's runtime sets its own handlers through these before it
// is ready for code it instruments: they are not instrumented (nor what they call here).
NOT_SANITIZED EXPORT int sigaction(int signal, const struct sigaction* act, struct sigaction* old) {
    resolve();
    if (active() != NULL && act != NULL && signal == vclock_ring_signal()) {
        return real.sigaction(signal, NULL, old);
    }
    return real.sigaction(signal, act, old);
}

NOT_SANITIZED EXPORT sighandler_t signal(int number, sighandler_t handler) {
    resolve();
    if (active() != NULL && number == vclock_ring_signal()) {
        struct sigaction now;
        real.sigaction(number, NULL, &now);
        return now.sa_handler;
    }
    return real.signal(number, handler);
}

// --- syscall() ----------------------------------------------------------------------------

static long futex_until(struct vclock_segment* s, uint32_t* word, int op, uint32_t value,
                        const struct timespec* timeout, uint32_t bitset) {
    const int cmd = op & FUTEX_CMD_MASK;
    int64_t deadline;
    if (cmd == FUTEX_WAIT) {
        deadline = add_ns(peek_now(s), to_ns(timeout));
        bitset = FUTEX_BITSET_MATCH_ANY;
    } else {
        deadline = to_ns(timeout) - ((op & FUTEX_CLOCK_REALTIME) ? s->realtime_offset_ns : 0);
    }
    // Waited for as a bitset wait on the real monotonic clock.
    const int wait_op = FUTEX_WAIT_BITSET | (op & FUTEX_PRIVATE_FLAG);
    if (t.excluded) {
        const struct timespec at = real_moment_for(s, deadline);
        return real.syscall(SYS_futex, word, wait_op, value, &at, NULL, bitset);
    }
    struct ring_wait w;
    ring_begin(&w, s, "futex", deadline, NULL, 0);
    for (;;) {
        if (ring_due(&w)) {
            ring_end(&w);
            errno = ETIMEDOUT;
            return -1;
        }
        const struct timespec guard = guard_absolute();
        const long r = real.syscall(SYS_futex, word, wait_op, value, &guard, NULL, bitset);
        if (r != 0 && (errno == ETIMEDOUT || (errno == EINTR && ring_taken(&w)))) {
            continue;
        }
        ring_end(&w);
        return r;
    }
}

EXPORT long syscall(long number, ...) {
    va_list args;
    va_start(args, number);
    long a[6];
    for (int i = 0; i < 6; ++i) {
        a[i] = va_arg(args, long);
    }
    va_end(args);
    struct vclock_segment* s = active();
    resolve();
    if (s != NULL) {
        switch (number) {
            case SYS_clock_gettime:
                return clock_gettime((clockid_t)a[0], (struct timespec*)a[1]);
            case SYS_gettimeofday:
                return gettimeofday((struct timeval*)a[0], (void*)a[1]);
            case SYS_time:
                return (long)time((time_t*)a[0]);
            case SYS_nanosleep:
                return nanosleep((const struct timespec*)a[0], (struct timespec*)a[1]);
            case SYS_clock_nanosleep: {
                const int e = clock_nanosleep((clockid_t)a[0], (int)a[1],
                                              (const struct timespec*)a[2], (struct timespec*)a[3]);
                if (e != 0) {
                    errno = e;
                    return -1;
                }
                return 0;
            }
            case SYS_futex: {
                const int cmd = (int)a[1] & FUTEX_CMD_MASK;
                const struct timespec* timeout = (const struct timespec*)a[3];
                if ((cmd == FUTEX_WAIT || cmd == FUTEX_WAIT_BITSET) && timeout != NULL &&
                    valid_ts(timeout)) {
                    return futex_until(s, (uint32_t*)a[0], (int)a[1], (uint32_t)a[2], timeout,
                                       (uint32_t)a[5]);
                }
                break;
            }
            default:
                break;
        }
    }
    return real.syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
