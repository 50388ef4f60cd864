/*
 * Renders the state of the slots as a table for people or as JSON for programs. StatusTable and
 * StatusJson both read the slots one by one through vlxsim_ReadModule and append the delays at the
 * end. The table sends a slot through EmptyRow first and, if that gives nothing, through WideRow
 * or NarrowRow as the style asks. Both forms take their status bit names from kStatusBits, and
 * Format does the printf work.
 */
#include "vlxsim/cli/Table.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/DelayRows.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

const char* const kGreen = "\x1b[32m";
const char* const kDim = "\x1b[2m";
const char* const kRed = "\x1b[31m";
const char* const kReset = "\x1b[0m";

// Runs snprintf twice: once without a buffer to learn the length, then into a string of that size.
// The + 1 is for the terminating null, which lands on the string's own. Values go through C
// varargs, so a std::string has to be passed as c_str().
std::string Format(const char* format, auto... values) {
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, format, values...)), '\0');
    std::snprintf(text.data(), text.size() + 1, format, values...);
    return text;
}

std::string Hex(std::uint32_t value) {
    return Format("0x%08x", value);
}

// Cuts to tenths and does not round: 1999 ms gives 1 and 999 / 100 = 9, so "1.9 s". The sign is
// not handled apart, which is why Margin sorts out negative values first.
std::string Seconds(std::int64_t milliseconds) {
    return Format("%" PRId64 ".%01" PRId64 " s", milliseconds / 1000, (milliseconds % 1000) / 100);
}

// One lamp a channel, channel 0 first: '#' lit, '.' dark, so that it reads without colour.
std::string Lamps(const vlxsim_ModuleState& module, const Style& style) {
    std::string lamps;
    for (int channel = 0; channel < 32; ++channel) {
        if (channel >= module.channels) {
            lamps += ' ';
            continue;
        }
        // Bit N of outputs is channel N, so outputs 0x5 on an eight-channel module reads
        // "#.#.....".
        const bool lit = (module.outputs >> channel) & 1u;
        if (style.colour) {
            lamps += lit ? kGreen : kDim;
        }
        lamps += lit ? '#' : '.';
        if (style.colour) {
            lamps += kReset;
        }
        // A gap after each eight channels but not after the last one: 16 channels get a single
        // gap, behind channel 7.
        if (channel % 8 == 7 && channel + 1 < module.channels) {
            lamps += ' ';
        }
    }
    return lamps;
}

std::string Watchdog(const vlxsim_ModuleState& module) {
    switch (module.wdtState) {
        case VLXSIM_WDT_RUNNING:
            return "running, " + Seconds(module.timeLeftMs) + " left";
        case VLXSIM_WDT_EXPIRED:
            return "EXPIRED";
        default:
            return "off";
    }
}

// One row gives a bit its name in the wide table, the narrow table and the JSON, so a new bit is
// added in kStatusBits alone. The order there is the order of printing.
struct StatusBit {
    std::uint32_t bit;
    const char* name;       // as in vlxsim.h
    const char* shortName;  // for the narrow table
    const char* jsonName;
};

const StatusBit kStatusBits[] = {
    {VLXSIM_STATUS_ENABLED, "ENABLED", "EN", "enabled"},
    {VLXSIM_STATUS_TIMEOUT, "TIMEOUT", "TO", "timeout"},
    {VLXSIM_STATUS_INT_ENABLED, "INT_ENABLED", "INT", "interruptEnabled"},
    {VLXSIM_STATUS_SAFE_OUTPUTS, "SAFE_OUTPUTS", "SAFE", "safeOutputs"},
};

std::string StatusBits(std::uint32_t status, bool fullNames) {
    std::string text = Format("0x%x", status);
    // A space sets the first name off from the hex word and commas part the rest, as in
    // "ENABLED,TIMEOUT". A set bit without a row in kStatusBits still shows in the hex word.
    char separator = ' ';
    for (const StatusBit& bit : kStatusBits) {
        if (status & bit.bit) {
            text += separator;
            text += fullNames ? bit.name : bit.shortName;
            separator = ',';
        }
    }
    return text;
}

const char* StateName(std::int32_t state) {
    switch (state) {
        case VLXSIM_WDT_RUNNING:
            return "running";
        case VLXSIM_WDT_EXPIRED:
            return "expired";
        default:
            return "off";
    }
}

