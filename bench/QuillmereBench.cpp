// What a refresh tick costs, how often ticks come, how soon an interrupt arrives, and what
// each library call costs. bench/run.py runs it and prints the table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "framework/WinApp.h"
#include "framework/testing/DialogDriver.h"
#include "framework/testing/TestApplication.h"
#include "ui/WatchdogDlg.h"
#include "vlxsim/vlxsim.h"
#include "wdt/Watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;

CWinApp g_benchApp;

double Percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    const std::size_t at =
        std::min(samples.size() - 1, std::size_t(fraction * double(samples.size())));
    return samples[at];
}

// The running watchdog's deadline, on the clock both the library and this program read.
Clock::time_point Deadline(int slot) {
    vlxsim_ModuleState module{};
    vlxsim_ReadModule(slot, &module);
    return Clock::time_point(std::chrono::nanoseconds(module.deadlineNs));
}

int Refreshes() {
    int count = 0;
    vlxsim_Call call{};
    for (int i = 0; vlxsim_JournalGet(i, &call); ++i) {
        count += call.op == VLXSIM_OP_REFRESH_WDT;
    }
    return count;
}

// The interrupt's latencies come first, in a process that has done nothing else yet.
std::atomic<int> g_interrupts{0};
Clock::time_point g_interruptTimes[VLXSIM_SLOTS * 64];

int32_t RecordInterrupt() {
    const auto now = Clock::now();
    g_interruptTimes[g_interrupts.fetch_add(1)] = now;
    return 0;
}

// From a watchdog's deadline to its callback's start, on the library's interrupt thread: eight
// slots armed 7 ms apart, a round a second.
void BM_DeadlineToCallback(benchmark::State& state) {
    constexpr int kRounds = 25;
    std::vector<double> latencies;
    for (auto _ : state) {
        vlxsim_UsePrivateBackplane(nullptr);
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            vlx_InitModuleWDTInterrupt(slot, RecordInterrupt);
            vlx_SetModuleWDTInterruptStatus(slot, 1);
        }
        const int32_t port = uart_Open("");
        for (int round = 0; round < kRounds; ++round) {
            g_interrupts = 0;
            Clock::time_point deadlines[VLXSIM_SLOTS];
            for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
                vlx_SetModuleWDTConfig(port, slot, 1, 1, 0);
                deadlines[slot] = Deadline(slot);
                std::this_thread::sleep_for(std::chrono::milliseconds(7));  // deadlines apart
            }
            while (g_interrupts < VLXSIM_SLOTS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Interrupts come in deadline order, which is arming order.
            for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
                latencies.push_back(std::chrono::duration<double, std::milli>(
                                        g_interruptTimes[slot] - deadlines[slot])
                                        .count());
            }
        }
        uart_Close(port);
        state.SetIterationTime(kRounds);
    }
    state.counters["samples"] = double(latencies.size());
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_DeadlineToCallback)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// From a watchdog's deadline to "WDT timeout!!" applied on the idle dialog.
void BM_DeadlineToTimeoutText(benchmark::State& state) {
    std::vector<double> latencies;
    for (auto _ : state) {
        vlxsim_UsePrivateBackplane(nullptr);
        CWatchdogDlg dialog;
        CDialogDriver driver(dialog);
        driver.Type(IDC_WDT_TIMEOUT, L"1");
        for (int round = 0; round < 20; ++round) {
            driver.Click(IDC_ENABLE_WDT);
            const Clock::time_point deadline = Deadline(0);
            driver.Click(IDC_STOP_REFRESH);
            if (!driver.WaitForText(IDC_WDT_STATUS, L"WDT timeout!!", 3000)) {
                state.SkipWithError("no timeout text");
                return;
            }
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - deadline).count());
        }
        state.SetIterationTime(20);
    }
    state.counters["samples"] = double(latencies.size());
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
}
BENCHMARK(BM_DeadlineToTimeoutText)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One tick without its 100 ms sleep: the refresh's open, call and close, the texts and the
// status text's redraw.
void BM_RefreshTick(benchmark::State& state) {
    vlxsim_UsePrivateBackplane(nullptr);
    vlxsim_JournalEnable(0);
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    driver.Type(IDC_WDT_TIMEOUT, L"100000");
    driver.Click(IDC_ENABLE_WDT);
    dialog.KillTimer(REFRESH_TIMER_ID);
    CDialogDriver::SkipSleeps(true);
    for (auto _ : state) {
        driver.DeliverTimer(REFRESH_TIMER_ID);
        driver.Redraw(IDC_WDT_STATUS);
    }
    CDialogDriver::SkipSleeps(false);
}
BENCHMARK(BM_RefreshTick)->Unit(benchmark::kMicrosecond);

// Ticks a second with the default timeout "10": the 100 ms sleep sets the rate.
void BM_TickRateDefaultTimeout(benchmark::State& state) {
    vlxsim_UsePrivateBackplane(nullptr);
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    double rate = 0;
    for (auto _ : state) {
        driver.Click(IDC_ENABLE_WDT);
        vlxsim_JournalClear();
        const auto start = Clock::now();
        driver.RunFor(5000);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rate = Refreshes() / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["ticks_per_second"] = rate;
}
BENCHMARK(BM_TickRateDefaultTimeout)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Each library call with the open and close around it, as every handler makes it.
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
    {"InitWDTInterrupt", [](int32_t) { vlx_InitModuleWDTInterrupt(3, RecordInterrupt); }},
    {"UnregisterSlotInterrupt", [](int32_t) { vlx_UnregisterSlotInterrupt(4); }},
};

void BM_LibraryCall(benchmark::State& state) {
    vlxsim_UsePrivateBackplane(nullptr);
    vlxsim_JournalEnable(0);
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
}
BENCHMARK(BM_LibraryCall)->DenseRange(0, int(std::size(kCalls)) - 1)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
    CTestApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
