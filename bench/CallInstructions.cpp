// What a library call costs in instructions, with the open and close around it as every handler
// makes it, for callgrind, whose counts are the same from run to run:
//   valgrind --tool=callgrind --toggle-collect=CallLoop call_instructions private|shared ROUNDS
// counts only the loop: ROUNDS rounds of nine operations, each between an open and a close (all
// but vlx_InitModuleWDTInterrupt, which starts a thread), on a private backplane or on the
// shared one VLXSIM_BACKPLANE names. With `refresh` for a third argument, a round is only
// RefreshWDT on an armed slot between its open and close, as BM_CallBesideItsFloor calls it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vlxsim/vlxsim.h"

namespace {

uint32_t g_sink;

}  // namespace

// Named for callgrind's --toggle-collect, and never inlined into main.
extern "C" __attribute__((noinline)) void CallLoop(int rounds);

bool g_refreshOnly = false;

void CallLoop(int rounds) {
    for (int i = 0; i < rounds && g_refreshOnly; ++i) {
        const int32_t port = uart_Open("");
        vlx_RefreshModuleWDT(port, 1);
        uart_Close(port);
    }
    for (int i = 0; i < rounds && !g_refreshOnly; ++i) {
        int32_t port = uart_Open("");
        vlx_WriteDO(port, 0, 32, 0xFF);
        uart_Close(port);
        port = uart_Open("");
        vlx_ReadDO(port, 0, 32, &g_sink);
        uart_Close(port);
        port = uart_Open("");
        vlx_WriteModuleSafeValueDO(port, 0, 32, 0);
        uart_Close(port);
        port = uart_Open("");
        vlx_ReadModuleSafeValueDO(port, 0, 32, &g_sink);
        uart_Close(port);
        port = uart_Open("");
        vlx_SetModuleWDTConfig(port, 1, 1, 1000, 0);
        uart_Close(port);
        port = uart_Open("");
        vlx_RefreshModuleWDT(port, 1);
        uart_Close(port);
        port = uart_Open("");
        g_sink = vlx_GetModuleWDTStatus(0, 1);
        uart_Close(port);
        port = uart_Open("");
        vlx_SetModuleWDTInterruptStatus(2, 1);
        uart_Close(port);
        port = uart_Open("");
        vlx_UnregisterSlotInterrupt(4);
        uart_Close(port);
    }
}

int main(int argc, char** argv) {
    const std::string where = argc > 1 ? argv[1] : "private";
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (where == "private" ? !vlxsim_UsePrivateBackplane(nullptr)
                           : !vlxsim_UseBackplaneFile(nullptr)) {
        return 1;
    }
    vlxsim_JournalEnable(0);
    g_refreshOnly = argc > 3 && std::string(argv[3]) == "refresh";
    const int32_t port = uart_Open("");
    vlx_SetModuleWDTConfig(port, 1, 1, 1000, 0);
    uart_Close(port);
    CallLoop(1);  // every first use out of the way
    CallLoop(rounds);
    std::printf("%u\n", g_sink);
    return 0;
}
