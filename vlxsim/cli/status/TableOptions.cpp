/*
 * Turns the options given to status or watch into a TableOptions, and asks the environment and
 * standard output what the terminal allows. ReadTableOptions settles the width first, because the
 * default columns and the reading of a column list both depend on it, and a chosen list then
 * replaces the defaults.
 */
#include "vlxsim/cli/status/TableOptions.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "vlxsim/Decimal.h"

namespace vlxsim::cli {
namespace {

constexpr std::int64_t kLongestIntervalSeconds = 3600;
constexpr std::int64_t kShortestIntervalMs = 50;

// SECONDS as whole seconds or with up to three decimals ("2", "0.5"): watch's one number that
// may have a fraction, since its default is one.
std::optional<std::chrono::milliseconds> ParseInterval(const std::string& text) {
    const std::size_t point = text.find('.');
    // Without a point, substr takes the whole text. The bound of 3600 also keeps the
    // multiplication by 1000 far from overflow.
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
        // Padding to three digits makes the fraction milliseconds: "0.5" gives "500", so 500, and
        // "0.05" gives "050", so 50. The digits were checked above, so stoll cannot throw.
        ms += std::stoll((fraction + "00").substr(0, 3));
    }
    // Checked on the sum, since the whole part alone lets 3600.5 through, and 0 is good only with
    // a large enough fraction.
    if (ms < kShortestIntervalMs || ms > kLongestIntervalSeconds * 1000) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace

// On false, options may already be partly filled. Options that only status has read as not given
// for watch.
bool ReadTableOptions(const Given& given, TableCommand command, TableOptions* options,
                      std::string* error) {
    const bool status = command == TableCommand::Status;
    options->json = status && given.Has("json");
    options->wide = given.Has("wide");
    options->layout.headings = !status || !given.Has("noheadings");
    options->layout.raw = status && given.Has("raw");
    options->columnsChosen = given.Has("output");
    options->layout.columns = DefaultColumns(options->wide);
    if (options->columnsChosen &&
        !ParseColumns(given.Value("output"), options->wide, &options->layout.columns, error)) {
        return false;
    }
    if (!status && given.Has("interval")) {
        const std::optional<std::chrono::milliseconds> parsed =
            ParseInterval(given.Value("interval"));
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
    return isatty(STDOUT_FILENO) && (noColour == nullptr || *noColour == '\0') && term != nullptr &&
           std::strcmp(term, "dumb") != 0;
}

namespace {

winsize TerminalSize() {
    winsize size{};
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) {
        // Zeros, which the layout and the frame's height take as no limit.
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
