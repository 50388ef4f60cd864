// Preloaded into `vlxsim expire` by the benchmark: prints when the command calls the library
// to run the watchdog out, as "called NS" on the monotonic clock, so that the time from that
// call to the callback in another process can be measured on the real command.

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "vlxsim/vlxsim.h"  // the declaration this wraps

extern "C" int vlxsim_ExpireNow(int32_t slot) {
    using ExpireNow = int (*)(int32_t);
    static const auto library = reinterpret_cast<ExpireNow>(dlsym(RTLD_NEXT, "vlxsim_ExpireNow"));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int result = library(slot);
    std::printf("called %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    return result;
}