std::string JsonString(const std::string& text) {
    std::string json = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20) {
            json += Format("\\u%04x", c);
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

// A negative leastMarginMs means there is no margin to show; StatusJson writes null for the same
// case.
std::string Margin(const vlxsim_ModuleState& module) {
    return module.leastMarginMs < 0 ? "-" : Seconds(module.leastMarginMs);
}

// A row for a slot without a usable module, or "".
std::string EmptyRow(int slot, const vlxsim_ModuleState& module) {
    // Tested before `present`, so a damaged slot is reported as such whatever `present` says.
    if (module.damaged) {
        return Format("%-4d DAMAGED (vlxsim reset)\n", slot);
    }
    return module.present ? "" : Format("%-4d empty\n", slot);
}

std::string WideRow(int slot, const vlxsim_ModuleState& module, const Style& style) {
    // Padded before it is coloured: printf would count the nine bytes of the two colour codes as
    // columns and pad too little. The width is a minimum, so "running, 59.9 s left" just fills the
    // 20 and a longer text pushes the rest of the row along instead of being cut.
    std::string watchdog = Format("%-20s", Watchdog(module).c_str());
    if (style.colour && module.wdtState == VLXSIM_WDT_EXPIRED) {
        watchdog = kRed + watchdog + kReset;
    }
    return Format("%-4d %-6s %-3d %-10s ", slot, module.failing ? "FAIL" : "DO", module.channels,
                  Hex(module.outputs).c_str()) +
           Lamps(module, style) + Format(" %-10s ", Hex(module.safeValue).c_str()) + watchdog +
           Format(" %-7s %-8s %s\n", Margin(module).c_str(), module.interruptEnabled ? "on" : "off",
                  StatusBits(module.status, true).c_str());
}

// Leaves out the lamps and the interrupt column, and gives the time left a column of its own,
// filled only while the watchdog runs. Columns changed here or in WideRow have to be changed in
// the matching header in StatusTable too.
std::string NarrowRow(int slot, const vlxsim_ModuleState& module, const Style& style) {
    const bool expired = module.wdtState == VLXSIM_WDT_EXPIRED;
    std::string watchdog = Format("%-7s", expired ? "EXPIRED" : StateName(module.wdtState));
    if (style.colour && expired) {
        watchdog = kRed + watchdog + kReset;
    }
    const std::string left =
        module.wdtState == VLXSIM_WDT_RUNNING ? Seconds(module.timeLeftMs) : "-";
    return Format("%-4d %-6s %-2d %-10s %-10s ", slot, module.failing ? "FAIL" : "DO",
                  module.channels, Hex(module.outputs).c_str(), Hex(module.safeValue).c_str()) +
           watchdog +
           Format(" %-7s %-7s %s\n", left.c_str(), Margin(module).c_str(),
                  StatusBits(module.status, false).c_str());
}

}  // namespace

std::string BackplaneLine() {
    const std::string path = vlxsim_BackplanePath();
    if (path.empty()) {
        return "backplane: this process's own\n";
    }
    return "backplane: " + Printable(path) + "\n";
}

std::string StatusTable(const Style& style) {
    std::string table =
        style.wide ? Format("%-4s %-6s %-3s %-10s %-35s %-10s %-20s %-7s %-8s %s\n", "SLOT",
                            "MODULE", "CH", "OUTPUTS", "LAMPS (channel 0 first)", "SAFE",
                            "WATCHDOG", "MARGIN", "INT", "STATUS")
                   : Format("%-4s %-6s %-2s %-10s %-10s %-7s %-7s %-7s %s\n", "SLOT", "MODULE",
                            "CH", "OUTPUTS", "SAFE", "WATCHDOG", "LEFT", "MARGIN", "STATUS");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        // Starts zeroed for each slot, so nothing carries over from the one before, and a module
        // left untouched by the read would show as empty.
        vlxsim_ModuleState module{};
        vlxsim_ReadModule(slot, &module);
        const std::string empty = EmptyRow(slot, module);
        table += !empty.empty() ? empty
                 : style.wide   ? WideRow(slot, module, style)
                                : NarrowRow(slot, module, style);
    }
    return table + DelayLines();
}

std::string StatusJson() {
    std::string json = Format("{\n  \"version\": %d,\n  \"backplane\": ", kJsonVersion) +
                       JsonString(vlxsim_BackplanePath()) + ",\n  \"slots\": [";
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_ModuleState module{};
        vlxsim_ReadModule(slot, &module);
        // The comma goes before each slot but the first, so the early `continue` below cannot
        // leave a stray one.
        json += slot == 0 ? "\n" : ",\n";
        // A damaged slot is written as not present, with only these three keys, so a reader has to
        // check "present" before it looks for the others.
        if (module.damaged || !module.present) {
            json += Format("    {\"slot\": %d, \"present\": false, \"damaged\": %s}", slot,
                           module.damaged ? "true" : "false");
            continue;
        }
        std::string bits;
        for (const StatusBit& bit : kStatusBits) {
            // Each piece starts with its own comma because it follows the "word" number inside the
            // "status" object.
            bits +=
                Format(", \"%s\": %s", bit.jsonName, module.status & bit.bit ? "true" : "false");
        }
        // Numbers stay exact here, unlike in the table: times in milliseconds, and outputs in
        // decimal since JSON has no hex, so 0xff is 255. The arguments must keep the order and
        // types of the format. The temporary string behind leastMarginMs lives until the whole
        // statement ends, so its c_str() holds during the call.
        json += Format(
            "    {\"slot\": %d, \"present\": true, \"damaged\": false, \"channels\": %d, "
            "\"outputs\": %u, \"safeValue\": %u, \"watchdog\": \"%s\", \"timeoutSeconds\": %d, "
            "\"timeLeftMs\": %" PRId64
            ", \"leastMarginMs\": %s, \"interruptEnabled\": %s, "
            "\"failing\": %s, \"expiries\": %" PRIu64 ", \"interrupts\": %" PRIu64
            ", \"refreshes\": %" PRIu64 ", \"status\": {\"word\": %u%s}}",
            slot, module.channels, module.outputs, module.safeValue, StateName(module.wdtState),
            module.timeoutSeconds, module.timeLeftMs,
            module.leastMarginMs < 0 ? "null" : std::to_string(module.leastMarginMs).c_str(),
            module.interruptEnabled ? "true" : "false", module.failing ? "true" : "false",
            module.expiries, module.interrupts, module.refreshes, module.status, bits.c_str());
    }
    return json + "\n  ],\n  \"delays\": " + DelaysJson() + "\n}\n";
}

}  // namespace vlxsim::cli
