/*
 * Provides no virtual clock: attaching always fails with ENOSYS, and the time calls go straight to
 * the system.
 */
#include "vlxsim/vclock/Interposer.h"

#include <errno.h>

extern "C" {
int vlxsim_clock_attach(const char*) {
    return ENOSYS;
}
void vlxsim_clock_detach(void) {}
void vlxsim_clock_exclude_thread(void) {}
int vlxsim_clock_real_gettime(clockid_t clock, struct timespec* ts) {
    return clock_gettime(clock, ts);
}
int vlxsim_clock_real_nanosleep(const struct timespec* req) {
    // A signal can end this early with -1; the time left is not reported.
    return nanosleep(req, nullptr);
}
const char* vlxsim_clock_library_path(void) {
    return "";
}
}
