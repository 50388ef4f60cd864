// The C side of the Python binding's benchmark (bench/python_binding.py): COUNT refreshes of
// slot 0's watchdog on the backplane VLXSIM_BACKPLANE names, through one connection, as the
// binding makes them; prints the nanoseconds a call took, on average, as JSON.

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "vlxsdk/vlxsdk.h"

namespace {

long long NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    const int32_t port = uart_Open("");
    if (count <= 0 || port == 0 || !vlx_SetModuleWDTConfig(port, 0, 1, 3600, 0)) {
        std::fputs("usage: refresh_from_c COUNT, on a backplane with a module in slot 0\n", stderr);
        return 2;
    }
    int failed = 0;
    const long long start = NowNs();
    for (long i = 0; i < count; ++i) {
        failed += vlx_RefreshModuleWDT(port, 0) == 0 ? 1 : 0;
    }
    const long long elapsed = NowNs() - start;
    uart_Close(port);
    if (failed != 0) {
        std::fprintf(stderr, "refresh_from_c: %d refreshes failed\n", failed);
        return 1;
    }
    std::printf("{\"ns\": %.1f}\n", static_cast<double>(elapsed) / static_cast<double>(count));
    return 0;
}
