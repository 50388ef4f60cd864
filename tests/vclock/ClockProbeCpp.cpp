// The C++ side of the clock's cases: std::chrono's clocks and sleeps, a condition variable's
// wait_for, and the I/O library's watchdog and interrupt thread in a program on the clock (and in
// a child it forks and execs). Run under vclock_keeper; exits 0 when every check holds.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "vlxsdk/vlxsdk.h"
#include "vlxsim/vlxsim.h"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::int64_t kStartNs = 100'000'000'000'000;
constexpr std::int64_t kRealtimeAtStartNs = 1'893'456'000'000'000'000;

int g_failures = 0;

void Check(bool holds, int line, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "ClockProbeCpp.cpp:%d: check failed: %s\n", line, what);
        ++g_failures;
    }
}
#define CHECK(what) Check((what), __LINE__, #what)

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch())
        .count();
}

void Chrono() {
    CHECK(SteadyNs() == kStartNs);
    CHECK(std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::system_clock::now().time_since_epoch())
              .count() == kRealtimeAtStartNs);
    std::this_thread::sleep_for(1234ms);
    CHECK(SteadyNs() == kStartNs + 1'234'000'000);
    std::this_thread::sleep_until(
        Steady::time_point(std::chrono::nanoseconds(kStartNs + 2'000'000'000)));
    CHECK(SteadyNs() == kStartNs + 2'000'000'000);
}

// A worker that waits for work with wait_for, fed by a thread that sleeps between items: it
// wakes at each item, and times out at its moment once they stop.
void ConditionVariable() {
    std::mutex mutex;
    std::condition_variable cv;
    int items = 0;
    std::thread feeder([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(100ms);
            std::lock_guard lock(mutex);
            ++items;
            cv.notify_one();
        }
    });
    std::unique_lock lock(mutex);
    int seen = 0;
    while (seen < 5) {
        const bool got = cv.wait_for(lock, 250ms, [&] { return items > seen; });
        CHECK(got);
        ++seen;
        CHECK(SteadyNs() == kStartNs + seen * 100'000'000);
    }
    CHECK(!cv.wait_for(lock, 250ms, [&] { return items > seen; }));
    CHECK(SteadyNs() == kStartNs + 750'000'000);
    lock.unlock();
    feeder.join();
}

std::atomic<std::int64_t> g_calledAt{0};

std::int32_t OnTimeout() {
    g_calledAt = SteadyNs();
    return 0;
}

// The library's watchdog runs out, and its interrupt thread calls back, at the moment on the
// clock: armed for 2 s and refreshed at 1.5 s, at 3.5 s.
void Library() {
    const std::int64_t start = SteadyNs();
    CHECK(vlxsim_UsePrivateBackplane(nullptr) == 1);
    const std::int32_t handle = uart_Open("");
    CHECK(handle != 0);
    CHECK(vlx_InitModuleWDTInterrupt(0, OnTimeout) == 1);
    CHECK(vlx_SetModuleWDTInterruptStatus(0, 1) == 1);
    CHECK(vlx_SetModuleWDTConfig(handle, 0, 1, 2, 0) == 1);
    CHECK(vlxsim_ClockNs() == SteadyNs());
    std::this_thread::sleep_for(1500ms);
    CHECK(vlx_RefreshModuleWDT(handle, 0) == 1);
    std::this_thread::sleep_for(1900ms);
    CHECK((vlx_GetModuleWDTStatus(handle, 0) & VLX_WDT_STATUS_TIMEOUT) == 0);
    std::this_thread::sleep_for(1100ms);
    CHECK((vlx_GetModuleWDTStatus(handle, 0) & VLX_WDT_STATUS_TIMEOUT) != 0);
    CHECK(g_calledAt == start + 3'500'000'000);
    CHECK(vlx_UnregisterSlotInterrupt(0) == 1);
    uart_Close(handle);
}

// A child forked and exec'ed, which uses the library, is on the clock too.
void LibraryChild(const char* self) {
    std::this_thread::sleep_for(1s);
    const pid_t child = fork();
    if (child == 0) {
        execl(self, self, "library", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(SteadyNs() == kStartNs + 5'500'000'000);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    const std::string name = argv[1];
    if (name == "chrono") {
        Chrono();
    } else if (name == "condition_variable") {
        ConditionVariable();
    } else if (name == "library") {
        Library();
    } else if (name == "library_child") {
        LibraryChild(argv[0]);
    } else {
        std::fprintf(stderr, "no case %s\n", name.c_str());
        return 2;
    }
    return g_failures == 0 ? 0 : 1;
}
