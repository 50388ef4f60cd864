// The library's Modbus backend against `vlxsim serve` on loopback: how soon after a deadline
// the timeout interrupt reaches its callback, and what each operation costs with its open and
// close, beside the same request made bare with libmodbus on a connection of its own (its
// round trip).
//
//   VLXSIM_BACKPLANE=FILE remote_bench PORT     (the file the server serves; one JSON object out)
//
// One run; bench/run.py starts the server and makes five.

#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vlxsim/vlxsim.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollMs = 20;
constexpr int kRounds = 3;
constexpr int kIterations = 2000;
constexpr int kWarmUp = 20;  // of each block, not counted

double Percentile(std::vector<double> samples, double fraction) {
    std::sort(samples.begin(), samples.end());
    const std::size_t at =
        std::min(samples.size() - 1, std::size_t(fraction * double(samples.size())));
    return samples[at];
}

double Microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

// The callback of each slot records when it was called.
Clock::time_point g_calledAt[VLXSIM_SLOTS];
std::atomic<int> g_called{0};

template <int slot>
int32_t RecordCall() {
    g_calledAt[slot] = Clock::now();
    ++g_called;
    return 0;
}

const VLX_WDT_CALLBACK kCallbacks[VLXSIM_SLOTS] = {RecordCall<0>, RecordCall<1>, RecordCall<2>,
                                                   RecordCall<3>, RecordCall<4>, RecordCall<5>,
                                                   RecordCall<6>, RecordCall<7>};

// The running watchdog's deadline, as the served backplane holds it, on the clock both read.
Clock::time_point Deadline(int slot) {
    vlxsim_ModuleState module{};
    vlxsim_ReadModule(slot, &module);
    return Clock::time_point(std::chrono::nanoseconds(module.deadlineNs));
}

// Deadline to callback, in milliseconds: eight slots armed for a second, 7 ms apart, in rounds.
bool DeadlineToCallback(std::vector<double>* latencies) {
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlx_InitModuleWDTInterrupt(slot, kCallbacks[slot]);
        vlx_SetModuleWDTInterruptStatus(slot, 1);
    }
    for (int round = 0; round < kRounds; ++round) {
        g_called = 0;
        Clock::time_point deadlines[VLXSIM_SLOTS];
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            const int32_t port = uart_Open("");
            vlx_SetModuleWDTConfig(port, slot, 1, 1, 0);
            uart_Close(port);
            deadlines[slot] = Deadline(slot);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
        const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(5);
        while (g_called < VLXSIM_SLOTS && Clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (g_called < VLXSIM_SLOTS) {
            return false;
        }
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            latencies->push_back(Microseconds(g_calledAt[slot] - deadlines[slot]) / 1000);
        }
    }
    const int32_t port = uart_Open("");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlx_SetModuleWDTConfig(port, slot, 0, 0, 0);  // the outputs free again
        vlx_SetModuleWDTInterruptStatus(slot, 0);
        vlx_UnregisterSlotInterrupt(static_cast<uint8_t>(slot));
    }
    uart_Close(port);
    return true;
}

uint32_t g_sink;
std::uint16_t g_registers[12];
int32_t Ignore() {
    return 0;
}

modbus_t* Unit(modbus_t* bare, int unit) {
    modbus_set_slave(bare, unit);
    return bare;
}

