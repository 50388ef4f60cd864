#include "vlxsim/cli/Commands.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"
#include "vlxsim/cli/Table.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

bool ParseSlot(const std::string& text, int* slot) {
    const std::optional<std::int64_t> value = ParseDecimal(text, 0, VLXSIM_SLOTS - 1);
    if (!value) {
        return false;
    }
    *slot = static_cast<int>(*value);
    return true;
}

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// An operation by its name, with or without its "vlx_" or "uart_" prefix.
int ParseOp(const std::string& text) {
    for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
        const std::string name = vlxsim_OpName(op);
        const std::string bare = name.substr(name.find('_') + 1);
        if (SameName(text, name) || SameName(text, bare)) {
            return op;
        }
    }
    return -1;
}

bool UseColour() {
    const char* term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr && term != nullptr &&
           std::strcmp(term, "dumb") != 0;
}

std::string CurrentModules() {
    std::string modules;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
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

std::atomic<bool> g_interrupted{false};

extern "C" void OnInterrupt(int) {
    g_interrupted = true;
}

}  // namespace

Outcome Error(int exitStatus, const std::string& what) {
    std::fprintf(stderr, "vlxsim: %s\n", Printable(what).c_str());  // one line, whatever it names
    return {exitStatus};
}

namespace {

// Takes the options that are allowed, each at most once; false on anything else.
bool TakeOptions(const Arguments& args, std::initializer_list<const char*> allowed,
                 std::set<std::string>* given) {
    for (const std::string& arg : args) {
        const bool known = std::any_of(allowed.begin(), allowed.end(),
                                       [&](const char* option) { return arg == option; });
        if (!known || !given->insert(arg).second) {
            return false;
        }
    }
    return true;
}

}  // namespace

Outcome Status(const Arguments& args) {
    std::set<std::string> options;
    if (!TakeOptions(args, {"--json", "--wide"}, &options)) {
        return Error(2, "status takes --json or --wide");
    }
    // Reading makes nothing: no file, no folder.
    const int found = vlxsim_ReadBackplaneFile(nullptr);
    if (found == 0) {
        return {1};  // the library has said why, in one line
    }
    if (options.count("--json")) {
        std::fputs(StatusJson().c_str(), stdout);
        return {0};
    }
    std::string text = BackplaneLine();
    if (found == 2) {
        text.insert(text.size() - 1, " (none there yet: the modules as at power-on)");
    }
    text += StatusTable({UseColour(), options.count("--wide") != 0});
    std::fputs(text.c_str(), stdout);
    return {0};
}

Outcome Watch(const Arguments& args) {
    std::set<std::string> options;
    if (!TakeOptions(args, {"--wide"}, &options)) {
        return Error(2, "watch takes only --wide");
    }
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const Style style{UseColour(), options.count("--wide") != 0};
    // On a terminal, the alternate screen, left as it was found on the way out, with each frame
    // overwriting the last in place so that nothing flickers; elsewhere, plain frames one after
    // another, a blank line between them.
    const bool terminal = isatty(STDOUT_FILENO);
    const char* const endOfLine = terminal ? "\x1b[K\n" : "\n";
    if (terminal) {
        std::fputs("\x1b[?1049h\x1b[?25l", stdout);
    }
    while (!g_interrupted) {
        std::string frame = terminal ? "\x1b[H" : "";
        frame += "vlxsim watch: " + Printable(vlxsim_BackplanePath()) + "   (Ctrl+C ends)" +
                 endOfLine + endOfLine;
        const std::string table = StatusTable(style);
        for (std::size_t start = 0, end; start < table.size(); start = end + 1) {
            end = table.find('\n', start);
            frame += table.substr(start, end - start) + endOfLine;
        }
        frame += terminal ? "\x1b[J" : "\n";
        std::fputs(frame.c_str(), stdout);
        std::fflush(stdout);
        for (int i = 0; i < 5 && !g_interrupted; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (terminal) {
        std::fputs("\x1b[?25h\x1b[?1049l", stdout);
    }
    std::fflush(stdout);
    return {0};
}

Outcome Config(const Arguments& args) {
    if (args.empty()) {
        std::printf("%s\n", CurrentModules().c_str());
        return {0};
    }
    if (args.size() > 1) {
        return Error(2, "config takes one list of modules, such as 0:32,1:16,5");
    }
    return {vlxsim_Configure(args[0].c_str()) ? 0 : 2};  // the library says what is wrong
}

Outcome Fail(const Arguments& args) {
    int slot = 0;
    const bool anySlot = !args.empty() && args[0] == "all";
    if (args.empty() || args.size() > 3 || (!anySlot && !ParseSlot(args[0], &slot)) ||
        (anySlot && args.size() == 1)) {
        return Error(2,
                     "fail needs a slot from 0 to 7 (or all, with an operation), then "
                     "optionally an operation and a count");
    }
    if (args.size() == 1) {
        vlxsim_FailSlot(slot);
        return {0};
    }
    const int op = ParseOp(args[1]);
    if (op < 0) {
        return Error(2, "no operation is called \"" + args[1] + "\" (see vlxsim fail --help)");
    }
    if ((op == VLXSIM_OP_UART_OPEN || op == VLXSIM_OP_UART_CLOSE) && !anySlot) {
        return Error(2, std::string(vlxsim_OpName(op)) + " concerns no slot: vlxsim fail all " +
                            vlxsim_OpName(op) + " [COUNT]");
    }
    std::optional<std::int64_t> count = 1;
    if (args.size() == 3 && !(count = ParseDecimal(args[2], 0, 1'000'000'000))) {
        return Error(2, "the count must be a whole number from 0 to 1000000000");
    }
    vlxsim_FailNext(anySlot ? VLXSIM_ALL_SLOTS : slot, op, static_cast<int32_t>(*count));
    return {0};
}

Outcome Heal(const Arguments& args) {
    int slot = 0;
    if (args.size() == 1 && args[0] == "all") {
        vlxsim_Heal(VLXSIM_ALL_SLOTS);
        return {0};
    }
    if (args.size() != 1 || !ParseSlot(args[0], &slot)) {
        return Error(2, "heal needs a slot from 0 to 7, or all");
    }
    vlxsim_Heal(slot);
    return {0};
}

Outcome Expire(const Arguments& args) {
    int slot = 0;
    if (args.size() != 1 || !ParseSlot(args[0], &slot)) {
        return Error(2, "expire needs a slot from 0 to 7");
    }
    if (!vlxsim_ExpireNow(slot)) {
        return Error(1, "slot " + args[0] + " has no running watchdog");
    }
    return {0};
}

Outcome Reset(const Arguments& args) {
    if (!args.empty()) {
        return Error(2, "reset takes no arguments");
    }
    vlxsim_Reset();
    return {0};
}

}  // namespace vlxsim::cli
