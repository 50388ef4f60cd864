// What a library call costs with the open and close around it, as every handler makes it, on
// the shared backplane file: each call alone in this process, and one call from several
// processes at once, started apart or forked by one that used the library. Beside them, what
// the file's lock alone costs on this machine, and the system calls of a call alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "vlxsim/vlxsim.h"

namespace {

int32_t IgnoreInterrupt() {
    return 0;
}

void ForgetCallbacks() {
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlx_UnregisterSlotInterrupt(slot);
    }
}

struct LibraryCall {
    const char* name;
    std::function<void(int32_t port)> call;
};
uint32_t g_sink;
const LibraryCall kCalls[] = {
    {"WriteDO", [](int32_t p) { vlx_WriteDO(p, 0, 32, 0xFF); }},
    {"ReadDO", [](int32_t p) { vlx_ReadDO(p, 0, 32, &g_sink); }},
    {"WriteSafeValue", [](int32_t p) { vlx_WriteModuleSafeValueDO(p, 0, 32, 0); }},
    {"ReadSafeValue", [](int32_t p) { vlx_ReadModuleSafeValueDO(p, 0, 32, &g_sink); }},
    {"SetWDTConfig", [](int32_t p) { vlx_SetModuleWDTConfig(p, 1, 1, 1000, 0); }},
    {"RefreshWDT", [](int32_t p) { vlx_RefreshModuleWDT(p, 1); }},
    {"GetWDTStatus", [](int32_t) { g_sink = vlx_GetModuleWDTStatus(0, 1); }},
    {"SetWDTInterruptStatus", [](int32_t) { vlx_SetModuleWDTInterruptStatus(2, 1); }},
    {"InitWDTInterrupt", [](int32_t) { vlx_InitModuleWDTInterrupt(3, IgnoreInterrupt); }},
    {"UnregisterSlotInterrupt", [](int32_t) { vlx_UnregisterSlotInterrupt(4); }},
};

void BM_LibraryCall(benchmark::State& state) {
    ForgetCallbacks();
    vlxsim_Reset();
    const LibraryCall& call = kCalls[state.range(0)];
    {
        const int32_t port = uart_Open("");
        vlx_SetModuleWDTConfig(port, 1, 1, 1000, 0);
        uart_Close(port);
    }
    for (auto _ : state) {
        const int32_t port = uart_Open("");
        call.call(port);
        uart_Close(port);
    }
    state.SetLabel(call.name);
    ForgetCallbacks();
}

// What one call (or flock pair) took in each of several processes, on average over them.
struct PerCall {
    double ns = 0;       // on the clock
    double worstNs = 0;  // in the slowest process
    double cpuNs = 0;    // of the process's own time: what a busy machine does not inflate
};

// Adds one process's report, "CALLS ELAPSED_NS CPU_NS FAILED", to the round's figures; false
// when it is none or a call failed.
bool AddReport(const char* line, int processes, PerCall* perCall) {
    long calls = 0, failed = 0;
    long long elapsedNs = 0, cpuNs = 0;
    if (std::sscanf(line, "%ld %lld %lld %ld", &calls, &elapsedNs, &cpuNs, &failed) != 4 ||
        calls == 0 || failed != 0) {
        return false;
    }
    const double each = double(elapsedNs) / double(calls);
    perCall->ns += each / processes;
    perCall->worstNs = std::max(perCall->worstNs, each);
    perCall->cpuNs += double(cpuNs) / double(calls) / processes;
    return true;
}

// One round of processes, one on each slot, all running the client's mode for a second from
// the same moment. False when one failed.
bool ProcessesAtOnce(const char* mode, int processes, PerCall* perCall) {
    const auto start = BenchClock::now() + std::chrono::milliseconds(300);
    const long long startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    std::vector<std::unique_ptr<ChildProgram>> clients;
    for (int i = 0; i < processes; ++i) {
        clients.push_back(std::make_unique<ChildProgram>(
            BackplaneClient(std::string(mode) + " " + std::to_string(i % VLXSIM_SLOTS) + " " +
                            std::to_string(startNs) + " 1000")));
    }
    *perCall = PerCall();
    bool sound = true;
    for (auto& client : clients) {
        std::string line;
        const bool read = client->ReadLine(&line);
        // The others are still read to their end.
        if (!client->Finish() || !read || !AddReport(line.c_str(), processes, perCall)) {
            sound = false;
        }
    }
    return sound;
}

