// The command table of the vlxsim program: each command's name, synopsis, options, how many
// arguments it takes, what the shell offers for them, and its help.

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "vlxsim/cli/Verbs.h"
#include "vlxsim/cli/diff/Diff.h"
#include "vlxsim/cli/export/Export.h"
#include "vlxsim/cli/metrics/MetricsCommand.h"
#include "vlxsim/cli/record/Record.h"
#include "vlxsim/cli/run/RunCommand.h"
#include "vlxsim/cli/serve/Serve.h"
#include "vlxsim/cli/serve/ServedMap.h"
#include "vlxsim/cli/status/Commands.h"
#include "vlxsim/cli/status/Table.h"
#include "vlxsim/cli/steer/SteerCommands.h"
#include "vlxsim/cli/steer/Vocabulary.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

// The first part of the help for status. It stops before -o, whose list of columns
// StatusHelpColumns makes at run time, and kStatusHelpTail carries on after that, so the three
// read as one text. The lines are broken by hand to fit 80 columns, and each option's description
// starts at column 22 (counted from 0), the same indent StatusHelpColumns passes to Wrapped. The
// doubled backslash prints as the characters \x20, not as a blank.
const char kStatusHelp[] =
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
    "  -r, --raw           one blank between fields, a blank inside one as \\x20\n";

// The end of the help for status, which StatusHelpColumns appends behind the -o paragraph. An
// option to be listed after -o goes here, one to be listed before it goes into kStatusHelp.
const char kStatusHelpTail[] =
    "  --json              an object, {\"version\": 1, \"backplane\": PATH,\n"
    "                      \"slots\": [...]}, each slot with every field and each\n"
    "                      status bit by name\n"
    "Reading changes nothing and makes nothing: without a backplane file yet, it\n"
    "shows the modules as at power-on.\n";

// The default rate and the bounds of SECONDS are plain text here, and the option table does not
// hold them either, so a change to them in the code that uses them has to be repeated in this
// text.
const char kWatchHelp[] =
    "usage: vlxsim watch [--wide] [-o COLUMNS] [--interval SECONDS]\n"
    "The status table, redrawn in place five times a second (every SECONDS, from\n"
    "0.05 to 3600, such as 2 or 0.5) until q or Ctrl+C. It fits the terminal and\n"
    "follows its changes of size, the columns that matter least giving way, and on\n"
    "a short terminal the last rows. Into a pipe or a file it writes plain frames,\n"
    "one after another, each beginning with its time, without escape codes. --wide\n"
    "and -o as for status.\n";

// An empty MODULES and a missing one are different requests: config "" arrives as one empty
// operand, config alone as none, and Given's operands keep the two apart.
const char kConfigHelp[] =
    "usage: vlxsim config [MODULES]\n"
    "Without MODULES, prints which slots hold modules. MODULES: SLOT or\n"
    "SLOT:CHANNELS, comma separated (\"0:32,1:16,5\"; a slot alone has 32 channels),\n"
    "\"\" for none, or default (all eight of 32). Modules whose slot or channel count\n"
    "changes start at power-on.\n";

// The operations are written out by hand here, while the completion gets them from vlxsim_OpName
// through Operations. One added to the library is offered by the shell by itself but has to be
// typed into this text.
const char kFailHelp[] =
    "usage: vlxsim fail SLOT|all [OP [COUNT]]\n"
    "Without OP, every call on the slot fails until healed. With OP, the next COUNT\n"
    "calls (1 by default) of that operation on the slot (all: on any slot) fail.\n"
    "OP: WriteDO, ReadDO, WriteModuleSafeValueDO, ReadModuleSafeValueDO,\n"
    "SetModuleWDTConfig, RefreshModuleWDT, GetModuleWDTStatus,\n"
    "InitModuleWDTInterrupt, SetModuleWDTInterruptStatus, UnregisterSlotInterrupt\n"
    "(the vlx_ prefix may be given), or uart_Open and uart_Close, which concern no\n"
    "slot and take all.\n";

const char kHealHelp[] =
    "usage: vlxsim heal SLOT|all\n"
    "Ends the faults of the slot, or of every slot and of the connections.\n";

const char kExpireHelp[] =
    "usage: vlxsim expire SLOT\n"
    "The slot's running watchdog runs out now: its outputs take the safe value and,\n"
    "with its interrupt on, the process that registered the interrupt's callback is\n"
    "called.\n";

