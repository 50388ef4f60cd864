/*
 * Turns call records into one-line text and holds them in a bounded queue. Calls that pass the
 * check in Record reach Keep, which prints and stores independently, so a traced call need not be
 * stored. The switch is an atomic flag, while the queue is touched only under m_mutex. Format
 * needs no Journal and shares its name table with vlxsim_OpName.
 */
#include "vlxsim/Journal.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vlxsim {
namespace {

// Indexed by operation code, so the order must follow the VLXSIM_OP_ values; a missing entry would
// leave a null pointer at the end.
const char* const kOpNames[VLXSIM_OP_COUNT] = {
    "uart_Open",
    "uart_Close",
    "vlx_WriteDO",
    "vlx_ReadDO",
    "vlx_WriteModuleSafeValueDO",
    "vlx_ReadModuleSafeValueDO",
    "vlx_SetModuleWDTConfig",
    "vlx_RefreshModuleWDT",
    "vlx_GetModuleWDTStatus",
    "vlx_InitModuleWDTInterrupt",
    "vlx_SetModuleWDTInterruptStatus",
    "vlx_UnregisterSlotInterrupt",
};

// The arguments shown in hexadecimal: DO values, safe values and callbacks.
bool IsHexadecimal(int op, int argument) {
    return ((op == VLXSIM_OP_WRITE_DO || op == VLXSIM_OP_WRITE_SAFE_VALUE) && argument == 3) ||
           (op == VLXSIM_OP_INIT_WDT_INTERRUPT && argument == 1);
}

}  // namespace

Journal::Journal() {
    const char* trace = std::getenv("VLXSIM_TRACE");
    m_trace = trace != nullptr && *trace != 0 && std::string(trace) != "0";
}

// Switching off keeps the calls already stored; only Clear drops them all.
void Journal::Enable(bool enable) {
    m_enabled.store(enable, std::memory_order_relaxed);
}

void Journal::Keep(const vlxsim_Call& call) {
    if (m_trace) {
        // The time first, on the monotonic clock the backplane's events are on, to line the
        // trace up with a recording.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Nanoseconds are cut to microseconds: 5 s and 1234567 ns print as 5.001234.
        std::fprintf(stderr, "%lld.%06ld vlxsim: %s\n", static_cast<long long>(now.tv_sec),
                     now.tv_nsec / 1000, Format(call).c_str());
    }
    // Tested again because tracing alone also brings calls here.
    if (!m_enabled.load(std::memory_order_relaxed)) {
        return;
    }
    std::lock_guard lock(m_mutex);
    if (m_calls.size() == kMaxCalls) {
        m_calls.pop_front();
    }
    m_calls.push_back(call);
}

int Journal::Size() {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_calls.size());
}

// Index 0 is the oldest call kept, so once the queue is full each new call shifts every index down
// by one.
bool Journal::Get(int index, vlxsim_Call* call) {
    std::lock_guard lock(m_mutex);
    if (index < 0 || index >= static_cast<int>(m_calls.size()) || call == nullptr) {
        return false;
    }
    *call = m_calls[index];
    return true;
}

void Journal::Clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

std::string Journal::Format(const vlxsim_Call& call) {
    if (call.op < 0 || call.op >= VLXSIM_OP_COUNT) {
        return "?";
    }
    std::string text = kOpNames[call.op];
    text += '(';
    // Fits the longest piece, ") = " and a 20-character negative number, with its terminator.
    char number[32];
    // Clamped so that a bad count in the record cannot take the loop past VLXSIM_MAX_ARGS.
    const int argCount = call.argCount < 0                 ? 0
                         : call.argCount > VLXSIM_MAX_ARGS ? VLXSIM_MAX_ARGS
                                                           : call.argCount;
    for (int i = 0; i < argCount; ++i) {
        if (i > 0) {
            text += ", ";
        }
        if (call.op == VLXSIM_OP_UART_OPEN) {
            // The argument is a marker, not text: negative, zero or positive.
            text += call.args[0] < 0 ? "NULL" : call.args[0] == 0 ? "\"\"" : "\"...\"";
            continue;
        }
        if (IsHexadecimal(call.op, i)) {
            std::snprintf(number, sizeof number, "0x%" PRIx64, call.args[i]);
        } else {
            std::snprintf(number, sizeof number, "%" PRId64, call.args[i]);
        }
        text += number;
    }
    if (call.op == VLXSIM_OP_GET_WDT_STATUS) {
        std::snprintf(number, sizeof number, ") = 0x%" PRIx64, call.result);
    } else {
        std::snprintf(number, sizeof number, ") = %" PRId64, call.result);
    }
    text += number;
    if (call.wroteValue) {
        std::snprintf(number, sizeof number, " [0x%x]", call.value);
        text += number;
    }
    return text;
}

}  // namespace vlxsim

extern "C" const char* vlxsim_OpName(int32_t op) {
    // The text is a literal, so the caller must not free it.
    return op >= 0 && op < VLXSIM_OP_COUNT ? vlxsim::kOpNames[op] : "?";
}
