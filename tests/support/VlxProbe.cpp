// A second process on the simulated backplane, for tests that need one: it arms, reads,
// waits for an interrupt, or ends while an interrupt is due.
//   vlx_probe arm SLOT TIMEOUT SAFE       arms the slot's watchdog, then exits
//   vlx_probe read SLOT                   prints the module's state
//   vlx_probe wait-interrupt SLOT MS      prints "callback" when the slot's interrupt comes
//   vlx_probe hammer                      writes DO values from four threads until killed
//   vlx_probe exit-near-expiry MS         arms slot 0 for 1 s with its interrupt, ends after MS

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vlxsim/vlxsim.h"

namespace {

std::atomic<int> g_callbacks{0};

int32_t CountCallback() {
    ++g_callbacks;
    std::printf("callback\n");
    std::fflush(stdout);
    return 0;
}

void Arm(int slot, int timeout, uint32_t safe) {
    const int32_t port = uart_Open("");
    vlx_WriteModuleSafeValueDO(port, slot, 32, safe);
    vlx_SetModuleWDTConfig(port, slot, 1, timeout, 0);
    uart_Close(port);
}

void SleepMs(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "arm" && argc == 5) {
        Arm(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoul(argv[4], nullptr, 0));
        return 0;
    }
    if (command == "read" && argc == 3) {
        vlxsim_ModuleState state{};
        vlxsim_ReadModule(std::atoi(argv[2]), &state);
        std::printf("present=%d outputs=0x%x safe=0x%x state=%d status=0x%x\n", state.present,
                    state.outputs, state.safeValue, state.wdtState, state.status);
        return 0;
    }
    if (command == "wait-interrupt" && argc == 4) {
        const int slot = std::atoi(argv[2]);
        vlx_InitModuleWDTInterrupt(slot, CountCallback);
        vlx_SetModuleWDTInterruptStatus(slot, 1);
        std::printf("ready\n");
        std::fflush(stdout);
        for (long waited = 0; waited < std::atol(argv[3]) && g_callbacks == 0; waited += 5) {
            SleepMs(5);
        }
        return g_callbacks == 1 ? 0 : 1;
    }
    if (command == "hammer") {  // writes from four threads until it is killed
        std::printf("ready\n");
        std::fflush(stdout);
        const auto hammer = [] {
            const int32_t port = uart_Open("");
            for (uint32_t value = 0;; ++value) {
                vlx_WriteDO(port, 0, 32, value);
            }
        };
        std::thread(hammer).detach();
        std::thread(hammer).detach();
        std::thread(hammer).detach();
        hammer();
    }
    if (command == "exit-near-expiry" && argc == 3) {
        vlx_InitModuleWDTInterrupt(0, CountCallback);
        vlx_SetModuleWDTInterruptStatus(0, 1);
        Arm(0, 1, 0);
        SleepMs(std::atol(argv[2]));
        return 0;  // the interrupt may be due as the process ends
    }
    std::fprintf(stderr, "usage: vlx_probe arm|read|wait-interrupt|exit-near-expiry ...\n");
    return 2;
}
