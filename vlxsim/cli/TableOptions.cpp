/*
 * Turns the words after `status` or `watch` into a TableOptions, and asks the terminal for its
 * size and whether to use colour. Grouped short options are first split into single ones; then one
 * loop brings each option to its long name, checks it against the command and collects its value.
 * The column list and the interval are parsed only after that loop, because the columns depend on
 * --wide, which may come after -o.
 */
#include "vlxsim/cli/TableOptions.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "vlxsim/Decimal.h"

namespace vlxsim::cli {
namespace {

// The error text for --interval spells out both limits in seconds, so they have to change
// together.
constexpr std::int64_t kLongestIntervalSeconds = 3600;
constexpr std::int64_t kShortestIntervalMs = 50;

// SECONDS as whole seconds or with up to three decimals ("2", "0.5"): watch's one number that
// may have a fraction, since its default is one.
std::optional<std::chrono::milliseconds> ParseInterval(const std::string& text) {
    // Without a point this is npos, and the substr below then takes the whole text.
    const std::size_t point = text.find('.');
    const std::optional<std::int64_t> whole =
        ParseDecimal(text.substr(0, point), 0, kLongestIntervalSeconds);
    if (!whole) {
        return std::nullopt;
    }
    std::int64_t ms = *whole * 1000;
    if (point != std::string::npos) {
        const std::string fraction = text.substr(point + 1);
        if (fraction.empty() || fraction.size() > 3 ||
            fraction.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        // Padding to three digits turns the fraction into milliseconds: "5" becomes "500", and
        // "05" becomes "0500", cut to "050", which is 50.
        ms += std::stoll((fraction + "00").substr(0, 3));
    }
    // The upper limit is tested again because the fraction comes on top: 3600.5 passes as 3600
    // above but makes 3600500 ms.
    if (ms < kShortestIntervalMs || ms > kLongestIntervalSeconds * 1000) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

// Short options given together, as getopt takes them: "-nr" is "-n -r", and an o ends the
// group with its value, the rest of the word or the next one ("-nroSLOT", "-nro SLOT"). The
// word after an option that takes a value is left whole.
Arguments SplitShortOptions(const Arguments& args) {
    Arguments split;
    bool valueNext = false;
    for (const std::string& arg : args) {
        // A word starting with "-o" is no group: what follows is its value, which the caller cuts
        // off. Nor is a word that is itself the value of the option before it.
        const bool group =
            !valueNext && arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg[1] != 'o';
        valueNext = arg == "-o" || arg == "--output" || arg == "--interval";
        if (!group) {
            split.push_back(arg);
            continue;
        }
        for (std::size_t i = 1; i < arg.size(); ++i) {
            if (arg[i] == 'o') {
                split.push_back("-" + arg.substr(i));
                // An o at the end of the group has its value in the next word: "-nro" gives "-n",
                // "-r", "-o" and leaves the next word whole, while "-nroSLOT" ends in "-oSLOT" and
                // does not.
                valueNext = i + 1 == arg.size();
                break;
            }
            split.push_back(std::string("-") + arg[i]);
        }
    }
    return split;
}

}  // namespace

// When it returns false, some fields of options may already be set.
bool ParseTableOptions(const Arguments& words, TableCommand command, TableOptions* options,
                       std::string* error) {
    const Arguments args = SplitShortOptions(words);
    const bool status = command == TableCommand::Status;
    const char* const name = status ? "status" : "watch";
    std::set<std::string> given;
    std::string columns, interval;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i], value;
        bool hasValue = false;
        if (option.rfind("--output=", 0) == 0 || option.rfind("--interval=", 0) == 0) {
            value = option.substr(option.find('=') + 1);
            option.erase(option.find('='));
            hasValue = true;
        } else if (option.size() > 2 && option.rfind("-o", 0) == 0) {
            value = option.substr(2);
            option = "-o";
            hasValue = true;
        }
        const std::string canonical = option == "-o"   ? "--output"
                                      : option == "-n" ? "--noheadings"
                                      : option == "-r" ? "--raw"
                                                       : option;
        const bool takesValue = canonical == "--output" || canonical == "--interval";
        // --wide and --output suit both commands; the others belong to one of them, so `watch
        // --json` and `status --interval` are refused here.
        const bool known = canonical == "--wide" || canonical == "--output" ||
                           (status && (canonical == "--json" || canonical == "--noheadings" ||
                                       canonical == "--raw")) ||
                           (!status && canonical == "--interval");
        if (!known || (hasValue && !takesValue)) {
            *error = std::string(name) + ": no option \"" + args[i] + "\" (it takes " +
                     (status ? "--json, --wide, --noheadings, --raw or -o COLUMNS"
                             : "--wide, -o COLUMNS or --interval SECONDS") +
                     ")";
            return false;
        }
        // The long name is what is stored, so "-o SLOT --output=LEFT" counts as the same option
        // given twice.
        if (!given.insert(canonical).second) {
            *error = std::string(name) + " takes " + canonical + " once";
            return false;
        }
        if (takesValue && !hasValue) {
            if (i + 1 == args.size()) {
                *error = canonical + " needs " +
                         (canonical == "--output" ? "a list of columns" : "a number of seconds");
                return false;
            }
            // Steps over the value as well, so that the loop does not read it as an option.
            value = args[++i];
        }
        (canonical == "--output" ? columns : interval) = value;
    }
    options->json = given.count("--json") != 0;
    options->wide = given.count("--wide") != 0;
    if (options->json && given.size() > 1) {
        *error = "status --json takes no other option";
        return false;
    }
    options->layout.headings = given.count("--noheadings") == 0;
    options->layout.raw = given.count("--raw") != 0;
    options->columnsChosen = given.count("--output") != 0;
    // The default set stands unless -o was given; ParseColumns() then replaces it, with "+"
    // building on the set that --wide selects.
    options->layout.columns = DefaultColumns(options->wide);
    if (options->columnsChosen &&
        !ParseColumns(columns, options->wide, &options->layout.columns, error)) {
        return false;
    }
    if (given.count("--interval")) {
        const std::optional<std::chrono::milliseconds> parsed = ParseInterval(interval);
        if (!parsed) {
            *error = "--interval takes seconds from 0.05 to 3600, such as 2 or 0.5";
            return false;
        }
        options->interval = *parsed;
    }
    return true;
}

bool UseColour() {
    const char* term = std::getenv("TERM");
    const char* noColour = std::getenv("NO_COLOR");
    // Each null test comes before the use of its string. With TERM unset there is no colour.
    return isatty(STDOUT_FILENO) && (noColour == nullptr || *noColour == '\0') && term != nullptr &&
           std::strcmp(term, "dumb") != 0;
}

namespace {

winsize TerminalSize() {
    winsize size{};
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        // Zeros stand for an unknown size. A width of 0 is also the Layout::fitWidth that drops no
        // columns.
        return winsize{};
    }
    return size;
}

}  // namespace

int TerminalWidth() {
    return TerminalSize().ws_col;
}

int TerminalHeight() {
    return TerminalSize().ws_row;
}

}  // namespace vlxsim::cli
