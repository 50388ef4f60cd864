/* What the library's pages in section 3 say each call returns and does, checked against the
 * installed library on a private backplane on the manual clock: one line for each claim that
 * does not hold, and the count of those that do. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include <vlxsdk.h>
#include <vlxsim/vlxsim.h>

/* Only main's thread changes these counts, through Claim, so they need no atomics. The callbacks
   leave their results in the atomics below for main to check. */
static int held, failed;

/* A mismatch is printed and the run goes on, so one run reports each claim that fails. Both values
   are long long so that handles, signed results and full 32-bit masks compare without a change of
   sign. */
static void Claim(const char* page, const char* claim, long long found, long long expected) {
    if (found == expected) {
        ++held;
    } else {
        ++failed;
        printf("%s: %s: %lld, not %lld\n", page, claim, found, expected);
    }
}

static pthread_t mainThread;
/* Written by the callbacks and read by main straight after vlxsim_AdvanceClock, with no wait in
   between: the checks count on the callback having finished when that call returns. */
static atomic_int calls, onOwnThread, unregisteredInside;
/* Linux limits a thread's name to 15 characters and the terminating null, so 16 bytes hold a whole
   one. */
static char threadName[16];

static int32_t OnTimeout(void) {
    atomic_fetch_add(&calls, 1);
    onOwnThread = !pthread_equal(pthread_self(), mainThread);
    pthread_getname_np(pthread_self(), threadName, sizeof threadName);
    return 7; /* not used */
}

/* The slot is fixed at 1 and must match the one main registers this callback on. */
static int32_t UnregistersItself(void) {
    atomic_fetch_add(&calls, 1);
    unregisteredInside = vlx_UnregisterSlotInterrupt(1);
    return 0;
}

/* The claims share one backplane and build on each other: safe values, callbacks and expiries set
   up for one are read by later ones, so moving a call can change what the next should find. */
