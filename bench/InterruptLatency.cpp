// From a watchdog's running out to the start of its callback, on the library's interrupt
// thread in this process, with the shared backplane file: the deadline armed here, the
// deadline armed by another process, and `vlxsim expire` run by another process. Beside each,
// the floor that this machine sets: a bare thread waiting until the same deadlines, or woken
// by another thread at the same moments.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <thread>
#include <utility>

#include "bench/BenchSupport.h"
#include "bench/DeadlineShadow.h"
#include "vlxsim/vlxsim.h"

namespace {

constexpr int kRounds = 25;  // of the eight slots: 200 samples, the 99th percentile the 2nd last
constexpr int kMostArrivals = 256;

// When each slot's callback started, in order.
struct Arrivals {
    std::atomic<int> count{0};
    BenchClock::time_point at[kMostArrivals];
};
Arrivals g_arrivals[VLXSIM_SLOTS];

template <int Slot>
int32_t RecordArrival() {
    const BenchClock::time_point now = BenchClock::now();
    Arrivals& arrivals = g_arrivals[Slot];
    const int index = arrivals.count.load(std::memory_order_relaxed);
    if (index < kMostArrivals) {
        arrivals.at[index] = now;
    }
    arrivals.count.store(index + 1, std::memory_order_release);
    return 0;
}

template <std::size_t... Slots>
constexpr std::array<VLX_WDT_CALLBACK, sizeof...(Slots)> Recorders(std::index_sequence<Slots...>) {
    return {RecordArrival<Slots>...};
}
constexpr auto kRecorders = Recorders(std::make_index_sequence<VLXSIM_SLOTS>());

void ListenOnEverySlot() {
    vlxsim_Reset();
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        g_arrivals[slot].count = 0;
        vlx_InitModuleWDTInterrupt(slot, kRecorders[slot]);
        vlx_SetModuleWDTInterruptStatus(slot, 1);
    }
}

void StopListening() {
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlx_UnregisterSlotInterrupt(slot);
    }
    vlxsim_Reset();
}

// Waits, with no library call, until the slot's callback has started `count` times.
bool WaitForArrivals(int slot, int count) {
    const auto giveUp = BenchClock::now() + std::chrono::seconds(5);
    while (g_arrivals[slot].count.load(std::memory_order_acquire) < count) {
        if (BenchClock::now() > giveUp) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool Arm(int slot, int timeoutSeconds) {
    const int32_t port = uart_Open("");
    const bool armed = vlx_SetModuleWDTConfig(port, slot, 1, timeoutSeconds, 0) == 1;
    uart_Close(port);
    return armed;
}

BenchClock::time_point Deadline(int slot) {
    vlxsim_ModuleState module{};
    vlxsim_ReadModule(slot, &module);
    return AtNs(module.deadlineNs);
}

// What one source of interrupts gave: the callbacks' latencies, and the floor's beside them;
// where the floor is taken at the same moments, each round's median latency over its floor's.
struct Samples {
    std::vector<double> latencies;
    std::vector<double> floor;
    std::vector<double> ratios;
};

// Eight slots armed here 7 ms apart with a timeout of 1 s, a round at a time.
bool ArmedHere(Samples* samples) {
    DeadlineShadow shadow;
    for (int round = 0; round < kRounds; ++round) {
        BenchClock::time_point deadlines[VLXSIM_SLOTS];
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            if (!Arm(slot, 1)) {
                return false;
            }
            deadlines[slot] = Deadline(slot);
            shadow.Add(deadlines[slot]);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            if (!WaitForArrivals(slot, round + 1)) {
                return false;
            }
            samples->latencies.push_back(
                Milliseconds(g_arrivals[slot].at[round] - deadlines[slot]));
        }
    }
    samples->floor = shadow.Lateness();
    return true;
}

// The same rounds, armed by another process, which prints each deadline it set.
bool ArmedElsewhere(Samples* samples) {
    DeadlineShadow shadow;
    BenchClock::time_point deadlines[kRounds * VLXSIM_SLOTS];
    int slots[kRounds * VLXSIM_SLOTS];
    int count = 0;
    ChildProgram client(BackplaneClient("arm " + std::to_string(kRounds)));
    std::string line;
    while (count < kRounds * VLXSIM_SLOTS && client.ReadLine(&line)) {  // a second ahead
        long long deadlineNs = 0;
        if (std::sscanf(line.c_str(), "%d %lld", &slots[count], &deadlineNs) != 2 ||
            slots[count] < 0 || slots[count] >= VLXSIM_SLOTS) {
            return false;
        }
        deadlines[count] = AtNs(deadlineNs);
        shadow.Add(deadlines[count++]);
    }
    if (!client.Finish() || count != kRounds * VLXSIM_SLOTS) {
        return false;
    }
    int armings[VLXSIM_SLOTS] = {};
    for (int i = 0; i < count; ++i) {
        const int slot = slots[i];
        if (!WaitForArrivals(slot, armings[slot] + 1)) {
            return false;
        }
        samples->latencies.push_back(
            Milliseconds(g_arrivals[slot].at[armings[slot]++] - deadlines[i]));
    }
    samples->floor = shadow.Lateness();
    return true;
}

// A watchdog armed here for an hour, run out by `vlxsim expire` in another process: from the
// moment that command calls the library; at once, or after a pause of 5 to 15 ms, as a person
// or a script would leave, in which the interrupt thread has gone back to sleep. The floor, at
// the same moments: a thread woken by another, right after each.
bool Expired(Samples* samples, bool pause) {
    for (int sample = 0; sample < kRounds * VLXSIM_SLOTS; ++sample) {
        const int slot = sample % VLXSIM_SLOTS;
        if (!Arm(slot, 3600)) {
            return false;
        }
        if (pause) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + sample * 7 % 11));
        }
        ChildProgram command(StampedVlxsim("expire " + std::to_string(slot)));
        std::string line;
        long long calledNs = 0;
        if (!command.ReadLine(&line) || std::sscanf(line.c_str(), "called %lld", &calledNs) != 1 ||
            !command.Finish() || !WaitForArrivals(slot, sample / VLXSIM_SLOTS + 1)) {
            return false;
        }
        samples->latencies.push_back(
            Milliseconds(g_arrivals[slot].at[sample / VLXSIM_SLOTS] - AtNs(calledNs)));
        samples->floor.push_back(WakesByAnotherThread(1).at(0));
        if (slot == VLXSIM_SLOTS - 1) {
            const auto round = [&](const std::vector<double>& all) {
                return std::vector<double>(all.end() - VLXSIM_SLOTS, all.end());
            };
            samples->ratios.push_back(Percentile(round(samples->latencies), 0.5) /
                                      Percentile(round(samples->floor), 0.5));
        }
    }
    return true;
}

