// A callback that takes a moment and then unregisters its own slot, while the program ends or
// changes what the library drives: the process must end by itself.
//   self_unregister_probe exit            the program returns
//   self_unregister_probe file PATH       it moves to the backplane file PATH, then returns
//   self_unregister_probe private         it moves to a private backplane, then returns
//   self_unregister_probe local           it moves to the local backplane, then returns
// The operations drive what VLXSDK_TARGET names; the expiry is forced on the backplane that
// VLXSIM_BACKPLANE names (the one a Modbus target serves, for a Modbus run). It prints
// "called" once the callback is under way, and "ending" as the program returns.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "vlxsim/vlxsim.h"

namespace {

std::atomic<bool> g_called{false};

int32_t UnregisterAfterAMoment() {
    g_called = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vlx_UnregisterSlotInterrupt(0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string change = argc > 1 ? argv[1] : "";
    const int32_t port = uart_Open("");
    if (vlx_SetModuleWDTConfig(port, 0, 1, 30, 0) != 1 ||
        vlx_InitModuleWDTInterrupt(0, UnregisterAfterAMoment) != 1 ||
        vlx_SetModuleWDTInterruptStatus(0, 1) != 1 || vlxsim_ExpireNow(0) != 1) {
        std::fprintf(stderr, "self_unregister_probe: the watchdog could not be set up\n");
        return 2;
    }
    for (int wait = 0; wait < 500 && !g_called; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!g_called) {
        std::fprintf(stderr, "self_unregister_probe: no callback\n");
        return 3;
    }
    std::printf("called\n");
    if (change == "file" && argc == 3) {
        vlxsim_UseBackplaneFile(argv[2]);
    } else if (change == "private") {
        vlxsim_UsePrivateBackplane(nullptr);
    } else if (change == "local") {
        vlxsim_UseTarget("local");
    }
    std::printf("ending\n");
    std::fflush(stdout);
    return 0;  // while the callback sleeps, before it unregisters
}
