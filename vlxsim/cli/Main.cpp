// vlxsim: watches and steers the simulated backplane that the I/O library shares.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/Commands.h"
#include "vlxsim/cli/Record.h"
#include "vlxsim/cli/Serve.h"
#include "vlxsim/cli/ServedMap.h"
#include "vlxsim/cli/export/Export.h"
#include "vlxsim/cli/metrics/MetricsCommand.h"
#include "vlxsim/cli/run/RunCommand.h"
#include "vlxsim/cli/steer/SteerCommands.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

struct Command {
    const char* name;
    Outcome (*run)(const Arguments&);
    const char* help;
    std::string (*moreHelp)() = nullptr;  // what follows, made from what it describes
};

const Command kCommands[] = {
    {"status", Status,
     "usage: vlxsim status [--json | [--wide] [-n] [-r] [-o COLUMNS]]\n"
     "Which backplane file it read, then one row per slot: the module or empty (FAIL\n"
     "when it fails every call, DAMAGED when its record in the file is), its\n"
     "channels, its outputs and safe value in hexadecimal, the watchdog (off,\n"
     "running, EXPIRED), the time left, the refresh margin (the least time left seen\n"
     "at a refresh since arming, marked ! when under a quarter of the timeout) and\n"
     "the status word with its bits: EN enabled, TO timed out (latched), INT\n"
     "interrupt on, SAFE outputs held at the safe value. It fits 80 columns; on a\n"
     "narrower terminal the columns that matter least give way.\n"
     "  --wide              adds the outputs as lamps ('#' lit, '.' dark, channel 0\n"
     "                      first) and the interrupt, with the bits' full names\n"
     "                      (ENABLED, TIMEOUT, INT_ENABLED, SAFE_OUTPUTS)\n"
     "  -n, --noheadings    no backplane line and no headings\n"
     "  -r, --raw           one blank between fields, a blank inside one as \\x20\n"
     "  -o, --output COLUMNS  these columns, comma separated, whatever the terminal's\n"
     "                      width (+COLUMNS: the usual ones and these): SLOT, MODULE,\n"
     "                      CH, OUTPUTS, LAMPS, SAFE, WATCHDOG, LEFT, MARGIN, INT,\n"
     "                      STATUS\n"
     "  --json              an object, {\"version\": 1, \"backplane\": PATH,\n"
     "                      \"slots\": [...]}, each slot with every field and each\n"
     "                      status bit by name\n"
     "Reading changes nothing and makes nothing: without a backplane file yet, it\n"
     "shows the modules as at power-on.\n"},
    {"watch", Watch,
     "usage: vlxsim watch [--wide] [-o COLUMNS] [--interval SECONDS]\n"
     "The status table, redrawn in place five times a second (every SECONDS, from\n"
     "0.05 to 3600, such as 2 or 0.5) until q or Ctrl+C. It fits the terminal and\n"
     "follows its changes of size, the columns that matter least giving way, and on\n"
     "a short terminal the last rows. Into a pipe or a file it writes plain frames,\n"
     "one after another, each beginning with its time, without escape codes. --wide\n"
     "and -o as for status.\n"},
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
    {"serve", ServeTheMap, kServeHelp, ServedMapHelp},
    {"record", Record, kRecordHelp},
    {"export", Export, kExportHelp},
    {"metrics", Metrics, kMetricsHelp},
    {"delay", Delay, kDelayHelp},
    {"run", Run, kRunHelp},
};

const char kUsage[] =
    "usage: vlxsim COMMAND [ARGUMENTS]   (vlxsim COMMAND --help for one command)\n"
    "       vlxsim --help | --version\n"
    "Watches and steers the simulated I/O backplane shared by every program that\n"
    "loads the simulated library: the file VLXSIM_BACKPLANE names, or the default\n"
    "one.\n"
    "\n"
    "  status [--json] [--wide]    the modules: outputs, safe values, watchdogs\n"
    "  watch [--wide]              the same, redrawn in place until q or Ctrl+C\n"
    "  config [MODULES]            which slots hold modules, and their channels\n"
    "  fail SLOT|all [OP [COUNT]]  make calls fail\n"
    "  delay SLOT|all OP MS [N]    a slow bus: the next N calls (or all) take longer\n"
    "  heal SLOT|all               end the faults\n"
    "  expire SLOT                 the slot's watchdog runs out now\n"
    "  reset                       every module back to power-on\n"
    "  serve [OPTIONS]             the backplane on Modbus/TCP, on 127.0.0.1:1502\n"
    "  record -o FILE [OPTIONS]    the backplane's events, as JSON Lines\n"
    "  export RECORDING -o OUT     a recording as .vcd, .csv, .json, .svg or .html\n"
    "  metrics [OPTIONS]           its metrics for Prometheus, on 127.0.0.1:9464\n"
    "  run FILE... [--junit FILE]  run scenario files, report in TAP\n";

// What was printed must have reached standard output: a full disk or a reader gone is told in
// one line and status 1, as the shell's tools do, not lost in silence.
int Finish(int exitStatus) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "vlxsim: write error on standard output: %s\n", std::strerror(error));
        return 1;
    }
    return exitStatus;
}

int PrintVersion() {
    std::printf("vlxsim %s\n", VLXSIM_VERSION);
    return Finish(0);
}
}  // namespace
}  // namespace vlxsim::cli

int main(int argc, char** argv) {
    // The command works on this machine's backplane whatever VLXSDK_TARGET says (`vlxsim serve`
    // would otherwise send its clients' requests on to the device named there).
    vlxsim_UseTarget("local");
    // A reader that went away shows as a write error (EPIPE) to report, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fputs(vlxsim::cli::kUsage, stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(vlxsim::cli::kUsage, stdout);
        return vlxsim::cli::Finish(0);
    }
    if (name == "--version") {
        return vlxsim::cli::PrintVersion();
    }
    for (const vlxsim::cli::Command& command : vlxsim::cli::kCommands) {
        if (name != command.name) {
            continue;
        }
        const vlxsim::cli::Arguments args(argv + 2, argv + argc);
        for (const std::string& arg : args) {
            if (arg == "--help" || arg == "-h") {
                std::fputs(command.help, stdout);
                if (command.moreHelp != nullptr) {
                    std::fputs(command.moreHelp().c_str(), stdout);
                }
                return vlxsim::cli::Finish(0);
            }
            if (arg == "--version") {
                return vlxsim::cli::PrintVersion();
            }
        }
        // Each command makes the backplane, where it needs one, once its arguments are good.
        return vlxsim::cli::Finish(command.run(args).exitStatus);
    }
    std::fprintf(stderr, "vlxsim: no command \"%s\" (vlxsim --help lists them)\n",
                 vlxsim::Printable(name).c_str());
    return 2;
}
