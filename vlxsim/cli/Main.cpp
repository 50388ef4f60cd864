// vlxsim: watches and steers the simulated backplane that the I/O library shares.

#include <cstdio>
#include <cstring>
#include <string>

#include "vlxsim/cli/Commands.h"
#include "vlxsim/vlxsim.h"

namespace {

using vlxsim_cli::Arguments;
using vlxsim_cli::Outcome;

struct Command {
    const char* name;
    Outcome (*run)(const Arguments&);
    const char* help;
};

const Command kCommands[] = {
    {"status", vlxsim_cli::Status,
     "usage: vlxsim status [--json]\n"
     "One row per slot: the module or empty, its channels, its outputs in hexadecimal and as\n"
     "lamps ('#' lit, '.' dark, channel 0 first), the safe value, the watchdog (off, running with\n"
     "the time left, or EXPIRED), the refresh margin (the least time left seen at a refresh since\n"
     "arming), the timeout interrupt, and the status word with its bits by name. A module that\n"
     "fails every call shows FAIL. --json prints the same for scripts. Reading changes nothing.\n"},
    {"watch", vlxsim_cli::Watch,
     "usage: vlxsim watch\n"
     "The status table, redrawn in place five times a second until Ctrl+C.\n"},
    {"config", vlxsim_cli::Config,
     "usage: vlxsim config [MODULES]\n"
     "Without MODULES, prints which slots hold modules. MODULES: SLOT or SLOT:CHANNELS, comma\n"
     "separated (\"0:32,1:16,5\"; a slot alone has 32 channels), \"\" for none, or default (all\n"
     "eight of 32). Modules whose slot or channel count changes start at power-on.\n"},
    {"fail", vlxsim_cli::Fail,
     "usage: vlxsim fail SLOT|all [OP [COUNT]]\n"
     "Without OP, every call on the slot fails until healed. With OP, the next COUNT calls (1 by\n"
     "default) of that operation on the slot (all: on any slot) fail. OP: WriteDO, ReadDO,\n"
     "WriteModuleSafeValueDO, ReadModuleSafeValueDO, SetModuleWDTConfig, RefreshModuleWDT,\n"
     "GetModuleWDTStatus, InitModuleWDTInterrupt, SetModuleWDTInterruptStatus,\n"
     "UnregisterSlotInterrupt (the vlx_ prefix may be given), or uart_Open and uart_Close, which\n"
     "concern no slot and take all.\n"},
    {"heal", vlxsim_cli::Heal,
     "usage: vlxsim heal SLOT|all\n"
     "Ends the faults of the slot, or of every slot and of the connections.\n"},
    {"expire", vlxsim_cli::Expire,
     "usage: vlxsim expire SLOT\n"
     "The slot's running watchdog runs out now: its outputs take the safe value and, with its\n"
     "interrupt on, the process that registered the interrupt's callback is called.\n"},
    {"reset", vlxsim_cli::Reset,
     "usage: vlxsim reset\n"
     "Every module back to power-on (outputs and safe value 0, watchdog and interrupt off),\n"
     "every fault healed; which slots hold modules stays.\n"},
};

const char kUsage[] =
    "usage: vlxsim COMMAND [ARGUMENTS]   (vlxsim COMMAND --help for one command)\n"
    "Watches and steers the simulated I/O backplane shared by every program that loads the\n"
    "simulated library: the file VLXSIM_BACKPLANE names, or the default one.\n"
    "\n"
    "  status [--json]         the modules, their outputs, safe values and watchdogs\n"
    "  watch                   the same, redrawn in place until Ctrl+C\n"
    "  config [MODULES]        which slots hold modules, and their channels\n"
    "  fail SLOT|all [OP [COUNT]]  make calls fail\n"
    "  heal SLOT|all           end the faults\n"
    "  expire SLOT             the slot's watchdog runs out now\n"
    "  reset                   every module back to power-on\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    for (const Command& command : kCommands) {
        if (name != command.name) {
            continue;
        }
        const Arguments args(argv + 2, argv + argc);
        for (const std::string& arg : args) {
            if (arg == "--help" || arg == "-h") {
                std::fputs(command.help, stdout);
                return 0;
            }
        }
        if (!vlxsim_BackplaneUsable()) {
            return 1;  // the library has said why, in one line
        }
        return command.run(args).exitStatus;
    }
    std::fprintf(stderr, "vlxsim: no command \"%s\" (vlxsim --help lists them)\n", name.c_str());
    return 2;
}