const char kResetHelp[] =
    "usage: vlxsim reset\n"
    "Every module back to power-on (outputs and safe value 0, watchdog and\n"
    "interrupt off), every fault healed; which slots hold modules stays, and so do\n"
    "the counts of refreshes, expiries and interrupts (as metrics' _total counters\n"
    "must): they go back to 0 only for a module that config makes anew.\n";

// The words of TEXT after LEAD and a blank, in lines of WIDTH at most that go on from column
// INDENT.
std::string Wrapped(std::string lead, const std::string& text, std::size_t indent,
                    std::size_t width) {
    // The line being filled starts as the lead, so the lead counts towards the width. A finished
    // line goes to the output only when a word no longer fits, which is why the return has to add
    // the last one.
    std::string out, line = std::move(lead);
    std::size_t start = 0;
    while (start < text.size()) {
        // For the last word find gives npos, which min turns into the end of the text. With "ab
        // cd" the words end at 2 and 5, start becomes 3 and then 6, and 6 ends the loop.
        const std::size_t end = std::min(text.find(' ', start), text.size());
        const std::string word = text.substr(start, end - start);
        // The 1 is the blank before the word: at width 80 a line of 75 takes a word of 4 letters
        // but not one of 5. The second test keeps a lead no longer than the indent from being left
        // alone on its line; a word too long for the width then runs over it, since words are
        // never split.
        if (line.size() + 1 + word.size() > width && line.size() > indent) {
            out += line + "\n";
            line = std::string(indent, ' ') + word;
        } else {
            line += " " + word;
        }
        start = end + 1;
    }
    return out + line + "\n";
}

// The columns -o takes, as the table knows them.
std::string StatusHelpColumns() {
    // ColumnNames gives the names separated by bare commas, and Wrapped breaks only at blanks.
    // They are joined again with a comma and a blank ("a,b" becomes "a, b"), or the whole list
    // would be a single word that could not be wrapped.
    std::string names;
    std::istringstream listed(ColumnNames());
    for (std::string name; std::getline(listed, name, ',');) {
        names += (names.empty() ? "" : ", ") + name;
    }
    // The lead ends in a blank and Wrapped adds another, so the first word stands two blanks after
    // COLUMNS, at column 24. The lines that follow go on from column 22, under the descriptions in
    // the rest of the help.
    return Wrapped("  -o, --output COLUMNS ",
                   "these columns, comma separated, whatever the terminal's width (+COLUMNS: "
                   "the usual ones and these): " +
                       names,
                   22, 80) +
           kStatusHelpTail;
}

// The slot numbers as words, from 0 to VLXSIM_SLOTS - 1, so the completion follows the library's
// number of slots.
std::vector<std::string> Slots() {
    std::vector<std::string> slots;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        slots.push_back(std::to_string(slot));
    }
    return slots;
}

// The operations by the names the commands take: a slot's without its prefix; those that
// concern no slot in full, where the slot is all.
std::vector<std::string> Operations(bool allSlots) {
    // The names come in the order of the operation numbers. The flag only adds names: the
    // operations of a slot are offered in both cases.
    std::vector<std::string> names;
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        const std::string name = vlxsim_OpName(op);
        if (!steer::ConcernsNoSlot(op)) {
            // Cuts up to and including the first underscore, so vlx_WriteDO is offered as WriteDO.
            // For a name without an underscore, npos + 1 wraps to 0 and the whole name is kept.
            names.push_back(name.substr(name.find('_') + 1));
        } else if (allSlots) {
            names.push_back(name);
        }
    }
    return names;
}

// Offers something for the first operand only. From the second on the result is empty, and
// SlotThenOperation relies on that for the numbers that end its commands.
Offers SlotOrAll(const Arguments& before) {
    Offers offers;
    if (before.empty()) {
        offers.words = Slots();
        offers.words.emplace_back("all");
    }
    return offers;
}

// Leaves out "all", because expire works on a single slot.
Offers SlotOnly(const Arguments&) {
    return {FileOffer::kNone, Slots()};
}

// A slot or all, then an operation.
Offers SlotThenOperation(const Arguments& before) {
    // Exactly one word before means that the operation is being typed: after "fail 3" come the
    // operations of a slot, after "fail all" also those that concern none, such as uart_Open.
    // Otherwise SlotOrAll answers, with the slots when nothing is typed yet and with nothing for
    // COUNT, MS or N, which are free numbers.
    if (before.size() == 1) {
        return {FileOffer::kNone, Operations(before[0] == "all")};
    }
    return SlotOrAll(before);
}

