// What a library call costs with the open and close around it, as every handler makes it, on
// the shared backplane file: each call alone in this process, and one call from several
// processes at once. Beside them, what the file's lock alone costs on this machine, and the
// system calls of a call alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
        long calls = 0;
        long long elapsedNs = 0, cpuNs = 0;
        long failed = 0;
        if (!client->ReadLine(&line) ||
            std::sscanf(line.c_str(), "%ld %lld %lld %ld", &calls, &elapsedNs, &cpuNs, &failed) !=
                4 ||
            !client->Finish() || calls == 0 || failed != 0) {
            sound = false;  // the others are still read to their end
            continue;
        }
        const double each = double(elapsedNs) / double(calls);
        perCall->ns += each / processes;
        perCall->worstNs = std::max(perCall->worstNs, each);
        perCall->cpuNs += double(cpuNs) / double(calls) / processes;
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

// The floor under a call with its open and close: the five system calls it makes, bare. The
// open and the close each look at the backplane file's size (lseek), so that a file cut short
// cannot fault them; the call locks its slot's lock file and, under the lock, looks at the
// backplane file (fstat: its size and links, replaced or cut), then unlocks.
void BM_CallSystemCalls(benchmark::State& state) {
    const std::string backplane = std::getenv("VLXSIM_BACKPLANE");
    const int file = open(backplane.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    const int lock = open((backplane + ".slot0").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0 || lock < 0) {
        state.SkipWithError("cannot open the backplane file or its slot's lock file");
        return;
    }
    struct stat info {};
    for (auto _ : state) {
        lseek(file, 0, SEEK_END);
        flock(lock, LOCK_EX | LOCK_NB);
        fstat(file, &info);
        flock(lock, LOCK_UN);
        lseek(file, 0, SEEK_END);
    }
    close(lock);
    close(file);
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
}