// Processes that each refresh a watchdog of their own slot, with the open and close; then, in
// the same round, as many processes taking and letting go of their slot's lock file bare,
// which is the floor under those calls on the machine as it is at that moment.
void BM_CallsFromProcesses(benchmark::State& state) {
    const int processes = int(state.range(0));
    ForgetCallbacks();
    vlxsim_Reset();
    PerCall calls, floor;
    for (auto _ : state) {
        if (!ProcessesAtOnce("calls", processes, &calls) ||
            !ProcessesAtOnce("flocks", processes, &floor)) {
            state.SkipWithError("a calling process failed");
            return;
        }
        state.SetIterationTime(1.0);
    }
    state.SetLabel(std::to_string(processes) + " processes");
    state.counters["ns_per_call"] = calls.ns;
    state.counters["worst_ns_per_call"] = calls.worstNs;
    state.counters["cpu_ns_per_call"] = calls.cpuNs;
    state.counters["floor_ns_per_call"] = floor.ns;
    state.counters["worst_floor_ns_per_call"] = floor.worstNs;
    state.counters["floor_cpu_ns_per_call"] = floor.cpuNs;
    vlxsim_Reset();
}

// The floor under every call on a slot: one lock and unlock of the slot's lock file, as the
// library locks it (flock on its open file description), with nothing done in between.
void BM_FileLockAndUnlock(benchmark::State& state) {
    const std::string lockFile = std::string(std::getenv("VLXSIM_BACKPLANE")) + ".slot0";
    const int fd = open(lockFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the slot's lock file");
        return;
    }
    for (auto _ : state) {
        flock(fd, LOCK_EX);
        flock(fd, LOCK_UN);
    }
    close(fd);
}