int main(void) {
    mainThread = pthread_self();
    /* Slots 0 and 1 take the default channel count, slot 2 has 8 channels, and slot 3 is left out
       to serve as the slot without a module. */
    if (!vlxsim_UsePrivateBackplane("0,1,2:8") || !vlxsim_UseManualClock(1)) {
        puts("no private backplane");
        return 1;
    }
    const char* page = "uart_Open(3)";
    const int32_t port = uart_Open("");
    /* Closed below, then kept as the stale handle for the "a handle not open" claims. */
    const int32_t second = uart_Open("");
    Claim(page, "\"\" opens", port != 0, 1);
    Claim(page, "a fresh handle each open", second != 0 && second != port, 1);
    Claim(page, "other text fails", uart_Open("COM1"), 0);
    Claim(page, "a null pointer fails", uart_Open(NULL), 0);
    Claim(page, "closing an open handle", uart_Close(second), 1);
    Claim(page, "closing it again", uart_Close(second), 0);
    Claim(page, "closing a handle never opened", uart_Close(12345), 0);

    page = "vlx_WriteDO(3)";
    /* A filler that no expected read returns, so a read that reports success but stores nothing is
       caught. Of the 0xffff written, 8 channels keep 0xff. */
    uint32_t value = 0x5a5a5a5a;
    Claim(page, "a write", vlx_WriteDO(port, 2, 8, 0xffff), 1);
    Claim(page, "bits above the channels dropped", vlx_ReadDO(port, 2, 8, &value) && value == 0xff,
          1);
    Claim(page, "another channel count", vlx_WriteDO(port, 2, 32, 1), 0);
    Claim(page, "a slot without a module", vlx_WriteDO(port, 3, 32, 1), 0);
    Claim(page, "a slot outside 0 to 7", vlx_WriteDO(port, 8, 32, 1), 0);
    Claim(page, "a handle not open", vlx_WriteDO(second, 2, 8, 1), 0);
    Claim(page, "a null value", vlx_ReadDO(port, 2, 8, NULL), 0);
    value = 0x5a5a5a5a;
    Claim(page, "a failed read stores nothing",
          vlx_ReadDO(port, 2, 32, &value) == 0 && value == 0x5a5a5a5a, 1);

    page = "vlx_WriteModuleSafeValueDO(3)";
    /* Has to come before the first safe value is written. The 0xa5 written next is what the
       outputs show after slot 0 expires. */
    Claim(page, "0 at power-on", vlx_ReadModuleSafeValueDO(port, 0, 32, &value) && value == 0, 1);
    Claim(page, "a write", vlx_WriteModuleSafeValueDO(port, 0, 32, 0xa5), 1);
    Claim(page, "a null safeValue", vlx_ReadModuleSafeValueDO(port, 0, 32, NULL), 0);

    page = "vlx_SetModuleWDTConfig(3)";
    Claim(page, "refreshing a watchdog off", vlx_RefreshModuleWDT(port, 0), 0);
    Claim(page, "a timeout of 0", vlx_SetModuleWDTConfig(port, 0, 1, 0, 0), 0);
    Claim(page, "a negative timeout", vlx_SetModuleWDTConfig(port, 0, 1, -1, 0), 0);
    Claim(page, "a mode other than 0", vlx_SetModuleWDTConfig(port, 0, 1, 1, 1), 0);
    Claim(page, "an enable of 2", vlx_SetModuleWDTConfig(port, 0, 2, 1, 0), 0);
    /* The same kind of negative timeout was refused above with enable 1; with enable 0 it is
       accepted. */
    Claim(page, "turning off does not look at the timeout",
          vlx_SetModuleWDTConfig(port, 0, 0, -5, 0), 1);

    page = "vlx_InitModuleWDTInterrupt(3)";
    Claim(page, "a null callback", vlx_InitModuleWDTInterrupt(0, NULL), 0);
    Claim(page, "registering on a slot without a module", vlx_InitModuleWDTInterrupt(3, OnTimeout),
          0);
    Claim(page, "an enable of 2", vlx_SetModuleWDTInterruptStatus(0, 2), 0);
    Claim(page, "turning on a slot without a module", vlx_SetModuleWDTInterruptStatus(3, 1), 0);
    Claim(page, "unregistering a slot with none", vlx_UnregisterSlotInterrupt(0), 1);
    Claim(page, "unregistering a slot without a module", vlx_UnregisterSlotInterrupt(3), 1);
    Claim(page, "unregistering a slot outside 0 to 7", vlx_UnregisterSlotInterrupt(8), 0);

    /* An expiry before the callback is registered calls nothing. */
    vlx_WriteDO(port, 0, 32, 0xffffffff);
    /* The 1 s watchdog runs out at 1000 ms with no callback registered. The further 10 ms after
       registering give a late delivery the chance to show up in calls. */
    vlx_SetModuleWDTInterruptStatus(0, 1);
    vlx_SetModuleWDTConfig(port, 0, 1, 1, 0);
    vlxsim_AdvanceClock(1000);
    Claim(page, "registering after an expiry", vlx_InitModuleWDTInterrupt(0, OnTimeout), 1);
    vlxsim_AdvanceClock(10);
    Claim(page, "an interrupt raised before registering calls nothing", calls, 0);

    page = "vlx_SetModuleWDTConfig(3)";
    /* Counted from this arming: the refresh at 1999 ms moves the expiry to 3999 ms, so at 3998 ms
       calls is still 0, and the last 1 ms brings the one call. */
    Claim(page, "arming in seconds", vlx_SetModuleWDTConfig(port, 0, 1, 2, 0), 1);
    vlxsim_AdvanceClock(1999);
    Claim(page, "refreshing a running watchdog", vlx_RefreshModuleWDT(port, 0), 1);
    vlxsim_AdvanceClock(1999);
    Claim(page, "not run out a refresh's timeout later, less 1 ms", calls, 0);
    vlxsim_AdvanceClock(1);

    page = "vlx_InitModuleWDTInterrupt(3)";
    Claim(page, "one call for the interrupt", calls, 1);
    Claim(page, "on a thread of the library's", onOwnThread, 1);
    Claim(page, "named vlxsdk-irq", strcmp(threadName, "vlxsdk-irq"), 0);

    page = "vlx_GetModuleWDTStatus(3)";
    Claim(page, "an expiry with the interrupt on", vlx_GetModuleWDTStatus(0, 0),
          VLX_WDT_STATUS_ENABLED | VLX_WDT_STATUS_TIMEOUT | VLX_WDT_STATUS_INT_ENABLED |
              VLX_WDT_STATUS_SAFE_OUTPUTS);
    /* Pins the four flags' combined number as well as their names, and shows that the open port
       gives the same answer as handle 0 above. */
    Claim(page, "0xf", vlx_GetModuleWDTStatus(port, 0), 0xf);
    Claim(page, "a slot without a module", vlx_GetModuleWDTStatus(0, 3), 0);
    Claim(page, "a handle not open", vlx_GetModuleWDTStatus(second, 0), 0);

    page = "vlx_WriteDO(3)";
    Claim(page, "the safe value read after an expiry",
          vlx_ReadDO(port, 0, 32, &value) && value == 0xa5, 1);
    Claim(page, "writing an expired module", vlx_WriteDO(port, 0, 32, 1), 0);
    page = "vlx_SetModuleWDTConfig(3)";
    Claim(page, "refreshing an expired watchdog", vlx_RefreshModuleWDT(port, 0), 0);
    page = "vlx_WriteModuleSafeValueDO(3)";
    /* The new safe value is accepted, but the outputs keep the 0xa5 they took at the expiry. */
    Claim(page, "a safe value written when expired",
          vlx_WriteModuleSafeValueDO(port, 0, 32, 0x0f) && vlx_ReadDO(port, 0, 32, &value) &&
              value == 0xa5,
          1);

    page = "vlx_GetModuleWDTStatus(3)";
    vlx_SetModuleWDTConfig(port, 0, 0, 0, 0);
    /* Turning off takes 0xf to 0x6, so the 0x2 bit outlasts it; arming again below clears that bit
       and sets 0x1, giving 0x5. */
    Claim(page, "turned off after the expiry", vlx_GetModuleWDTStatus(0, 0), 0x6);
    page = "vlx_WriteDO(3)";
    Claim(page, "writing once turned off", vlx_WriteDO(port, 0, 32, 1), 1);
    page = "vlx_GetModuleWDTStatus(3)";
    vlx_SetModuleWDTConfig(port, 0, 1, 1, 0);
    Claim(page, "armed again", vlx_GetModuleWDTStatus(0, 0), 0x5);

    /* A callback may unregister its own slot, and it returns at once. */
    page = "vlx_InitModuleWDTInterrupt(3)";
    /* Slot 0 was just armed for 1 s and still has OnTimeout registered, which adds to the same
       counter. Left on, it would expire in the same advance and make calls 2. */
    vlx_SetModuleWDTConfig(port, 0, 0, 0, 0);
    vlx_SetModuleWDTInterruptStatus(1, 1);
    vlx_InitModuleWDTInterrupt(1, UnregistersItself);
    vlx_SetModuleWDTConfig(port, 1, 1, 1, 0);
    /* Clears the call counted for slot 0's expiry, so that the count below is slot 1's alone. */
    calls = 0;
    vlxsim_AdvanceClock(1000);
    Claim(page, "a callback unregistering its slot", unregisteredInside, 1);
    Claim(page, "called once", calls, 1);

    /* Slot 1's callback removed itself; slot 0's is still registered and is removed before the
       port closes. */
    vlx_UnregisterSlotInterrupt(0);
    uart_Close(port);
    printf("%d claims held\n", held);
    return failed == 0 ? 0 : 1;
}
