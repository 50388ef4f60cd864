// The dialog on the shared backplane file: what a refresh tick costs, how often ticks come,
// and how soon "WDT timeout!!" shows after a deadline.

#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "framework/testing/DialogDriver.h"
#include "ui/WatchdogDlg.h"
#include "vlxsim/vlxsim.h"
#include "wdt/Watchdog.h"

namespace {

vlxsim_ModuleState Module(int slot) {
    vlxsim_ModuleState module{};
    vlxsim_ReadModule(slot, &module);
    return module;
}

// From a watchdog's deadline to "WDT timeout!!" applied on the idle dialog.
void BM_DeadlineToTimeoutText(benchmark::State& state) {
    constexpr int kRounds = 20;
    std::vector<double> latencies;
    for (auto _ : state) {
        vlxsim_Reset();
        CWatchdogDlg dialog;
        CDialogDriver driver(dialog);
        driver.Type(IDC_WDT_TIMEOUT, L"1");
        const auto start = BenchClock::now();
        for (int round = 0; round < kRounds; ++round) {
            driver.Click(IDC_ENABLE_WDT);
            const BenchClock::time_point deadline = AtNs(Module(0).deadlineNs);
            driver.Click(IDC_STOP_REFRESH);
            if (!driver.WaitForText(IDC_WDT_STATUS, L"WDT timeout!!", 3000)) {
                state.SkipWithError("no timeout text");
                return;
            }
            latencies.push_back(Milliseconds(BenchClock::now() - deadline));
        }
        state.SetIterationTime(Milliseconds(BenchClock::now() - start) / 1000);
    }
    state.counters["samples"] = double(latencies.size());
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
}

// One tick without its 100 ms sleep: the refresh's open, call and close, the texts and the
// status text's redraw.
void BM_RefreshTick(benchmark::State& state) {
    vlxsim_Reset();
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

// Ticks a second with the default timeout "10": the 100 ms sleep sets the rate. Counted by the
// module itself, as refreshes that kept its watchdog running.
void BM_TickRateDefaultTimeout(benchmark::State& state) {
    vlxsim_Reset();
    CWatchdogDlg dialog;
    CDialogDriver driver(dialog);
    double rate = 0;
    for (auto _ : state) {
        driver.Click(IDC_ENABLE_WDT);
        const std::uint64_t before = Module(0).refreshes;
        const auto start = BenchClock::now();
        driver.RunFor(5000);
        const double seconds = Milliseconds(BenchClock::now() - start) / 1000;
        rate = double(Module(0).refreshes - before) / seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["ticks_per_second"] = rate;
}

}  // namespace

void RegisterDialogBenchmarks() {
    benchmark::RegisterBenchmark("BM_DeadlineToTimeoutText", BM_DeadlineToTimeoutText)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_RefreshTick", BM_RefreshTick)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_TickRateDefaultTimeout", BM_TickRateDefaultTimeout)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
}
