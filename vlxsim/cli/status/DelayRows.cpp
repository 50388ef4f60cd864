/*
 * Lists the slow-bus delays in two forms, text lines for a reader and a JSON array for a program.
 * Both go through EachDelay, which asks the library about each pair of slot and operation, so the
 * two forms hold the same delays in the same order.
 */
#include "vlxsim/cli/status/DelayRows.h"

#include <functional>

#include "vlxsim/cli/JsonText.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

// Calls `seen` for each delay set: any slot's first, then each slot's.
void EachDelay(const std::function<void(int slot, int op, int ms, int callsLeft)>& seen) {
    // Counting starts at VLXSIM_ALL_SLOTS, so this relies on that constant coming just before slot
    // 0.
    for (int slot = VLXSIM_ALL_SLOTS; slot < VLXSIM_SLOTS; ++slot) {
        for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
            int32_t ms = 0;
            int32_t callsLeft = 0;
            // A delay of 0 ms counts as none and is passed over.
            if (vlxsim_ReadDelay(slot, op, &ms, &callsLeft) && ms > 0) {
                seen(slot, op, ms, callsLeft);
            }
        }
    }
}

}  // namespace

std::string DelayLines() {
    std::string lines;
    // A limited delay reads "1 call left" or "3 calls left"; an unlimited one "every call", with
    // no "left".
    EachDelay([&](int slot, int op, int ms, int callsLeft) {
        lines +=
            "delay: " +
            (slot == VLXSIM_ALL_SLOTS ? std::string("any slot") : "slot " + std::to_string(slot)) +
            " " + vlxsim_OpName(op) + " +" + std::to_string(ms) + " ms, " +
            (callsLeft == VLXSIM_EVERY_CALL
                 ? std::string("every call")
                 : std::to_string(callsLeft) + (callsLeft == 1 ? " call" : " calls") + " left") +
            "\n";
    });
    return lines;
}

std::string DelaysJson() {
    std::string json = "[";
    EachDelay([&](int slot, int op, int ms, int callsLeft) {
        // The text starts as "[", so a length over 1 means that an entry is there already and a
        // comma is due. With no delays the result is "[]".
        json += std::string(json.size() > 1 ? ", " : "") +
                JsonObject(JsonObject::Style::kSpaced)
                    .Raw("slot", slot == VLXSIM_ALL_SLOTS ? "null" : std::to_string(slot))
                    .Text("op", vlxsim_OpName(op))
                    .Whole("ms", ms)
                    .Raw("callsLeft",
                         callsLeft == VLXSIM_EVERY_CALL ? "null" : std::to_string(callsLeft))
                    .Close();
    });
    return json + "]";
}

}  // namespace vlxsim::cli
