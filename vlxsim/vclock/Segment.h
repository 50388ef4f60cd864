#pragma once
// The clock file every process of a scenario maps: the clock, the word its jumps are waited on by,
// and a table of the threads on it (what each waits in, and until when). The interposer (C)
// writes a thread's row; the timekeeper (C++) reads every row and moves the clock. Every field
// another process may change is read and written with the __atomic built-ins.

#include <signal.h>
#include <stdint.h>

#define VCLOCK_MAGIC 0x6b6c6376u /* "vclk" */
#define VCLOCK_VERSION 3u
#define VCLOCK_MAX_THREADS 1024
#define VCLOCK_MAX_WATCHED 64
#define VCLOCK_CALL_NAME 24

// Clock reads a thread makes since its last wait before each further one moves the clock on by
// the quantum: a loop that waits for the clock to pass a moment reads it far more often.
#define VCLOCK_FREE_READS 100u

// What a row's thread is to the steps.
#define VCLOCK_PARTICIPANT 0u  // the steps wait for it
#define VCLOCK_EXCLUDED 1u     // a thread of the runner's own, waiting in real time
#define VCLOCK_WAKER 2u        // the interposer's own thread in a process, which rings conditions

#define VCLOCK_RUNNING 0u
#define VCLOCK_WAITING 1u

// How a thread waiting in an interposed call is woken when its deadline comes.
#define VCLOCK_BY_JUMP 0u       // it waits on its row's wake word (the sleeps)
#define VCLOCK_BY_SIGNAL 1u     // a signal ends its call (poll, select, epoll, futex, sem, ...)
#define VCLOCK_BY_BROADCAST 2u  // its process's waker broadcasts the condition it waits on

struct vclock_row {
    int32_t tid;  // 0: a free row
    int32_t pid;
    uint32_t kind;
    uint32_t state;
    uint32_t wake_by;
    uint32_t lock;                // held while the thread is rung or leaves its wait
    uint32_t wake;                // bumped when a sleep's deadline comes; the sleeper waits on it
    uint32_t held;                // set by the timekeeper: its deadline has not come yet (its turn)
    int64_t deadline_ns;          // INT64_MAX: none
    uint64_t cond;                // the condition waited on, an address in the thread's process
    char call[VCLOCK_CALL_NAME];  // the call waited in, written before state
} __attribute__((aligned(64)));

struct vclock_segment {
    uint32_t magic;  // written last, once the rest is
    uint32_t version;
    int64_t quantum_ns;
    int64_t realtime_offset_ns;           // the real-time clock less the monotonic one
    int64_t now_ns;                       // monotonic
    uint32_t jump;                        // bumped at each move of the clock, futex-waited on
    uint32_t epoch;                       // bumped as a thread enters or leaves a wait
    uint32_t keeper_waiting;              // the timekeeper waits on epoch: wake it
    int32_t watched[VCLOCK_MAX_WATCHED];  // processes on the clock besides the rows'
    struct vclock_row rows[VCLOCK_MAX_THREADS];
};

// The signal that ends a thread's call when its deadline comes. The interposer keeps it out of
// the program's signal masks.
static inline int vclock_ring_signal(void) {
    return SIGRTMAX - 2;
}
