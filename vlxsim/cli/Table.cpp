#include "vlxsim/cli/Table.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "vlxsim/vlxsim.h"

namespace vlxsim_cli {
namespace {

const char* const kGreen = "\x1b[32m";
const char* const kDim = "\x1b[2m";
const char* const kRed = "\x1b[31m";
const char* const kReset = "\x1b[0m";

std::string Format(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

std::string Hex(std::uint32_t value) {
    return Format("0x%08x", value);
}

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
        const bool lit = (module.outputs >> channel) & 1u;
        if (style.colour) {
            lamps += lit ? kGreen : kDim;
        }
        lamps += lit ? '#' : '.';
        if (style.colour) {
            lamps += kReset;
        }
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

std::string StatusBits(std::uint32_t status) {
    const struct {
        std::uint32_t bit;
        const char* name;
    } bits[] = {{VLXSIM_STATUS_ENABLED, "ENABLED"},
                {VLXSIM_STATUS_TIMEOUT, "TIMEOUT"},
                {VLXSIM_STATUS_INT_ENABLED, "INT_ENABLED"},
                {VLXSIM_STATUS_SAFE_OUTPUTS, "SAFE_OUTPUTS"}};
    std::string text = Format("0x%x", status);
    char separator = ' ';
    for (const auto& bit : bits) {
        if (status & bit.bit) {
            text += separator;
            text += bit.name;
            separator = ',';
        }
    }
    return text;
}

}  // namespace

std::string StatusTable(const Style& style) {
    std::string table =
        Format("%-4s %-6s %-3s %-10s %-35s %-10s %-20s %-7s %-8s %s\n", "SLOT", "MODULE", "CH",
               "OUTPUTS", "LAMPS (channel 0 first)", "SAFE", "WATCHDOG", "MARGIN", "INT", "STATUS");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_ModuleState module{};
        vlxsim_ReadModule(slot, &module);
        if (module.damaged || !module.present) {
            table += Format("%-4d %s\n", slot, module.damaged ? "DAMAGED (vlxsim reset)" : "empty");
            continue;
        }
        std::string watchdog = Format("%-20s", Watchdog(module).c_str());
        if (style.colour && module.wdtState == VLXSIM_WDT_EXPIRED) {
            watchdog = kRed + watchdog + kReset;
        }
        table += Format("%-4d %-6s %-3d %-10s ", slot, module.failing ? "FAIL" : "DO",
                        module.channels, Hex(module.outputs).c_str()) +
                 Lamps(module, style) + Format(" %-10s ", Hex(module.safeValue).c_str()) +
                 watchdog +
                 Format(" %-7s %-8s %s\n",
                        module.leastMarginMs < 0 ? "-" : Seconds(module.leastMarginMs).c_str(),
                        module.interruptEnabled ? "on" : "off", StatusBits(module.status).c_str());
    }
    return table;
}

std::string StatusJson() {
    std::string json = "[";
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_ModuleState module{};
        vlxsim_ReadModule(slot, &module);
        json += slot == 0 ? "\n" : ",\n";
        if (module.damaged || !module.present) {
            json += Format("  {\"slot\": %d, \"present\": false, \"damaged\": %s}", slot,
                           module.damaged ? "true" : "false");
            continue;
        }
        json += Format(
            "  {\"slot\": %d, \"present\": true, \"channels\": %d, \"outputs\": %u, \"safeValue\": "
            "%u, "
            "\"watchdog\": \"%s\", \"timeoutSeconds\": %d, \"timeLeftMs\": %" PRId64
            ", \"leastMarginMs\": %s, \"status\": %u, \"interruptEnabled\": %s, \"failing\": %s, "
            "\"interrupts\": %" PRIu64 "}",
            slot, module.channels, module.outputs, module.safeValue, StateName(module.wdtState),
            module.timeoutSeconds, module.timeLeftMs,
            module.leastMarginMs < 0 ? "null" : std::to_string(module.leastMarginMs).c_str(),
            module.status, module.interruptEnabled ? "true" : "false",
            module.failing ? "true" : "false", module.interrupts);
    }
    return json + "\n]\n";
}

}  // namespace vlxsim_cli