// Each operation with the open and close around it, as every handler makes it, and the
// request it makes (the vlxsim profile: slot N is unit N + 1), made bare.
const struct {
    const char* name;
    std::function<void(int32_t port)> call;
    std::function<void(modbus_t* bare)> request;  // none: it makes no request
} kCalls[] = {
    {"WriteDO", [](int32_t p) { vlx_WriteDO(p, 0, 32, 0xFF); },
     [](modbus_t* m) { modbus_write_registers(Unit(m, 1), 0, 2, g_registers); }},
    {"ReadDO", [](int32_t p) { vlx_ReadDO(p, 0, 32, &g_sink); },
     [](modbus_t* m) { modbus_read_registers(Unit(m, 1), 0, 12, g_registers); }},
    {"WriteSafeValue", [](int32_t p) { vlx_WriteModuleSafeValueDO(p, 0, 32, 0); },
     [](modbus_t* m) { modbus_write_registers(Unit(m, 1), 2, 2, g_registers); }},
    {"ReadSafeValue", [](int32_t p) { vlx_ReadModuleSafeValueDO(p, 0, 32, &g_sink); },
     [](modbus_t* m) { modbus_read_registers(Unit(m, 1), 2, 10, g_registers); }},
    {"SetWDTConfig", [](int32_t p) { vlx_SetModuleWDTConfig(p, 1, 1, 1000, 0); },
     [](modbus_t* m) {
         const std::uint16_t arm[] = {1000, 1};
         modbus_write_registers(Unit(m, 2), 4, 2, arm);
     }},
    {"RefreshWDT", [](int32_t p) { vlx_RefreshModuleWDT(p, 1); },
     [](modbus_t* m) { modbus_write_register(Unit(m, 2), 6, 1); }},
    {"GetWDTStatus", [](int32_t) { g_sink = vlx_GetModuleWDTStatus(0, 1); },
     [](modbus_t* m) { modbus_read_registers(Unit(m, 2), 7, 6, g_registers); }},
    {"SetWDTInterruptStatus", [](int32_t) { vlx_SetModuleWDTInterruptStatus(2, 1); },
     [](modbus_t* m) { modbus_write_register(Unit(m, 3), 10, 1); }},
    {"InitWDTInterrupt", [](int32_t) { vlx_InitModuleWDTInterrupt(3, Ignore); },
     [](modbus_t* m) { modbus_read_registers(Unit(m, 4), 7, 6, g_registers); }},
    {"UnregisterSlotInterrupt", [](int32_t) { vlx_UnregisterSlotInterrupt(4); }, nullptr},
};

// The medians of the operation with its open and close, and of its request made bare:
// blocks of each in turn, so that both see the same machine, and each block long enough to
// run as a steady stream (a client that waits between requests waits for wake-ups too).
std::pair<double, double> OperationAndRequest(const std::function<void(int32_t)>& call,
                                              const std::function<void(modbus_t*)>& request,
                                              modbus_t* bare) {
    constexpr int kBlocks = 10;
    std::vector<double> operations, requests;
    for (int block = 0; block < kBlocks; ++block) {
        for (int i = -kWarmUp; i < kIterations / kBlocks; ++i) {
            const Clock::time_point start = Clock::now();
            const int32_t handle = uart_Open("");
            call(handle);
            uart_Close(handle);
            if (i >= 0) {
                operations.push_back(Microseconds(Clock::now() - start));
            }
        }
        for (int i = -kWarmUp; request && i < kIterations / kBlocks; ++i) {
            const Clock::time_point start = Clock::now();
            request(bare);
            if (i >= 0) {
                requests.push_back(Microseconds(Clock::now() - start));
            }
        }
    }
    return {Percentile(operations, 0.5), request ? Percentile(requests, 0.5) : 0.0};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: VLXSIM_BACKPLANE=FILE remote_bench PORT\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string target =
        "modbus://127.0.0.1:" + std::to_string(port) + "?poll=" + std::to_string(kPollMs);
    if (!vlxsim_UseTarget(target.c_str())) {
        return 1;
    }
    std::vector<double> latencies;
    if (!DeadlineToCallback(&latencies)) {
        std::fprintf(stderr, "remote_bench: an interrupt did not come\n");
        return 1;
    }
    std::printf(
        "{\"poll_ms\": %d, \"rounds\": %d, \"samples\": %zu, \"p50_ms\": %.3f, "
        "\"p99_ms\": %.3f,\n",
        kPollMs, kRounds, latencies.size(), Percentile(latencies, 0.5),
        Percentile(latencies, 0.99));
    {
        const int32_t armed = uart_Open("");
        vlx_SetModuleWDTConfig(armed, 1, 1, 1000, 0);
        uart_Close(armed);
    }
    modbus_t* bare = modbus_new_tcp("127.0.0.1", port);
    if (bare == nullptr || modbus_connect(bare) != 0) {
        std::fprintf(stderr, "remote_bench: no bare connection to the server\n");
        return 1;
    }
    std::printf(" \"operations\": [");
    const char* separator = "";
    for (const auto& call : kCalls) {
        const auto [operation, request] = OperationAndRequest(call.call, call.request, bare);
        std::printf("%s\n  {\"name\": \"%s\", \"us\": %.1f, \"request_us\": %.1f}", separator,
                    call.name, operation, request);
        separator = ",";
    }
    vlx_UnregisterSlotInterrupt(3);
    modbus_close(bare);
    modbus_free(bare);
    std::printf("]}\n");
    return 0;
}
