/*
 * Carries out the commands that read or change the simulated backplane, through the library's
 * exported calls. Apart from Status, they check their arguments first, then open the backplane
 * with BackplaneReady(), then act; Config leaves the text of its list to the library, after
 * opening. Status reads through vlxsim_ReadBackplaneFile instead, which makes no file. Results go
 * to standard output, and the exit status goes back to the caller in an Outcome.
 */
#include "vlxsim/cli/Commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"
#include "vlxsim/cli/Table.h"
#include "vlxsim/cli/TableOptions.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

bool ParseSlot(const std::string& text, int* slot) {
    // On a refused text *slot is left as it was.
    const std::optional<std::int64_t> value = ParseDecimal(text, 0, VLXSIM_SLOTS - 1);
    if (!value) {
        return false;
    }
    *slot = static_cast<int>(*value);
    return true;
}

bool SameName(const std::string& a, const std::string& b) {
    // The sizes must match first: strncasecmp over a.size() characters alone would take "Read" for
    // "ReadDO".
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// An operation by its name, with or without its "vlx_" or "uart_" prefix.
int ParseOp(const std::string& text) {
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        const std::string name = vlxsim_OpName(op);
        // Cuts after the first underscore: "vlx_WriteDO" gives "WriteDO". A name without one stays
        // whole, as npos + 1 wraps to 0.
        const std::string bare = name.substr(name.find('_') + 1);
        if (SameName(text, name) || SameName(text, bare)) {
            return op;
        }
    }
    return -1;
}

std::string CurrentModules() {
    std::string modules;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        // Zeroed, so a slot whose read stores nothing counts as empty.
        vlxsim_ModuleState module{};
        vlxsim_ReadModule(slot, &module);
        if (module.present) {
            if (!modules.empty()) {
                modules += ',';
            }
            modules.append(std::to_string(slot))
                .append(":")
                .append(std::to_string(module.channels));
        }
    }
    return modules;
}

}  // namespace

Outcome Error(int exitStatus, const std::string& what) {
    std::fprintf(stderr, "vlxsim: %s\n", Printable(what).c_str());  // one line, whatever it names
    return {exitStatus};
}

bool BackplaneReady() {
    return vlxsim_BackplaneUsable() != 0;
}

Outcome Status(const Arguments& args) {
    TableOptions options;
    std::string error;
    if (!ParseTableOptions(args, TableCommand::Status, &options, &error)) {
        return Error(2, error);
    }
    // Reading makes nothing: no file, no folder.
    const int found = vlxsim_ReadBackplaneFile(nullptr);
    if (found == 0) {
        return {1};  // the library has said why, in one line
    }
    if (options.json) {
        std::fputs(StatusJson().c_str(), stdout);
        return {0};
    }
    // The line above the table is for a reader; a table for a program stands alone.
    std::string text;
    if (options.layout.headings && !options.layout.raw) {
        text = BackplaneLine();
        if (found == 2) {
            // Goes in before the last character, the newline that BackplaneLine() is relied on to
            // end with.
            text.insert(text.size() - 1, " (none there yet: the modules as at power-on)");
        }
    }
    if (!options.columnsChosen) {
        options.layout.fitWidth = TerminalWidth();
    }
    // Raw fields are for programs: no colour codes in them.
    text += StatusTable({UseColour() && !options.layout.raw, options.wide}, options.layout);
    std::fputs(text.c_str(), stdout);
    return {0};
}

Outcome Config(const Arguments& args) {
    if (args.size() > 1) {
        return Error(2, "config takes one list of modules, such as 0:32,1:16,5");
    }
    if (!BackplaneReady()) {
        return {1};
    }
    // No argument prints the list; an empty argument ("") goes on to vlxsim_Configure and means no
    // modules.
    if (args.empty()) {
        std::printf("%s\n", CurrentModules().c_str());
        return {0};
    }
    return {vlxsim_Configure(args[0].c_str()) ? 0 : 2};  // the library says what is wrong
}

Outcome Fail(const Arguments& args) {
    int slot = 0;
    const bool anySlot = !args.empty() && args[0] == "all";
    // For "all" ParseSlot is skipped and slot stays 0, unused: "all" without an operation is
    // refused here, and vlxsim_FailNext below gets VLXSIM_ALL_SLOTS instead.
    if (args.empty() || args.size() > 3 || (!anySlot && !ParseSlot(args[0], &slot)) ||
        (anySlot && args.size() == 1)) {
        return Error(2,
                     "fail needs a slot from 0 to 7 (or all, with an operation), then "
                     "optionally an operation and a count");
    }
    if (args.size() == 1) {
        if (!BackplaneReady()) {
            return {1};
        }
        vlxsim_FailSlot(slot);
        return {0};
    }
    const int op = ParseOp(args[1]);
    if (op < 0) {
        return Error(2, "no operation is called \"" + args[1] + "\" (see vlxsim fail --help)");
    }
    // Opening and closing a connection names no slot, so `fail 3 uart_Open` is refused and `fail
    // all uart_Open` goes on.
    if ((op == VLXSIM_OP_UART_OPEN || op == VLXSIM_OP_UART_CLOSE) && !anySlot) {
        return Error(2, std::string(vlxsim_OpName(op)) + " concerns no slot: vlxsim fail all " +
                            vlxsim_OpName(op) + " [COUNT]");
    }
    std::optional<std::int64_t> count = 1;
    // The assignment inside the condition replaces the default of 1 when a third argument is
    // there; an unreadable one leaves count empty and ends here. The upper limit fits in int32_t,
    // so the cast below loses nothing.
    if (args.size() == 3 && !(count = ParseDecimal(args[2], 0, 1'000'000'000))) {
        return Error(2, "the count must be a whole number from 0 to 1000000000");
    }
    if (!BackplaneReady()) {
        return {1};
    }
    vlxsim_FailNext(anySlot ? VLXSIM_ALL_SLOTS : slot, op, static_cast<int32_t>(*count));
    return {0};
}

Outcome Heal(const Arguments& args) {
    int slot = VLXSIM_ALL_SLOTS;
    // For "all" the && stops before ParseSlot, so slot keeps VLXSIM_ALL_SLOTS.
    if (args.size() != 1 || (args[0] != "all" && !ParseSlot(args[0], &slot))) {
        return Error(2, "heal needs a slot from 0 to 7, or all");
    }
    if (!BackplaneReady()) {
        return {1};
    }
    vlxsim_Heal(slot);
    return {0};
}

Outcome Expire(const Arguments& args) {
    int slot = 0;
    if (args.size() != 1 || !ParseSlot(args[0], &slot)) {
        return Error(2, "expire needs a slot from 0 to 7");
    }
    if (!BackplaneReady()) {
        return {1};
    }
    // Good arguments but nothing to expire: status 1, not 2.
    if (!vlxsim_ExpireNow(slot)) {
        return Error(1, "slot " + args[0] + " has no running watchdog");
    }
    return {0};
}

Outcome Reset(const Arguments& args) {
    if (!args.empty()) {
        return Error(2, "reset takes no arguments");
    }
    if (!BackplaneReady()) {
        return {1};
    }
    vlxsim_Reset();
    return {0};
}

}  // namespace vlxsim::cli
