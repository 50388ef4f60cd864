// Another process on the shared backplane, for the benchmarks that need one: it calls the
// library at the same moment as others, arms deadlines that a benchmark's process is called
// back for, or idles with a callback registered so that its wake-ups can be counted.
//
//   backplane_client calls SLOT START_NS MILLISECONDS
//       From START_NS on the monotonic clock, for MILLISECONDS: open, refresh the slot's
//       watchdog, close, again and again. Prints "CALLS ELAPSED_NS CPU_NS FAILED": the time
//       on the clock, and the time this process ran (which a busy machine does not inflate by
//       running others meanwhile).
//   backplane_client flocks SLOT START_NS MILLISECONDS
//       The floor under those calls, in the same way: a bare flock and unlock of the slot's
//       lock file, as the library locks it, with nothing in between. Prints the same.
//   backplane_client arm ROUNDS
//       ROUNDS times: arms slots 0 to 7, 7 ms apart, with a timeout of 1 s, and waits for them
//       to run out. Prints "SLOT DEADLINE_NS" for each arming.
//   backplane_client idle
//       Arms slot 0 for an hour, turns its interrupt on and registers a callback. Prints the
//       thread id of the library's interrupt thread, then waits until standard input ends.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <thread>

#include "vlxsim/vlxsim.h"

namespace {

constexpr int kHour = 3600;

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t CpuNs() {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return std::int64_t(used.tv_sec) * 1'000'000'000 + used.tv_nsec;
}

void SleepUntil(std::int64_t ns) {
    const timespec at{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
    }
}

bool Arm(int slot, int timeoutSeconds) {
    const int32_t port = uart_Open("");
    const bool armed = vlx_SetModuleWDTConfig(port, slot, 1, timeoutSeconds, 0) == 1;
    uart_Close(port);
    return armed;
}

int Calls(int slot, std::int64_t startNs, std::int64_t milliseconds) {
    if (!Arm(slot, kHour)) {
        std::fprintf(stderr, "backplane_client: cannot arm slot %d\n", slot);
        return 1;
    }
    SleepUntil(startNs);
    const std::int64_t end = startNs + milliseconds * 1'000'000;
    long calls = 0;
    long failed = 0;
    std::int64_t now = MonotonicNs();
    const std::int64_t start = now;
    const std::int64_t cpuStart = CpuNs();
    while (now < end) {
        for (int i = 0; i < 64; ++i, ++calls) {  // the clock read costs less than the call
            const int32_t port = uart_Open("");
            failed += vlx_RefreshModuleWDT(port, slot) != 1;
            uart_Close(port);
        }
        now = MonotonicNs();
    }
    std::printf("%ld %lld %lld %ld\n", calls, static_cast<long long>(now - start),
                static_cast<long long>(CpuNs() - cpuStart), failed);
    return 0;
}

// What the calls mode measures, with the library's work taken away: the lock files are made by
// the library first, as every call finds them.
int Flocks(int slot, std::int64_t startNs, std::int64_t milliseconds) {
    uart_Close(uart_Open(""));
    const std::string lockFile =
        std::string(std::getenv("VLXSIM_BACKPLANE")) + ".slot" + std::to_string(slot);
    const int fd = open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "backplane_client: cannot open %s\n", lockFile.c_str());
        return 1;
    }
    SleepUntil(startNs);
    const std::int64_t end = startNs + milliseconds * 1'000'000;
    long pairs = 0;
    long failed = 0;
    std::int64_t now = MonotonicNs();
    const std::int64_t start = now;
    const std::int64_t cpuStart = CpuNs();
    while (now < end) {
        for (int i = 0; i < 64; ++i, ++pairs) {
            failed += flock(fd, LOCK_EX) != 0;
            failed += flock(fd, LOCK_UN) != 0;
        }
        now = MonotonicNs();
    }
    close(fd);
    std::printf("%ld %lld %lld %ld\n", pairs, static_cast<long long>(now - start),
                static_cast<long long>(CpuNs() - cpuStart), failed);
    return 0;
}

int ArmRounds(int rounds) {
    for (int round = 0; round < rounds; ++round) {
        const std::int64_t roundStart = MonotonicNs();
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            SleepUntil(roundStart + slot * 7'000'000);
            if (!Arm(slot, 1)) {
                std::fprintf(stderr, "backplane_client: cannot arm slot %d\n", slot);
                return 1;
            }
            vlxsim_ModuleState module{};
            vlxsim_ReadModule(slot, &module);
            std::printf("%d %lld\n", slot, static_cast<long long>(module.deadlineNs));
            std::fflush(stdout);  // the benchmark learns of each deadline ahead of it
        }
        SleepUntil(roundStart + 1'150'000'000);  // every slot has run out, none is armed
    }
    return 0;
}

std::set<std::string> Threads() {
    std::set<std::string> threads;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                threads.insert(entry->d_name);
            }
        }
        closedir(tasks);
    }
    return threads;
}

int32_t Ignore() {
    return 0;
}

int Idle() {
    if (!Arm(0, kHour) || !vlx_SetModuleWDTInterruptStatus(0, 1)) {
        std::fprintf(stderr, "backplane_client: cannot arm slot 0\n");
        return 1;
    }
    const std::set<std::string> before = Threads();
    vlx_InitModuleWDTInterrupt(0, Ignore);
    std::set<std::string> started;
    for (const std::string& thread : Threads()) {
        if (before.count(thread) == 0) {
            started.insert(thread);
        }
    }
    if (started.size() != 1) {
        std::fprintf(stderr, "backplane_client: %zu threads started, not one\n", started.size());
        return 1;
    }
    std::printf("%s\n", started.begin()->c_str());
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("VLXSIM_BACKPLANE") == nullptr) {
        std::fprintf(stderr, "backplane_client: VLXSIM_BACKPLANE must name a scratch file\n");
        return 2;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "calls" && argc == 5) {
        return Calls(std::atoi(argv[2]), std::atoll(argv[3]), std::atoll(argv[4]));
    }
    if (mode == "flocks" && argc == 5) {
        return Flocks(std::atoi(argv[2]), std::atoll(argv[3]), std::atoll(argv[4]));
    }
    if (mode == "arm" && argc == 3) {
        return ArmRounds(std::atoi(argv[2]));
    }
    if (mode == "idle" && argc == 2) {
        return Idle();
    }
    std::fprintf(stderr,
                 "usage: backplane_client calls|flocks SLOT START_NS MS | arm ROUNDS | idle\n");
    return 2;
}
