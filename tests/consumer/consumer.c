/* A program of someone else's, built against an installed library: it drives a module through
 * vlxsdk.h on a private backplane steered through vlxsim.h, lets the watchdog run out, and
 * checks that the outputs took the safe value and the interrupt arrived. */
#include <stdatomic.h>
#include <stdio.h>

#include <vlxsim/vlxsim.h>

static atomic_int interrupts;

static int32_t OnTimeout(void) {
    atomic_fetch_add(&interrupts, 1);
    return 0;
}

static int Fail(const char* what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

int main(void) {
    if (!vlxsim_UsePrivateBackplane("0:16") || !vlxsim_UseManualClock(1)) {
        return Fail("no private backplane");
    }
    const int32_t port = uart_Open("");
    uint32_t outputs = 0;
    if (port == 0 || !vlx_WriteDO(port, 0, 16, 0xffff) || !vlx_ReadDO(port, 0, 16, &outputs) ||
        outputs != 0xffff) {
        return Fail("the outputs did not read back");
    }
    if (!vlx_WriteModuleSafeValueDO(port, 0, 16, 0xa5) ||
        !vlx_InitModuleWDTInterrupt(0, OnTimeout) || !vlx_SetModuleWDTInterruptStatus(0, 1) ||
        !vlx_SetModuleWDTConfig(port, 0, 1, 1, 0)) {
        return Fail("the watchdog would not arm");
    }
    vlxsim_AdvanceClock(1001);
    const uint32_t status = vlx_GetModuleWDTStatus(port, 0);
    if (!vlx_ReadDO(port, 0, 16, &outputs) || outputs != 0xa5 ||
        !(status & VLXSIM_STATUS_TIMEOUT) || atomic_load(&interrupts) != 1) {
        return Fail("the watchdog's expiry was not seen");
    }
    vlx_UnregisterSlotInterrupt(0);
    uart_Close(port);
    printf("consumer: outputs 0x%x and status 0x%x after the watchdog ran out\n", outputs, status);
    return 0;
}
