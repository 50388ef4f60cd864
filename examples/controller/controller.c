/* A small controller program: it drives the outputs of one module, arms the module's watchdog,
 * refreshes it from its main loop, and says so when the watchdog's interrupt comes. It uses only
 * the controller's I/O library (vlxsdk.h), as a program on the real backplane would.
 *
 * Options let a test make it misbehave: --hang-after MS stops the refreshing (as a hung task
 * would) while the program goes on, as does SIGUSR1; --slow MS makes each turn of the loop that
 * much longer; --no-interrupt registers no callback, so that the watchdog's interrupt goes
 * unheeded. SIGTERM ends it cleanly: the watchdog is turned off first. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vlxsdk/vlxsdk.h>

/* The status word's bit for a watchdog that ran out since it was armed. */
enum { kStatusTimedOut = 0x2 };

static atomic_int interrupts;
static volatile sig_atomic_t hung;
static volatile sig_atomic_t stopping;

static int32_t OnWatchdogTimeout(void) {
    atomic_fetch_add(&interrupts, 1);
    return 0;
}

static void OnHang(int signal) {
    (void)signal;
    hung = 1;
}

static void OnStop(int signal) {
    (void)signal;
    stopping = 1;
}

static void SleepMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && !stopping) {
    }
}

static long NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int Usage(void) {
    fputs(
        "usage: controller [--slot N] [--channels N] [--timeout SECONDS] [--period MS]\n"
        "                  [--outputs VALUE] [--safe VALUE] [--hang-after MS] [--slow MS]\n"
        "                  [--no-interrupt]\n",
        stderr);
    return 2;
}

/* A whole number from 0 to the limit, decimal or 0x hexadecimal. */
static int ReadNumber(const char* text, unsigned long limit, unsigned long* value) {
    char* end = NULL;
    if (text == NULL || *text < '0' || *text > '9') {
        return 0;
    }
    *value = strtoul(text, &end, 0);
    return *end == 0 && *value <= limit;
}

int main(int argc, char** argv) {
    unsigned long slot = 0, channels = 32, timeout = 1, period = 200, hangAfter = 0, slow = 0;
    unsigned long outputs = 0xff, safeValue = 0;
    int heeded = 1;
    for (int i = 1; i < argc; i += 2) {
        const char* option = argv[i];
        if (strcmp(option, "--no-interrupt") == 0) {
            heeded = 0;
            --i; /* takes no value */
            continue;
        }
        const char* text = i + 1 < argc ? argv[i + 1] : NULL;
        int read = 0;
        if (strcmp(option, "--slot") == 0) {
            read = ReadNumber(text, 7, &slot);
        } else if (strcmp(option, "--channels") == 0) {
            read = ReadNumber(text, 32, &channels);
        } else if (strcmp(option, "--timeout") == 0) {
            read = ReadNumber(text, 3600, &timeout) && timeout > 0;
        } else if (strcmp(option, "--period") == 0) {
            read = ReadNumber(text, 60000, &period) && period > 0;
        } else if (strcmp(option, "--outputs") == 0) {
            read = ReadNumber(text, 0xffffffffUL, &outputs);
        } else if (strcmp(option, "--safe") == 0) {
            read = ReadNumber(text, 0xffffffffUL, &safeValue);
        } else if (strcmp(option, "--hang-after") == 0) {
            read = ReadNumber(text, 86400000UL, &hangAfter) && hangAfter > 0;
        } else if (strcmp(option, "--slow") == 0) {
            read = ReadNumber(text, 60000, &slow);
        }
        if (!read) {
            return Usage();
        }
    }
    setvbuf(stdout, NULL, _IOLBF, 0); /* each line as it happens, into a pipe too */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnHang;
    sigaction(SIGUSR1, &action, NULL);
    action.sa_handler = OnStop;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    const int32_t port = uart_Open("");
    const int32_t s = (int32_t)slot, n = (int32_t)channels;
    if (port == 0 || !vlx_WriteModuleSafeValueDO(port, s, n, (uint32_t)safeValue) ||
        !vlx_WriteDO(port, s, n, (uint32_t)outputs) ||
        (heeded && (!vlx_InitModuleWDTInterrupt(s, OnWatchdogTimeout) ||
                    !vlx_SetModuleWDTInterruptStatus(s, 1))) ||
        !vlx_SetModuleWDTConfig(port, s, 1, (int32_t)timeout, 0)) {
        printf("controller: slot %d cannot be set up\n", s);
        return 1;
    }
    printf("controller: armed slot %d for %lu s, refreshing every %lu ms\n", s, timeout, period);
    const long started = NowMs();
    int interruptsSeen = 0;
    int ranOut = 0;
    int status = 0;
    while (!stopping) {
        if (!hung && hangAfter > 0 && NowMs() - started >= (long)hangAfter) {
            hung = 1;
        }
        if (hung == 1) {
            hung = 2;
            printf("controller: hung, refreshing no more\n");
        }
        while (atomic_load(&interrupts) > interruptsSeen) {
            ++interruptsSeen;
            printf("controller: watchdog interrupt on slot %d, outputs safe\n", s);
        }
        if (!hung && !ranOut && !vlx_RefreshModuleWDT(port, s)) {
            /* A watchdog that ran out holds the outputs safe until armed again: the program
             * waits for its operator. A module that answers nothing has failed: it stops. */
            const uint32_t word = vlx_GetModuleWDTStatus(port, s);
            if (word & kStatusTimedOut) {
                printf("controller: the watchdog of slot %d ran out; outputs held safe\n", s);
                ranOut = 1;
            } else {
                printf("controller: refresh failed on slot %d, status 0x%x; stopping\n", s,
                       (unsigned)word);
                status = 3;
                break;
            }
        }
        SleepMs((long)(period + slow));
    }
    if (stopping) {
        vlx_SetModuleWDTConfig(port, s, 0, 0, 0);
        printf("controller: stopped\n");
    }
    vlx_UnregisterSlotInterrupt((uint8_t)s);
    uart_Close(port);
    return status;
}