// The floor under a call with its open and close: the three system calls its guarantees need,
// bare. The call locks its slot's lock file and, under the lock, looks at the backplane file
// (fstat: its size and links, replaced or cut), then unlocks; the open and the close make none.
struct SystemCallFloor {
    int file = -1;
    int lock = -1;
    SystemCallFloor() {
        const std::string backplane = std::getenv("VLXSIM_BACKPLANE");
        file = open(backplane.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        lock = open((backplane + ".slot0").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    ~SystemCallFloor() {
        close(lock);
        close(file);
    }
    bool Sound() const { return file >= 0 && lock >= 0; }
    void Once() {
        struct stat info {};
        flock(lock, LOCK_EX | LOCK_NB);
        fstat(file, &info);
        flock(lock, LOCK_UN);
    }
};

void BM_CallSystemCalls(benchmark::State& state) {
    uart_Close(uart_Open(""));
    SystemCallFloor floor;
    if (!floor.Sound()) {
        state.SkipWithError("cannot open the backplane file or its slot's lock file");
        return;
    }
    for (auto _ : state) {
        floor.Once();
    }
}

// RefreshWDT with its open and close beside its floor, the three system calls, in one round:
// blocks of each in turn, so that both see the machine as it is, and their ratio.
void BM_CallBesideItsFloor(benchmark::State& state) {
    ForgetCallbacks();
    vlxsim_Reset();
    {
        const int32_t port = uart_Open("");
        vlx_SetModuleWDTConfig(port, 0, 1, 1000, 0);
        uart_Close(port);
    }
    SystemCallFloor floor;
    if (!floor.Sound()) {
        state.SkipWithError("cannot open the backplane file or its slot's lock file");
        return;
    }
    constexpr int kBlocks = 40;
    constexpr int kEach = 5000;
    double callNs = 0, floorNs = 0;
    for (auto _ : state) {
        std::vector<double> calls, floors;
        for (int block = 0; block < kBlocks; ++block) {
            const auto start = BenchClock::now();
            for (int i = 0; i < kEach; ++i) {
                const int32_t port = uart_Open("");
                vlx_RefreshModuleWDT(port, 0);
                uart_Close(port);
            }
            const auto middle = BenchClock::now();
            for (int i = 0; i < kEach; ++i) {
                floor.Once();
            }
            const auto end = BenchClock::now();
            calls.push_back(std::chrono::duration<double, std::nano>(middle - start).count() /
                            kEach);
            floors.push_back(std::chrono::duration<double, std::nano>(end - middle).count() /
                             kEach);
        }
        // The median block of each: a block that a preemption lands in says nothing of either.
        std::sort(calls.begin(), calls.end());
        std::sort(floors.begin(), floors.end());
        callNs = calls[kBlocks / 2];
        floorNs = floors[kBlocks / 2];
        state.SetIterationTime(1.0);
    }
    state.counters["call_ns"] = callNs;
    state.counters["floor_ns"] = floorNs;
    state.counters["ratio"] = callNs / floorNs;
}

// The floor's three system calls, each made from `frames` frames of their own: a return from a
// frame that a system call was made under is mispredicted, so how deep a call makes its system
// calls is part of what it costs beside them. Blocks at each depth in turn, as above; each
// depth's median block, and its ratio to the calls made from the loop itself.
template <int kFrames>
__attribute__((noinline)) int UnderFrames(SystemCallFloor& floor, int which) {
    if constexpr (kFrames == 0) {
        struct stat info {};
        return which == 0   ? flock(floor.lock, LOCK_EX | LOCK_NB)
               : which == 1 ? fstat(floor.file, &info)
                            : flock(floor.lock, LOCK_UN);
    } else {
        const int result = UnderFrames<kFrames - 1>(floor, which);
        asm volatile("" ::: "memory");  // a frame of its own, not a tail call
        return result;
    }
}

void BM_SystemCallsUnderFrames(benchmark::State& state) {
    uart_Close(uart_Open(""));
    SystemCallFloor floor;
    if (!floor.Sound()) {
        state.SkipWithError("cannot open the backplane file or its slot's lock file");
        return;
    }
    struct Depth {
        const char* name;
        void (*once)(SystemCallFloor&);
    };
    const Depth depths[] = {
        {"loop_ns", [](SystemCallFloor& f) { f.Once(); }},
        {"frames3_ns",
         [](SystemCallFloor& f) {
             UnderFrames<3>(f, 0), UnderFrames<3>(f, 1), UnderFrames<3>(f, 2);
         }},
        {"frames6_ns",
         [](SystemCallFloor& f) {
             UnderFrames<6>(f, 0), UnderFrames<6>(f, 1), UnderFrames<6>(f, 2);
         }},
        {"frames10_ns",
         [](SystemCallFloor& f) {
             UnderFrames<10>(f, 0), UnderFrames<10>(f, 1), UnderFrames<10>(f, 2);
         }},
    };
    constexpr int kBlocks = 40;
    constexpr int kEach = 5000;
    std::vector<std::vector<double>> blocks(std::size(depths));
    for (auto _ : state) {
        for (int block = 0; block < kBlocks; ++block) {
            for (std::size_t d = 0; d < std::size(depths); ++d) {
                const auto start = BenchClock::now();
                for (int i = 0; i < kEach; ++i) {
                    depths[d].once(floor);
                }
                blocks[d].push_back(
                    std::chrono::duration<double, std::nano>(BenchClock::now() - start).count() /
                    kEach);
            }
        }
        state.SetIterationTime(1.0);
    }
    std::vector<double> medians;
    for (std::size_t d = 0; d < std::size(depths); ++d) {
        std::sort(blocks[d].begin(), blocks[d].end());
        medians.push_back(blocks[d][blocks[d].size() / 2]);
        state.counters[depths[d].name] = medians.back();
    }
    state.counters["frames10_ratio"] = medians.back() / medians.front();
}

// What one forked child's calls took, as a started client reports it (BackplaneClient.cpp).
struct ForkedChild {
    pid_t pid = -1;
    int output = -1;
};

ForkedChild ForkCaller(int slot, long long startNs, int milliseconds) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        // The parent has used the library: the child's first call gets it descriptors of its own.
        const int32_t armPort = uart_Open("");
        const bool armed = vlx_SetModuleWDTConfig(armPort, slot, 1, 3600, 0) == 1;
        uart_Close(armPort);
        const timespec at{time_t(startNs / 1'000'000'000), long(startNs % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
        long calls = 0, failed = armed ? 0 : 1;
        timespec cpu{};
        const auto start = BenchClock::now();
        const auto end = start + std::chrono::milliseconds(milliseconds);
        auto now = start;
        while (now < end) {
            for (int i = 0; i < 64; ++i, ++calls) {
                const int32_t port = uart_Open("");
                failed += vlx_RefreshModuleWDT(port, slot) != 1;
                uart_Close(port);
            }
            now = BenchClock::now();
        }
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        char line[128];
        const int length = std::snprintf(
            line, sizeof line, "%ld %lld %lld %ld\n", calls,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count()),
            static_cast<long long>(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec, failed);
        const bool written = write(pipeFds[1], line, length) == length;
        _exit(written ? 0 : 1);
    }
    close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

// As ProcessesAtOnce, with children forked by this process, which has used the library.
bool ForkedAtOnce(int processes, PerCall* perCall) {
    const auto start = BenchClock::now() + std::chrono::milliseconds(300);
    const long long startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    std::vector<ForkedChild> children;
    for (int i = 0; i < processes; ++i) {
        children.push_back(ForkCaller(i % VLXSIM_SLOTS, startNs, 1000));
    }
    *perCall = PerCall();
    bool sound = true;
    for (const ForkedChild& child : children) {
        if (child.pid < 0) {
            sound = false;
            continue;
        }
        char line[128] = {};
        const ssize_t got = read(child.output, line, sizeof line - 1);
        close(child.output);
        int status = 0;
        const bool ended = waitpid(child.pid, &status, 0) == child.pid && WIFEXITED(status) &&
                           WEXITSTATUS(status) == 0;
        if (got <= 0 || !ended || !AddReport(line, processes, perCall)) {
            sound = false;
        }
    }
    return sound;
}

// Processes forked by this one, each refreshing a watchdog of its own slot with the open and
// close, beside as many processes started apart in the same round: a forked child has locks of
// its own, and costs what a process started apart does.
void BM_CallsFromForkedChildren(benchmark::State& state) {
    const int processes = int(state.range(0));
    ForgetCallbacks();
    vlxsim_Reset();
    uart_Close(uart_Open(""));  // the library used before the fork
    // Three pairs taken in turn, the middle one's figures kept: a machine whose load moves
    // between the two halves of a pair says nothing of either.
    constexpr int kPairs = 3;
    std::vector<std::pair<double, std::pair<PerCall, PerCall>>> pairs;
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            PerCall forked, started;
            if (!ForkedAtOnce(processes, &forked) ||
                !ProcessesAtOnce("calls", processes, &started)) {
                state.SkipWithError("a calling process failed");
                return;
            }
            pairs.push_back({forked.ns / started.ns, {forked, started}});
        }
        state.SetIterationTime(1.0);
    }
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto& [ratio, middle] = pairs[pairs.size() / 2];
    state.SetLabel(std::to_string(processes) + " processes");
    state.counters["forked_ns_per_call"] = middle.first.ns;
    state.counters["forked_cpu_ns_per_call"] = middle.first.cpuNs;
    state.counters["started_ns_per_call"] = middle.second.ns;
    state.counters["started_cpu_ns_per_call"] = middle.second.cpuNs;
    state.counters["ratio"] = ratio;
    state.counters["cpu_ratio"] = middle.first.cpuNs / middle.second.cpuNs;
    vlxsim_Reset();
}

}  // namespace

void RegisterCallCosts() {
    benchmark::RegisterBenchmark("BM_LibraryCall", BM_LibraryCall)
        ->DenseRange(0, int(std::size(kCalls)) - 1)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("BM_CallsFromProcesses", BM_CallsFromProcesses)
        ->RangeMultiplier(2)
        ->Range(1, 8)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_FileLockAndUnlock", BM_FileLockAndUnlock)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("BM_CallSystemCalls", BM_CallSystemCalls)
        ->Unit(benchmark::kNanosecond);
    benchmark::RegisterBenchmark("BM_CallBesideItsFloor", BM_CallBesideItsFloor)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_SystemCallsUnderFrames", BM_SystemCallsUnderFrames)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_CallsFromForkedChildren", BM_CallsFromForkedChildren)
        ->Arg(8)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}
