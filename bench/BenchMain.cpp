// The benchmarks, on the shared backplane file that VLXSIM_BACKPLANE names (a scratch file:
// bench/run.py makes one in a folder of its own). bench/run.py runs it and prints the table.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/BenchSupport.h"
#include "framework/WinApp.h"
#include "framework/testing/TestApplication.h"
#include "vlxsim/vlxsim.h"

namespace {

CWinApp g_benchApp;

}  // namespace

int main(int argc, char** argv) {
    const char* backplane = std::getenv("VLXSIM_BACKPLANE");
    if (backplane == nullptr || *backplane == 0) {
        std::fprintf(stderr, "quillmere_bench: VLXSIM_BACKPLANE must name a scratch file\n");
        return 2;
    }
    CTestApplication application(argc, argv);
    if (!vlxsim_UseBackplaneFile(backplane)) {
        return 1;  // the library has said why
    }
    benchmark::Initialize(&argc, argv);
    // The interrupt's latencies first, in a process that has done nothing else yet.
    RegisterInterruptLatencies();
    RegisterDialogBenchmarks();
    RegisterCallCosts();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
