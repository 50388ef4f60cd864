/*
 * Builds the register map that the server answers by, once, from the library's built-in profile,
 * and writes the help text that describes it. ReadServedMap fills the address of each register and
 * the reverse table, and puts its reason in `unusable` when the profile does not fit. Served()
 * keeps that one result for the whole process, and AddressOf reads through it. ServeTheMap looks
 * at `unusable` before it hands over to Serve. ServedMapHelp sorts the rows by their addresses in
 * the same map, so the help follows the profile.
 */
#include "vlxsim/cli/serve/ServedMap.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "vlxsim/cli/serve/Serve.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

constexpr std::size_t kHelpWidth = 79;
constexpr std::size_t kHelpIndent = 12;  // where a register's words start and go on

ServedMap ReadServedMap() {
    ServedMap map;
    vlxsim_ProfileMap profile{};
    if (!vlxsim_BuiltInProfile("vlxsim", &profile)) {
        map.unusable = "the library has no built-in vlxsim profile";
        return map;
    }
    map.firstUnit = profile.firstUnit;
    // The values go in by position, so their order has to be that of HoldingRegister:
    // profile.enable lands on kWatchdog, profile.channelsRegister on kChannels. A 32-bit value
    // takes two addresses in a row, the low half first.
    map.address = {profile.outputs,       profile.outputs + 1, profile.safeValue,
                   profile.safeValue + 1, profile.timeout,     profile.enable,
                   profile.refresh,       profile.status,      profile.timeLeft,
                   profile.refreshMargin, profile.interrupt,   profile.channelsRegister,
                   profile.expiries,      profile.refreshes};
    // There are as many addresses as registers, so when each register is in range and none shares
    // an address, every entry of `at` is filled and the reverse table has no gaps.
    std::array<bool, kHoldingRegisters> taken{};
    for (int held = 0; held < kHoldingRegisters; ++held) {
        const int address = map.address[static_cast<std::size_t>(held)];
        // The range is tested first, since `taken` may only be indexed with an address from 0 to
        // kHoldingRegisters - 1.
        if (address < 0 || address >= kHoldingRegisters || taken[address]) {
            map.unusable = "the vlxsim profile does not give each register an address of its own";
            return map;
        }
        taken[address] = true;
        map.at[static_cast<std::size_t>(address)] = static_cast<HoldingRegister>(held);
    }
    if (profile.slotCount != VLXSIM_SLOTS || profile.channels != 0 ||
        profile.timeoutUnitsPerSecond != 1) {
        map.unusable =
            "the vlxsim profile is not of eight slots, channels in a register and "
            "a timeout in seconds";
    }
    return map;
}

// The words, wrapped after the address column.
std::string Wrapped(const std::string& column, const std::string& words) {
    // The column may be 8 characters at most: the padding is an unsigned subtraction and would
    // wrap round past that. "10, 11" is 6 long, which leaves two blanks before the words.
    std::string text = "    " + column + std::string(kHelpIndent - 4 - column.size(), ' ');
    std::size_t lineStart = 0;
    std::istringstream in(words);
    bool first = true;
    for (std::string word; in >> word; first = false) {
        // The 1 is the blank before the word. A line of exactly kHelpWidth characters is kept, one
        // more wraps. The first word is never wrapped, however long.
        if (!first && text.size() - lineStart + 1 + word.size() > kHelpWidth) {
            // Taken before the newline is added: the new line starts one past it, and its indent
            // counts towards its length.
            lineStart = text.size() + 1;
            text += "\n" + std::string(kHelpIndent, ' ');
        } else if (!first) {
            text += ' ';
        }
        text += word;
    }
    return text + "\n";
}

// One entry of the help for registers described together. There must be at least one, as
// ServedMapHelp sorts by the first.
struct HelpRow {
    std::vector<HoldingRegister> registers;
    std::string words;
};

// The order here does not matter, as ServedMapHelp sorts the rows. AddressOf goes through
// Served(), so this must not be called from ReadServedMap, while that static is still being made.
std::vector<HelpRow> HelpRows() {
    return {
        {{kOutputsLow, kOutputsHigh},
         "outputs, low and high 16 bits; one FC 16 write of both is one DO write"},
        {{kSafeValueLow, kSafeValueHigh}, "safe value, low and high 16 bits"},
        {{kArmingTimeout},
         "watchdog timeout in seconds for the next arming, kept by this server for each slot; "
         "until a client writes it, the module's last arming timeout"},
        {{kWatchdog},
         "watchdog: 1 on (running or expired), 0 off; write 1 to arm with register " +
             std::to_string(AddressOf(kArmingTimeout)) + " (03 if it is 0), 0 to turn it off"},
        {{kRefresh}, "refresh: any write refreshes (04 when off or expired); reads 0"},
        {{kStatusWord}, "status word, the bits of vlx_GetModuleWDTStatus"},
        {{kTimeLeft}, "time left in ms; 65535 when more, 0 when off or expired"},
        {{kRefreshMargin},
         "refresh margin in ms (least time left seen at a refresh); 65535 when none yet or more"},
        {{kInterrupt}, "timeout interrupt: 1 on, 0 off"},
        {{kChannels}, "channel count"},
        {{kExpiries, kRefreshes}, "expiries and refreshes, low 16 bits"},
    };
}

}  // namespace

const ServedMap& Served() {
    // Made at the first call and kept; C++ lets one thread make it while others wait.
    static const ServedMap map = ReadServedMap();
    return map;
}

Outcome ServeTheMap(const Given& given) {
    if (!Served().unusable.empty()) {
        return Error(1, "serve: " + Served().unusable);
    }
    return Serve(given);
}

std::string ServedMapHelp() {
    const ServedMap& map = Served();
    std::vector<HelpRow> rows = HelpRows();
    std::sort(rows.begin(), rows.end(), [](const HelpRow& a, const HelpRow& b) {
        return AddressOf(a.registers[0]) < AddressOf(b.registers[0]);
    });
    std::string text =
        "The map (addresses 0-based, as on the wire). Unit " + std::to_string(map.firstUnit) +
        " to " + std::to_string(map.firstUnit + VLXSIM_SLOTS - 1) + " is slot 0 to " +
        std::to_string(VLXSIM_SLOTS - 1) +
        "; any\n"
        "other unit, or a slot without a module, answers exception 0B; a slot made to\n"
        "fail every call, 04.\n"
        "  coils 0 to channels-1 (FC 1, 5, 15)  the outputs; at or past the channel\n"
        "                          count: 02; a write while the watchdog has expired: 04\n"
        "  discrete inputs 0 to 3 (FC 2)  enabled, timeout (latched), interrupt\n"
        "                          enabled, safe outputs\n"
        "  holding registers (FC 3, 6, 16):\n";
    for (const HelpRow& row : rows) {
        std::string column;
        // A row is marked read only when every register in it is, so one writable register is
        // enough to leave the mark off.
        bool readOnly = true;
        for (const HoldingRegister held : row.registers) {
            column += (column.empty() ? "" : ", ") + std::to_string(AddressOf(held));
            readOnly = readOnly && IsReadOnlyRegister(held);
        }
        text += Wrapped(column, row.words + (readOnly ? " (read only)" : ""));
    }
    return text +
           "A write to a read-only register answers 02, a value out of range 03, any other\n"
           "function 01. A function code of 0x80 or more, an exception reply's, has no\n"
           "exception reply of its own: the connection is closed. Bits above the channel\n"
           "count are dropped, as the library drops them.\n";
}

}  // namespace vlxsim::cli