bool ExpiredElsewhere(Samples* samples) {
    return Expired(samples, false);
}

bool ExpiredElsewhereAfterAPause(Samples* samples) {
    return Expired(samples, true);
}

struct Source {
    const char* label;
    bool (*measure)(Samples*);
};
const Source kSources[] = {
    {"deadline armed in this process", ArmedHere},
    {"deadline armed by another process", ArmedElsewhere},
    {"`vlxsim expire` in another process", ExpiredElsewhere},
    {"`vlxsim expire` in another process, 5-15 ms after arming", ExpiredElsewhereAfterAPause},
};

void BM_DeadlineToCallback(benchmark::State& state) {
    const Source& source = kSources[state.range(0)];
    Samples samples;
    for (auto _ : state) {
        ListenOnEverySlot();
        const auto start = BenchClock::now();
        const bool measured = source.measure(&samples);
        state.SetIterationTime(Milliseconds(BenchClock::now() - start) / 1000);
        StopListening();
        if (!measured) {
            state.SkipWithError("an interrupt did not arrive, or a helper failed");
            return;
        }
    }
    state.SetLabel(source.label);
    state.counters["samples"] = double(samples.latencies.size());
    state.counters["p50_ms"] = Percentile(samples.latencies, 0.50);
    state.counters["p99_ms"] = Percentile(samples.latencies, 0.99);
    state.counters["max_ms"] = Percentile(samples.latencies, 1.0);
    state.counters["floor_p50_ms"] = Percentile(samples.floor, 0.50);
    state.counters["floor_p99_ms"] = Percentile(samples.floor, 0.99);
    if (!samples.ratios.empty()) {
        state.counters["round_ratio_p50"] = Percentile(samples.ratios, 0.5);
        state.counters["round_ratio_max"] = Percentile(samples.ratios, 1.0);
    }
}

}  // namespace

void RegisterInterruptLatencies() {
    benchmark::RegisterBenchmark("BM_DeadlineToCallback", BM_DeadlineToCallback)
        ->DenseRange(0, int(std::size(kSources)) - 1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}
