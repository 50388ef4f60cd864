#include "vlxsim/cli/status/Commands.h"

#include <cstdio>
#include <string>

#include "vlxsim/cli/status/Table.h"
#include "vlxsim/cli/status/TableOptions.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

Outcome Status(const Given& given) {
    TableOptions options;
    std::string error;
    if (!ReadTableOptions(given, TableCommand::Status, &options, &error)) {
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

}  // namespace vlxsim::cli
