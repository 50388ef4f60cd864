/* The scenario language's expectations, for a test framework: each checked on this process's
 * backplane by the same code as `vlxsim run` checks a scenario's. Link with -lvlxsim-expect
 * (pkg-config vlxsdk). */
#ifndef VLXSIM_EXPECT_H
#define VLXSIM_EXPECT_H

#include <stdint.h>

#if defined(VLXSIM_EXPECT_BUILDING)
#define VLXSIM_EXPECT_API __attribute__((visibility("default")))
#else
#define VLXSIM_EXPECT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Checks one expectation written as in a scenario without its word `expect` (e.g. "outputs 1 ==
 * 0xff within 500ms"), on this process's backplane, now: on the manual clock its `within` (or
 * `for`) moves the clock on, on the system's it waits. 1 held; 0 failed; -1 not an expectation
 * (or one that needs a scenario's program: line, exit). message gets what was expected, what was
 * found and when, or why the text is not an expectation (cut to size bytes, with its zero); it
 * may be null. Calls from several threads are taken one at a time (not from a watchdog callback,
 * which a `within` waits for). */
VLXSIM_EXPECT_API int vlxsim_Expect(const char* expectation, char* message, int32_t size);

/* The expectations that count events (interrupt, raised, expiry, expiries, refreshes) count
 * those after this call: a test calls it once its backplane is set up. Until then they count
 * from the first vlxsim_Expect of the process. */
VLXSIM_EXPECT_API void vlxsim_ExpectFromNow(void);

/* A virtual clock this process is on (libvlxsim-testclock.so): an expectation's `within` and
 * `for` call step to move it on, to the earliest moment something can happen up to limitNs
 * (deadlineNs: the next watchdog deadline, or INT64_MAX), rather than waiting; step gives 1, or 0
 * with why in message when the clock cannot move. Null: the system's clock again. */
typedef int (*vlxsim_ExpectStep)(int64_t limitNs, int64_t deadlineNs, char* message, int32_t size);
VLXSIM_EXPECT_API void vlxsim_ExpectStepWith(vlxsim_ExpectStep step);

/* Records the backplane's events from now into the file at path, in the format `vlxsim record`
 * writes, as `vlxsim run --record` records a scenario: read at each look an expectation takes
 * and at each vlxsim_RecordRead (often enough that no ring of 512 events laps), and written
 * whole at vlxsim_RecordEnd. "t" counts from the start on the clock the deadlines are on. Never
 * over the shared backplane's files. Each expectation checked meanwhile is written where it was
 * decided, its "line" its number among those since vlxsim_ExpectFromNow; this process's calls
 * that only read a slot (the expectations' looks among them) are left out and counted, as
 * `vlxsim run --record` leaves out its own. The recording is named as its file. 1 when started;
 * 0 with why in message (as for vlxsim_Expect). One recording at a time. */
VLXSIM_EXPECT_API int vlxsim_RecordStart(const char* path, char* message, int32_t size);
VLXSIM_EXPECT_API void vlxsim_RecordRead(void);
VLXSIM_EXPECT_API int vlxsim_RecordEnd(char* message, int32_t size);

#ifdef __cplusplus
}
#endif

#endif
