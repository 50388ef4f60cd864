#pragma once
// What libvlxsim-clock.so exports beside the calls it takes the place of: a process linked with it
// (vlxsim) attaches to a clock when it chooses; one that preloads it attaches at start-up, to the
// clock VLXSIM_CLOCK_FILE names.

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VLXSIM_CLOCK_FILE_VARIABLE "VLXSIM_CLOCK_FILE"

// Maps the clock file at `path` and makes this process's views of time follow it. 0 on success,
// else an errno value (EINVAL: not a clock file).
__attribute__((visibility("default"))) int vlxsim_clock_attach(const char* path);
// Lets go of the clock: the views of time are the system's again.
__attribute__((visibility("default"))) void vlxsim_clock_detach(void);
// The calling thread is not one of the clock's threads: no step waits for it, and its timed
// waits last their length in real time.
__attribute__((visibility("default"))) void vlxsim_clock_exclude_thread(void);
// The system's clocks and sleep, whether or not this process is on a virtual clock.
__attribute__((visibility("default"))) int vlxsim_clock_real_gettime(clockid_t clock,
                                                                     struct timespec* ts);
__attribute__((visibility("default"))) int vlxsim_clock_real_nanosleep(const struct timespec* req);
// Waits on `word` while it holds `seen`, `ns` at most in real time (a futex across processes).
__attribute__((visibility("default"))) void vlxsim_clock_real_futex_wait(uint32_t* word,
                                                                         uint32_t seen, int64_t ns);
// Whether this process follows a virtual clock now (inside the interposer: its timers are then
// its own).
int vlxsim_clock_attached(void);
// Inside the interposer: the virtual clock's time, not counted as a read of the thread's (the
// timers' own look at it); -1 when the clock is not a virtual one.
int vlxsim_clock_peek(clockid_t clock, struct timespec* ts);
// Inside the interposer: takes up the alarm (ITIMER_REAL) the image before an exec had, which
// the exec keeps, once the process is on the clock (Timers.c).
void vlxsim_timers_inherit(void);
// The interposer's own file, as the loader found it (for a child's LD_PRELOAD).
__attribute__((visibility("default"))) const char* vlxsim_clock_library_path(void);

#ifdef __cplusplus
}
#endif
