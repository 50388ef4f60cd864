// A program of two threads on the library, as a controller program is often built: a refresh
// thread keeps slot 0's watchdog alive every 100 ms, and a worker waits on a condition variable
// with a timeout (std::condition_variable::wait_for), counting its turns and writing them to the
// outputs. After `--turns N` turns the worker stops and so does the refreshing; the program
// waits for the watchdog's interrupt, says so, and exits.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "vlxsdk/vlxsdk.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_workDone = false;
int g_interrupts = 0;

std::int32_t OnTimeout() {
    const std::lock_guard lock(g_mutex);
    ++g_interrupts;
    g_changed.notify_all();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int turns = 20;
    if (argc == 3 && std::strcmp(argv[1], "--turns") == 0) {
        turns = std::atoi(argv[2]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::int32_t port = uart_Open("");
    if (port == 0 || !vlx_InitModuleWDTInterrupt(0, OnTimeout) ||
        !vlx_SetModuleWDTInterruptStatus(0, 1) || !vlx_SetModuleWDTConfig(port, 0, 1, 1, 0)) {
        std::puts("refresh-and-work: slot 0 cannot be set up");
        return 1;
    }
    std::puts("refresh-and-work: armed");
    std::thread refresher([port] {
        for (;;) {
            {
                const std::lock_guard lock(g_mutex);
                if (g_workDone) {
                    return;
                }
            }
            vlx_RefreshModuleWDT(port, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::thread worker([port, turns] {
        // A millisecond behind the refreshes, so that no turn comes at the moment of one: two
        // threads woken at one moment run in the kernel's order.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::unique_lock lock(g_mutex);
        for (int turn = 1; turn <= turns; ++turn) {
            // Nothing notifies it during the work: each wait lasts its whole timeout.
            g_changed.wait_for(lock, std::chrono::milliseconds(70), [] { return g_workDone; });
            vlx_WriteDO(port, 0, 32, static_cast<std::uint32_t>(turn));
            std::printf("refresh-and-work: turn %d\n", turn);
        }
        g_workDone = true;
        g_changed.notify_all();
    });
    worker.join();
    refresher.join();
    {
        std::unique_lock lock(g_mutex);
        if (!g_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_interrupts > 0; })) {
            std::puts("refresh-and-work: no interrupt");
            return 2;
        }
    }
    std::puts("refresh-and-work: watchdog interrupt");
    vlx_UnregisterSlotInterrupt(0);
    uart_Close(port);
    return 0;
}
