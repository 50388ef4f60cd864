// A second process on the simulated backplane, for tests that need one: it arms, reads,
// waits for an interrupt, or ends while an interrupt is due.
//   vlx_probe arm SLOT TIMEOUT SAFE       arms the slot's watchdog, then exits
//   vlx_probe read SLOT                   prints the module's state
//   vlx_probe wait-interrupt SLOT MS [ALSO]
//                                         prints "callback" when the slot's interrupt comes
//                                         (a callback registered on slot ALSO as well)
//   vlx_probe hammer                      writes DO values from four threads until killed
//   vlx_probe exit-near-expiry MS         arms slot 0 for 1 s with its interrupt, ends after MS
//   vlx_probe open                        prints the port uart_Open gives and how long it took
//   vlx_probe exit-mid-call US            ends after US microseconds while a thread is inside
//                                         library calls
//   vlx_probe open-at-exit                opens the backplane again from an exit handler that
//                                         runs after the library's first use
//   vlx_probe exit-in-callback US         ends after US microseconds while watchdogs expire and
//                                         the callback calls the library with an open port
//   vlx_probe calls [SLOT]                keeps a port open (opened at the first line that can)
//                                         and, for each line "N VALUE" read, writes VALUE to
//                                         the slot (0 by default) and reads it back N times, then
//                                         prints "ok=K" (the pairs that worked); ends at EOF
//   vlx_probe drive SLOT MS               opens, arms, refreshes, writes, reads the status
//                                         and closes on the slot, flat out, for MS milliseconds,
//                                         with a callback registered and the interrupt on, so
//                                         that its interrupt thread looks at each change
//   vlx_probe hold-lock [SLOT]            takes the slot's lock (without SLOT: every slot's) as
//                                         the library does, prints "held", and lets it go at
//                                         the first line read, printing "released"; ends at
//                                         the next

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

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

std::atomic<int32_t> g_port{0};

void OpenAgainAtExit() {
    vlxsim_UseBackplaneFile(nullptr);
    uart_Close(uart_Open(""));
}

int32_t ReadingCallback() {
    uint32_t value = 0;
    vlx_ReadDO(g_port, 0, 32, &value);
    vlx_GetModuleWDTStatus(0, 0);
    return 0;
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
    if (command == "wait-interrupt" && (argc == 4 || argc == 5)) {
        const int slot = std::atoi(argv[2]);
        if (argc == 5) {
            vlx_InitModuleWDTInterrupt(std::atoi(argv[4]), CountCallback);
            vlx_SetModuleWDTInterruptStatus(std::atoi(argv[4]), 1);
        }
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
    if (command == "open" && argc == 2) {
        const auto start = std::chrono::steady_clock::now();
        const int32_t port = uart_Open("");
        const auto took =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
        std::printf("port=%d ms=%.3f\n", port, took.count());
        return 0;
    }
    if (command == "open-at-exit" && argc == 2) {
        std::atexit(OpenAgainAtExit);  // runs after whatever the first call leaves to exit
        uart_Close(uart_Open(""));
        return 0;
    }
    if (command == "exit-mid-call" && argc == 3) {
        std::thread([] {
            const int32_t port = uart_Open("");
            for (uint32_t value = 0;; ++value) {
                vlx_ReadDO(port, 0, 32, &value);
            }
        }).detach();
        std::this_thread::sleep_for(std::chrono::microseconds(std::atol(argv[2])));
        return 0;  // static destruction begins while the thread is in a call
    }
    if (command == "exit-in-callback" && argc == 3) {
        g_port = uart_Open("");
        vlx_InitModuleWDTInterrupt(0, ReadingCallback);
        vlx_SetModuleWDTInterruptStatus(0, 1);
        std::thread([] {
            const int32_t port = uart_Open("");
            for (;;) {
                vlx_SetModuleWDTConfig(port, 0, 1, 1, 0);
                vlxsim_ExpireNow(0);
            }
        }).detach();
        std::this_thread::sleep_for(std::chrono::microseconds(std::atol(argv[2])));
        return 0;
    }
    if (command == "calls" && (argc == 2 || argc == 3)) {
        const int32_t slot = argc == 3 ? std::atoi(argv[2]) : 0;
        int32_t port = 0;
        long count = 0;
        uint32_t value = 0;
        while (std::cin >> count >> std::hex >> value >> std::dec) {
            if (port == 0) {
                port = uart_Open("");  // again at each line, until it works
            }
            long ok = 0;
            for (long i = 0; i < count; ++i) {
                uint32_t read = ~value;
                ok += vlx_WriteDO(port, slot, 32, value) == 1 &&
                      vlx_ReadDO(port, slot, 32, &read) == 1 && read == value;
            }
            std::printf("ok=%ld\n", ok);
            std::fflush(stdout);
        }
        return 0;
    }
    if (command == "drive" && argc == 4) {
        const int32_t slot = std::atoi(argv[2]);
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(argv[3]));
        vlx_InitModuleWDTInterrupt(slot, [] { return 0; });
        while (std::chrono::steady_clock::now() < end) {
            const int32_t port = uart_Open("");
            vlx_SetModuleWDTInterruptStatus(slot, 1);  // a fresh file's module has it off
            vlx_SetModuleWDTConfig(port, slot, 1, 60, 0);
            vlx_RefreshModuleWDT(port, slot);
            vlx_WriteDO(port, slot, 32, 0x5);
            vlx_GetModuleWDTStatus(port, slot);
            uart_Close(port);
        }
        return 0;
    }
    if (command == "hold-lock" && (argc == 2 || argc == 3)) {
        uart_Close(uart_Open(""));  // the library makes the files first
        const char* path = std::getenv("VLXSIM_BACKPLANE");
        const int only = argc == 3 ? std::atoi(argv[2]) : -1;
        std::vector<int> held;
        for (int slot = 0; slot < VLXSIM_SLOTS && path != nullptr; ++slot) {
            if (only >= 0 && slot != only) {
                continue;
            }
            const std::string lockFile = std::string(path) + ".slot" + std::to_string(slot);
            const int fd = open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0) {
                return 1;
            }
            held.push_back(fd);
        }
        if (held.empty()) {
            return 1;
        }
        std::printf("held\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);  // until told, or for as long as it is stopped
        for (const int fd : held) {
            flock(fd, LOCK_UN);
        }
        std::printf("released\n");
        std::fflush(stdout);
        std::getline(std::cin, line);
        return 0;
    }
    std::fprintf(stderr,
                 "usage: vlx_probe arm|read|wait-interrupt|exit-near-expiry|open|"
                 "exit-mid-call|exit-in-callback|calls|hold-lock ...\n");
    return 2;
}
