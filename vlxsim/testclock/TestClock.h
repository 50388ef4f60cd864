/* libvlxsim-testclock.so: a test process's own virtual clock, for a test framework that runs a
 * program under test on it (the pytest plugin's `program`). Loaded ahead of the I/O library, with
 * the clock's interposer before it in its search order (the Python package opens it with
 * RTLD_DEEPBIND), so that the library's clock reads and timed waits in this process follow the
 * clock once it attaches; the expectations' `within` then moves the clock on. */
#ifndef VLXSIM_TESTCLOCK_H
#define VLXSIM_TESTCLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VLXSIM_TESTCLOCK_API __attribute__((visibility("default")))

/* Makes a clock in folder (its file folder/vclock) and puts this process on it, the calling
 * thread left out of those the clock waits for; the expectations move it on from now. quantumNs,
 * boundNs: 0 for the defaults. 1, or 0 with why in message (cut to size with its zero): among
 * others, when the I/O library in this process was loaded ahead of the interposer and so reads
 * the system's clock. One clock at a time. */
VLXSIM_TESTCLOCK_API int vlxsim_TestClockStart(const char* folder, int64_t quantumNs,
                                               int64_t boundNs, char* message, int32_t size);
/* The variables a program needs to run on the clock, "NAME=VALUE" each followed by a newline,
 * with ldPreload (what LD_PRELOAD holds for it otherwise) after the interposer. */
VLXSIM_TESTCLOCK_API int vlxsim_TestClockEnvironment(const char* ldPreload, char* out,
                                                     int32_t size);
/* Whether the clock can reach the program (a path, or a name looked up on searchPath, PATH's
 * value): 1 it can; 0 it cannot (statically linked, set-uid, a runtime that reads the time
 * without the C library), why in message; -1 nothing the kernel would run, left to its start to
 * report. */
VLXSIM_TESTCLOCK_API int vlxsim_TestClockReaches(const char* program, const char* searchPath,
                                                 char* message, int32_t size);
/* The process (and its descendants) is on the clock. */
VLXSIM_TESTCLOCK_API void vlxsim_TestClockWatch(int32_t pid);
/* The clock's monotonic time in nanoseconds. */
VLXSIM_TESTCLOCK_API int64_t vlxsim_TestClockNowNs(void);
/* Waits until every thread on the clock waits, then moves it to the earliest of their deadlines,
 * deadlineNs and limitNs, and waits until what it woke waits again. 1; or 0, with each thread and
 * what it is blocked in, when nothing made progress for the bound. */
VLXSIM_TESTCLOCK_API int vlxsim_TestClockStep(int64_t limitNs, int64_t deadlineNs, char* message,
                                              int32_t size);
/* Lets go of the clock: this process's time is the system's again. */
VLXSIM_TESTCLOCK_API void vlxsim_TestClockEnd(void);

#ifdef __cplusplus
}
#endif

#endif
