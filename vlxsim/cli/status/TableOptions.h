#pragma once
// The options `status` and `watch` take to choose and lay out their table, and what the
// terminal they write to allows.

#include <chrono>
#include <string>

#include "vlxsim/cli/Verbs.h"
#include "vlxsim/cli/status/Table.h"

namespace vlxsim::cli {

struct TableOptions {
    bool json = false;
    bool wide = false;
    bool columnsChosen = false;  // -o named them: shown whether they fit or not
    Layout layout;
    std::chrono::milliseconds interval{200};  // watch's, between frames
};

enum class TableCommand { Status, Watch };

// What the options given to status or watch ask for; false with what is wrong.
bool ReadTableOptions(const Given& given, TableCommand command, TableOptions* options,
                      std::string* error);

// Colours on a terminal that takes them, unless NO_COLOR is set to something.
bool UseColour();

// The width and the height of the terminal standard output is, or 0 when it is none.
int TerminalWidth();
int TerminalHeight();

}  // namespace vlxsim::cli