// Of all that MODULES may be, "default" is the one fixed word; a list of slots is free text that
// cannot be offered.
Offers Modules(const Arguments&) {
    return {FileOffer::kNone, {"default"}};
}

// Does not look at the words before, so both operands of diff get the same offer as the single one
// of export.
Offers AFile(const Arguments&) {
    return {FileOffer::kFiles, {}};
}

// The same for each operand, as run takes any number of files.
Offers Scenarios(const Arguments&) {
    return {FileOffer::kScenarios, {}};
}

// An option without lastCounts is refused when given more often than its most, which is 1 unless
// set. --json is also alone, so --json --wide is refused by CheckGiven, while --json --json is
// already refused as given twice.
const Option kStatusOptions[] = {
    {.name = "json", .alone = true},
    {.name = "wide"},
    {.letter = 'n', .name = "noheadings"},
    {.letter = 'r', .name = "raw"},
    {.letter = 'o', .name = "output", .value = "a list of columns", .offer = ValueOffer::kColumns},
};
// The table makes sure only that --interval comes once and has a value that is not empty. Whether
// that value is a number within the bounds is not decided here.
const Option kWatchOptions[] = {
    {.name = "wide"},
    {.letter = 'o', .name = "output", .value = "a list of columns", .offer = ValueOffer::kColumns},
    {.name = "interval", .value = "a number of seconds"},
};
// Ends the refusal of a second address, as in "serve: --metrics given twice: the metrics are
// served at one address". The --listen of the metrics command shares it.
const char kOneAddress[] = "the metrics are served at one address";
// Where a command took an option again before the table, the last one still counts.
const Option kServeOptions[] = {
    {.name = "listen", .value = "a value", .lastCounts = true},
    {.name = "allow-remote", .lastCounts = true},
    {.name = "read-only", .lastCounts = true},
    {.name = "max-clients", .value = "a value", .lastCounts = true},
    {.name = "idle-timeout", .value = "a value", .lastCounts = true},
    {.name = "metrics", .value = "a value", .once = kOneAddress},
    {.letter = 'v', .most = 2},  // -v or -vv
};
// -o and --output are one entry, so they count as the same option: after -o a --output b the value
// is b. The table cannot say that an option must be given, so record without -o still gets as far
// as Record.
const Option kRecordOptions[] = {
    {.letter = 'o',
     .name = "output",
     .value = "a file",
     .offer = ValueOffer::kFiles,
     .lastCounts = true},
    {.name = "for", .value = "whole seconds", .lastCounts = true},
    {.name = "slots", .value = "a list of slots", .lastCounts = true},
    {.name = "history", .lastCounts = true},
};
// The choices serve the completion; CheckGiven does not compare a value with them, so --clock with
// some other word is passed on to Export. Unlike the options below it, --output has no lastCounts,
// and a second one is refused.
const Option kExportOptions[] = {
    {.letter = 'o', .name = "output", .value = "a file", .offer = ValueOffer::kFiles},
    {.name = "vcd-profile",
     .value = "full or logic",
     .offer = ValueOffer::kChoices,
     .choices = "full logic",
     .lastCounts = true},
    {.name = "program", .value = "a command", .lastCounts = true},
    {.name = "pid", .value = "a process id", .lastCounts = true},
    {.name = "tolerance", .value = "a duration", .lastCounts = true},
    {.name = "clock",
     .value = "virtual or real",
     .offer = ValueOffer::kChoices,
     .choices = "virtual real",
     .lastCounts = true},
};
// Each option here has lastCounts, so repeating one is never an error and the last value wins.
// --json is not alone as it is for status, and goes together with the others.
const Option kDiffOptions[] = {
    {.name = "tolerance", .value = "a duration", .lastCounts = true},
    {.name = "ignore", .value = "a list of kinds", .lastCounts = true},
    {.name = "slots", .value = "a list of slots", .lastCounts = true},
    {.name = "json", .lastCounts = true},
    {.name = "context", .value = "a count", .lastCounts = true},
    {.name = "color",
     .value = "auto, always or never",
     .offer = ValueOffer::kChoices,
     .choices = "auto always never",
     .lastCounts = true},
};
// A second --listen is refused with the reason in kOneAddress, while a repeated --allow-remote
// changes nothing, since Has only asks whether the count is above 0.
const Option kMetricsOptions[] = {
    {.name = "listen", .value = "a value", .once = kOneAddress},
    {.name = "allow-remote", .lastCounts = true},
};
// None of these has lastCounts, so a second --jobs is refused as given twice. Long names are
// compared whole, so --record and --record-all do not get in each other's way, and a shortened
// --rec is no option at all.
const Option kRunOptions[] = {
    {.name = "junit", .value = "a file", .offer = ValueOffer::kFiles},
    {.name = "record", .value = "a folder", .offer = ValueOffer::kFolders},
    {.name = "record-all"},
    {.name = "jobs", .value = "a count"},
};

