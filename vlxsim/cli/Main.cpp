// vlxsim: watches and steers the simulated backplane that the I/O library shares.

#include <cstdio>
#include <cstring>
#include <string>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/Commands.h"
#include "vlxsim/cli/Serve.h"
#include "vlxsim/cli/run/RunCommand.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

struct Command {
    const char* name;
    Outcome (*run)(const Arguments&);
    const char* help;
    bool opensItself = false;  // reads the backplane without making it; the rest make it
};

const Command kCommands[] = {
    {"status", Status,
     "usage: vlxsim status [--json] [--wide]\n"
     "Which backplane file it read, then one row per slot: the module or empty (FAIL\n"
     "when it fails every call, DAMAGED when its record in the file is), its\n"
     "channels, its outputs and safe value in hexadecimal, the watchdog (off,\n"
     "running, EXPIRED), the time left, the refresh margin (the least time left seen\n"
     "at a refresh since arming) and the status word with its bits: EN enabled, TO\n"
     "timed out (latched), INT interrupt on, SAFE outputs held at the safe value. It\n"
     "fits 80 columns.\n"
     "  --wide  adds the outputs as lamps ('#' lit, '.' dark, channel 0 first)\n"
     "          and the interrupt, with the bits' full names (ENABLED, TIMEOUT,\n"
     "          INT_ENABLED, SAFE_OUTPUTS)\n"
     "  --json  an object, {\"version\": 1, \"backplane\": PATH, \"slots\": [...]},\n"
     "          each slot with every field and each status bit by name\n"
     "Reading changes nothing and makes nothing: without a backplane file yet, it\n"
     "shows the modules as at power-on.\n",
     true},
    {"watch", Watch,
     "usage: vlxsim watch [--wide]\n"
     "The status table, redrawn in place five times a second until Ctrl+C. Into a\n"
     "pipe or a file it writes plain frames, one after another, without escape\n"
     "codes.\n"},
    {"config", Config,
     "usage: vlxsim config [MODULES]\n"
     "Without MODULES, prints which slots hold modules. MODULES: SLOT or\n"
     "SLOT:CHANNELS, comma separated (\"0:32,1:16,5\"; a slot alone has 32 channels),\n"
     "\"\" for none, or default (all eight of 32). Modules whose slot or channel count\n"
     "changes start at power-on.\n"},
    {"fail", Fail,
     "usage: vlxsim fail SLOT|all [OP [COUNT]]\n"
     "Without OP, every call on the slot fails until healed. With OP, the next COUNT\n"
     "calls (1 by default) of that operation on the slot (all: on any slot) fail.\n"
     "OP: WriteDO, ReadDO, WriteModuleSafeValueDO, ReadModuleSafeValueDO,\n"
     "SetModuleWDTConfig, RefreshModuleWDT, GetModuleWDTStatus,\n"
     "InitModuleWDTInterrupt, SetModuleWDTInterruptStatus, UnregisterSlotInterrupt\n"
     "(the vlx_ prefix may be given), or uart_Open and uart_Close, which concern no\n"
     "slot and take all.\n"},
    {"heal", Heal,
     "usage: vlxsim heal SLOT|all\n"
     "Ends the faults of the slot, or of every slot and of the connections.\n"},
    {"expire", Expire,
     "usage: vlxsim expire SLOT\n"
     "The slot's running watchdog runs out now: its outputs take the safe value and,\n"
     "with its interrupt on, the process that registered the interrupt's callback is\n"
     "called.\n"},
    {"reset", Reset,
     "usage: vlxsim reset\n"
     "Every module back to power-on (outputs and safe value 0, watchdog and\n"
     "interrupt off), every fault healed; which slots hold modules stays.\n"},
    {"serve", Serve, kServeHelp},
    {"delay", Delay, kDelayHelp},
    {"run", Run, kRunHelp, true},
};

const char kUsage[] =
    "usage: vlxsim COMMAND [ARGUMENTS]   (vlxsim COMMAND --help for one command)\n"
    "       vlxsim --help | --version\n"
    "Watches and steers the simulated I/O backplane shared by every program that\n"
    "loads the simulated library: the file VLXSIM_BACKPLANE names, or the default\n"
    "one.\n"
    "\n"
    "  status [--json] [--wide]    the modules: outputs, safe values, watchdogs\n"
    "  watch [--wide]              the same, redrawn in place until Ctrl+C\n"
    "  config [MODULES]            which slots hold modules, and their channels\n"
    "  fail SLOT|all [OP [COUNT]]  make calls fail\n"
    "  heal SLOT|all               end the faults\n"
    "  expire SLOT                 the slot's watchdog runs out now\n"
    "  reset                       every module back to power-on\n"
    "  serve [OPTIONS]             the backplane on Modbus/TCP, on 127.0.0.1:1502\n"
    "  delay SLOT|all OP MS [N]    a slow bus: the next N calls (or all) take longer\n"
    "  run FILE... [--junit FILE]  run scenario files, report in TAP\n";
}  // namespace
}  // namespace vlxsim::cli

int main(int argc, char** argv) {
    // The command works on this machine's backplane whatever VLXSDK_TARGET says (`vlxsim serve`
    // would otherwise send its clients' requests on to the device named there).
    vlxsim_UseTarget("local");
    if (argc < 2) {
        std::fputs(vlxsim::cli::kUsage, stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(vlxsim::cli::kUsage, stdout);
        return 0;
    }
    if (name == "--version") {
        std::printf("vlxsim %s\n", VLXSIM_VERSION);
        return 0;
    }
    for (const vlxsim::cli::Command& command : vlxsim::cli::kCommands) {
        if (name != command.name) {
            continue;
        }
        const vlxsim::cli::Arguments args(argv + 2, argv + argc);
        for (const std::string& arg : args) {
            if (arg == "--help" || arg == "-h") {
                std::fputs(command.help, stdout);
                return 0;
            }
        }
        if (!command.opensItself && !vlxsim_BackplaneUsable()) {
            return 1;  // the library has said why, in one line
        }
        return command.run(args).exitStatus;
    }
    std::fprintf(stderr, "vlxsim: no command \"%s\" (vlxsim --help lists them)\n",
                 vlxsim::Printable(name).c_str());
    return 2;
}