// In the order the usage lists them.
const Verb kVerbs[] = {
    {.name = "status",
     .synopsis = "[--json] [--wide]",
     .summary = "the modules: outputs, safe values, watchdogs",
     .options = kStatusOptions,
     .run = Status,
     .help = kStatusHelp,
     .moreHelp = StatusHelpColumns},
    {.name = "watch",
     .synopsis = "[--wide]",
     .summary = "the same, redrawn in place until q or Ctrl+C",
     .options = kWatchOptions,
     .run = Watch,
     .help = kWatchHelp},
    {.name = "config",
     .synopsis = "[MODULES]",
     .summary = "which slots hold modules, and their channels",
     .mostOperands = 1,
     .run = Config,
     .help = kConfigHelp,
     .operandOffers = Modules},
    {.name = "fail",
     .synopsis = "SLOT|all [OP [COUNT]]",
     .summary = "make calls fail",
     .leastOperands = 1,
     .mostOperands = 3,
     .run = Fail,
     .help = kFailHelp,
     .operandOffers = SlotThenOperation},
    {.name = "delay",
     .synopsis = "SLOT|all OP MS [N]",
     .summary = "a slow bus: the next N calls (or all) take longer",
     .leastOperands = 3,
     .mostOperands = 4,
     .run = Delay,
     .help = kDelayHelp,
     .operandOffers = SlotThenOperation},
    {.name = "heal",
     .synopsis = "SLOT|all",
     .summary = "end the faults",
     .leastOperands = 1,
     .mostOperands = 1,
     .run = Heal,
     .help = kHealHelp,
     .operandOffers = SlotOrAll},
    {.name = "expire",
     .synopsis = "SLOT",
     .summary = "the slot's watchdog runs out now",
     .leastOperands = 1,
     .mostOperands = 1,
     .run = Expire,
     .help = kExpireHelp,
     .operandOffers = SlotOnly},
    {.name = "reset",
     .synopsis = "",
     .summary = "every module back to power-on",
     .run = Reset,
     .help = kResetHelp},
    {.name = "serve",
     .synopsis = "[OPTIONS]",
     .summary = "the backplane on Modbus/TCP, on 127.0.0.1:1502",
     .options = kServeOptions,
     .run = ServeTheMap,
     .help = kServeHelp,
     .moreHelp = ServedMapHelp},
    {.name = "record",
     .synopsis = "-o FILE [OPTIONS]",
     .summary = "the backplane's events, as JSON Lines",
     .options = kRecordOptions,
     .run = Record,
     .help = kRecordHelp},
    {.name = "export",
     .synopsis = "RECORDING -o OUT",
     .summary = kExportSummary,
     .options = kExportOptions,
     .leastOperands = 1,
     .mostOperands = 1,
     .run = Export,
     .help = kExportHelp,
     .operandOffers = AFile},
    {.name = "diff",
     .synopsis = "A B [--tolerance D] [--json]",
     .summary = "two recordings compared event by event",
     .options = kDiffOptions,
     .leastOperands = 2,
     .mostOperands = 2,
     .run = Diff,
     .help = kDiffHelp,
     .operandOffers = AFile,
     .writeErrorStatus = 2},
    {.name = "metrics",
     .synopsis = "[OPTIONS]",
     .summary = "its metrics for Prometheus, on 127.0.0.1:9464",
     .options = kMetricsOptions,
     .run = Metrics,
     .help = kMetricsHelp},
    {.name = "run",
     .synopsis = "FILE... [--junit FILE] [--jobs N]",
     .summary = "run scenario files, report in TAP",
     .options = kRunOptions,
     .leastOperands = 1,
     .mostOperands = kAnyNumber,
     .run = Run,
     .help = kRunHelp,
     .operandOffers = Scenarios},
};

}  // namespace

// The table is a constant that lasts as long as the program, so pointers to its commands and
// options may be kept. Given tells options apart by their address, so they have to be the entries
// of these arrays and not copies. A command that sets no operand counts takes no operands, as both
// default to 0.
std::span<const Verb> Verbs() {
    return kVerbs;
}

}  // namespace vlxsim::cli
