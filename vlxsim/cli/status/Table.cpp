/*
 * Draws the backplane's modules as a text table, or writes them as JSON, from states read from the
 * library at each call. For the table, StatusTable reads all the slots, turns each into a row of
 * cells for the chosen columns, measures the columns, and drops some until the table fits the
 * terminal; Line then joins the cells. A cell carries its shown width beside its text, because
 * colour codes take bytes but no room on the screen. Names, headings and least widths come from
 * kColumns, which ParseColumns searches as well. The delays from DelayRows end both forms.
 */
#include "vlxsim/cli/status/Table.h"

#include <strings.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/JsonText.h"
#include "vlxsim/cli/status/DelayRows.h"
#include "vlxsim/cli/steer/Vocabulary.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

// Terminal escape codes. Each coloured piece closes with kReset, so that no colour runs on into
// the blanks or the next cell.
const char* const kGreen = "\x1b[32m";
const char* const kDim = "\x1b[2m";
const char* const kRed = "\x1b[31m";
const char* const kReset = "\x1b[0m";

std::string Format(const char* format, auto... values) {
    // The first snprintf only measures and the second writes. Its size is one more than the
    // text's, for the ending null, which falls on the string's own. The values go through C
    // varargs, so each must match its format: a `const char*` for %s, never a std::string.
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, format, values...)), '\0');
    std::snprintf(text.data(), text.size() + 1, format, values...);
    return text;
}

using steer::Hex;

// To the nearest tenth, as a person reads it: 1,449 ms is 1.4 s, 1,450 ms and 1,499 ms 1.5 s.
std::string Seconds(std::int64_t milliseconds) {
    // Rounding is done on the whole number before it is split, so it carries over: 59,960 ms gives
    // 600 tenths and reads "60.0 s".
    const std::int64_t tenths = (milliseconds + 50) / 100;
    return Format("%" PRId64 ".%01" PRId64 " s", tenths / 10, tenths % 10);
}

// One lamp a channel, channel 0 first: '#' lit, '.' dark, so that it reads without colour.
std::string Lamps(const vlxsim_ModuleState& module, const Style& style) {
    std::string lamps;
    for (int channel = 0; channel < 32; ++channel) {
        // Channels the module does not have are blank, so modules with fewer channels still fill
        // the column.
        if (channel >= module.channels) {
            lamps += ' ';
            continue;
        }
        // Bit n is channel n: outputs of 0x5 on eight channels show as "#.#.....".
        const bool lit = (module.outputs >> channel) & 1u;
        if (style.colour) {
            lamps += lit ? kGreen : kDim;
        }
        lamps += lit ? '#' : '.';
        if (style.colour) {
            lamps += kReset;
        }
        // A gap after each eight lamps, but none after the last: 32 channels take 32 + 3 = 35
        // places, the least width of the LAMPS column.
        if (channel % 8 == 7 && channel + 1 < module.channels) {
            lamps += ' ';
        }
    }
    return lamps;
}

// The long wording, for the wide table only. A state that is neither running nor expired reads
// "off".
std::string Watchdog(const vlxsim_ModuleState& module) {
    switch (module.wdtState) {
        case VLXSIM_WDT_RUNNING:
            return "running, " + Seconds(module.timeLeftMs) + " left";
        case VLXSIM_WDT_EXPIRED:
            return "EXPIRED";
        default:
            return "off";
    }
}

std::string StatusBits(std::uint32_t status, bool fullNames) {
    const std::string names = steer::StatusBitNames(status, fullNames);
    return Format("0x%x", status) + (names.empty() ? "" : " " + names);
}

// A margin under a quarter of the timeout is a near miss: marked with '!' (red on a terminal).
bool NearMiss(const vlxsim_ModuleState& module) {
    // A negative margin means that there is none yet, and must not pass for a very small one. The
    // timeout is widened before it is multiplied, as more than 2,147,483 seconds would overflow 32
    // bits in milliseconds.
    return module.leastMarginMs >= 0 &&
           steer::NearMiss(module.leastMarginMs,
                           static_cast<std::int64_t>(module.timeoutSeconds) * 1000);
}

std::string Margin(const vlxsim_ModuleState& module) {
    if (module.leastMarginMs < 0) {
        return "-";
    }
    return Seconds(module.leastMarginMs) + (NearMiss(module) ? "!" : "");
}

struct ColumnInfo {
    Column column;
    const char* name;  // as -o takes it, and the heading in raw form
    const char* heading;
    int narrowWidth;  // the least width, so that a table keeps its shape from frame to frame
    int wideWidth;
};

// Info() finds an entry by its position, so the entries must stand in the order of the Column
// values. A least width of 0 leaves the width to the heading and the cells.
const ColumnInfo kColumns[] = {
    {Column::Slot, "SLOT", "SLOT", 4, 4},
    {Column::Module, "MODULE", "MODULE", 6, 6},
    {Column::Channels, "CH", "CH", 2, 3},
    {Column::Outputs, "OUTPUTS", "OUTPUTS", 10, 10},
    {Column::Lamps, "LAMPS", "LAMPS (channel 0 first)", 35, 35},
    {Column::Safe, "SAFE", "SAFE", 10, 10},
    {Column::Watchdog, "WATCHDOG", "WATCHDOG", 7, 20},
    {Column::Left, "LEFT", "LEFT", 7, 7},
    {Column::Margin, "MARGIN", "MARGIN", 7, 7},
    {Column::Int, "INT", "INT", 3, 8},
    {Column::Status, "STATUS", "STATUS", 0, 0},
};

// The order columns give way in when a table is wider than the terminal: what another column
// also shows goes first; the slot never goes.
const Column kDropOrder[] = {Column::Lamps,    Column::Int,      Column::Margin, Column::Left,
                             Column::Safe,     Column::Channels, Column::Status, Column::Module,
                             Column::Watchdog, Column::Outputs};

const ColumnInfo& Info(Column column) {
    return kColumns[static_cast<int>(column)];
}

// The width is kept apart from the text because padding goes by what is shown: a red "EXPIRED" is
// 16 bytes long but 7 wide.
struct Cell {
    std::string text;       // with its colour codes, if any
    std::size_t width = 0;  // as the terminal shows it
    bool spans = false;     // runs on over the columns after it, which are blank
};

Cell Plain(std::string text) {
    // Measured before the text is moved away. One byte counts as one place, so this is for text
    // without colour codes.
    const std::size_t width = text.size();
    return {std::move(text), width};
}

Cell ModuleCell(int slot, const vlxsim_ModuleState& module, Column column, const Style& style) {
    const bool expired = module.wdtState == VLXSIM_WDT_EXPIRED;
    switch (column) {
        case Column::Slot:
            return Plain(std::to_string(slot));
        case Column::Module:
            return Plain(module.failing ? "FAIL" : "DO");
        case Column::Channels:
            return Plain(std::to_string(module.channels));
        case Column::Outputs:
            return Plain(Hex(module.outputs));
        case Column::Lamps: {
            // Drawn a second time without colour, only to measure it.
            const Style plain{false, style.wide};
            return {Lamps(module, style), Lamps(module, plain).size()};
        }
        case Column::Safe:
            return Plain(Hex(module.safeValue));
        case Column::Watchdog: {
            // The narrow form gives the state alone, as the LEFT column beside it has the time.
            // Expiry is in capitals in both forms, so that it stands out without colour.
            const std::string text = style.wide ? Watchdog(module)
                                     : expired  ? "EXPIRED"
                                                : steer::WatchdogStateName(module.wdtState);
            return {style.colour && expired ? kRed + text + kReset : text, text.size()};
        }
        case Column::Left:
            return Plain(module.wdtState == VLXSIM_WDT_RUNNING ? Seconds(module.timeLeftMs) : "-");
        case Column::Margin: {
            const std::string text = Margin(module);
            return {style.colour && NearMiss(module) ? kRed + text + kReset : text, text.size()};
        }
        case Column::Int:
            return Plain(module.interruptEnabled ? "on" : "off");
        case Column::Status:
            return Plain(StatusBits(module.status, style.wide));
    }
    // Reached only by a value that none of the cases names; its cell is blank.
    return {};
}

// A slot without a usable module: its number, and what is there in place of the module.
Cell EmptyCell(int slot, const vlxsim_ModuleState& module, Column column, bool first,
               const Layout& layout) {
    if (column == Column::Slot) {
        return Plain(std::to_string(slot));
    }
    // The text goes into one column only, the first that is not the slot; the rest of the row is
    // blank.
    if (!first) {
        return {};
    }
    // The raw form leaves out the hint, whose blank would be written as \x20.
    Cell cell = Plain(!module.damaged ? "empty"
                      : layout.raw    ? "DAMAGED"
                                      : "DAMAGED (vlxsim reset)");
    // Keeps the text out of the column's measure: the 22 characters of the damaged text would
    // otherwise stretch a MODULE column that needs 6.
    cell.spans = true;
    return cell;
}

using Row = std::vector<Cell>;

using Modules = std::vector<vlxsim_ModuleState>;

Modules ReadModules() {
    Modules modules(VLXSIM_SLOTS);
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_ReadModule(slot, &modules[static_cast<std::size_t>(slot)]);
    }
    return modules;
}

std::vector<Row> ModuleRows(const Modules& modules, const Style& style, const Layout& layout) {
    std::vector<Row> rows;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        const vlxsim_ModuleState& module = modules[static_cast<std::size_t>(slot)];
        // Damage counts before presence: a module marked as both is shown as damaged.
        const bool usable = module.present && !module.damaged;
        Row row;
        bool first = true;
        for (const Column column : layout.columns) {
            row.push_back(usable ? ModuleCell(slot, module, column, style)
                                 : EmptyCell(slot, module, column, first, layout));
            // Stays true past a leading SLOT, so the text for an empty slot goes into the column
            // after it. When SLOT is the only column, such a row shows just its number.
            first = first && column == Column::Slot;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// A blank, a backslash or a control character inside a raw field is written as \xHH, so that
// every line splits at its blanks into the same fields.
std::string RawField(const std::string& text) {
    std::string field;
    // Taken as unsigned, so that bytes of 0x80 and over are kept as they are; as negative values
    // they would count as control characters. "running, 1.5 s left" becomes
    // "running,\x201.5\x20s\x20left".
    for (const unsigned char c : text) {
        field += c <= ' ' || c == '\\' || c == 0x7f ? Format("\\x%02x", c)
                                                    : std::string(1, static_cast<char>(c));
    }
    return field;
}

// Each column's width: its least, its heading's, its widest cell's (a spanning cell aside).
std::vector<std::size_t> Widths(const Row& headings, const std::vector<Row>& rows,
                                const Layout& layout, const Style& style) {
    std::vector<std::size_t> widths;
    for (std::size_t i = 0; i < layout.columns.size(); ++i) {
        const ColumnInfo& info = Info(layout.columns[i]);
        std::size_t width =
            static_cast<std::size_t>(style.wide ? info.wideWidth : info.narrowWidth);
        width = std::max(width, headings[i].width);  // with or without them, the same table
        for (const Row& row : rows) {
            if (!row[i].spans) {
                width = std::max(width, row[i].width);
            }
        }
        widths.push_back(width);
    }
    return widths;
}

std::size_t TableWidth(const std::vector<std::size_t>& widths) {
    // One blank between neighbours: widths 4, 6 and 2 make 12 + 2 = 14. The empty case is apart
    // because 0 - 1 would wrap round.
    std::size_t total = widths.empty() ? 0 : widths.size() - 1;
    for (const std::size_t width : widths) {
        total += width;
    }
    return total;
}

std::string Line(const Row& row, const std::vector<std::size_t>& widths, bool raw) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) {
            line += ' ';
        }
        if (raw) {
            line += RawField(row[i].text);
            continue;
        }
        line += row[i].text;
        // The last cell gets no padding, nor does one wider than its column, as a spanning text
        // can be; the comparison also keeps the unsigned subtraction from wrapping.
        if (i + 1 < row.size() && row[i].width < widths[i]) {
            line.append(widths[i] - row[i].width, ' ');
        }
    }
    if (!raw) {
        // Trims the padding of blank cells after a spanning text. On a line of blanks alone the
        // search gives npos, and npos + 1 is 0, so the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
    }
    return line + "\n";
}

}  // namespace

// Status inserts its note just before the last character, so each form must end in a single
// newline.
std::string BackplaneLine() {
    const std::string path = vlxsim_BackplanePath();
    if (path.empty()) {
        return "backplane: this process's own\n";
    }
    return "backplane: " + Printable(path) + "\n";
}

// The wide set leaves out LEFT, because its WATCHDOG text already tells the time left; it has
// LAMPS and INT in addition.
std::vector<Column> DefaultColumns(bool wide) {
    if (wide) {
        return {Column::Slot, Column::Module,   Column::Channels, Column::Outputs, Column::Lamps,
                Column::Safe, Column::Watchdog, Column::Margin,   Column::Int,     Column::Status};
    }
    return {Column::Slot,     Column::Module, Column::Channels, Column::Outputs, Column::Safe,
            Column::Watchdog, Column::Left,   Column::Margin,   Column::Status};
}

// "+lamps" adds to the default columns, "slot,lamps" replaces them. Names match in either case,
// and a name given twice gives two columns. `columns` is written only on success, `error` only on
// failure.
bool ParseColumns(const std::string& text, bool wide, std::vector<Column>* columns,
                  std::string* error) {
    const bool added = !text.empty() && text[0] == '+';
    std::vector<Column> chosen = added ? DefaultColumns(wide) : std::vector<Column>{};
    const std::string names = added ? text.substr(1) : text;
    // `start` may equal the length, so that an empty list or a comma at the end yields an empty
    // name, which is then refused: "SLOT," fails.
    for (std::size_t start = 0, end; start <= names.size(); start = end + 1) {
        end = std::min(names.find(',', start), names.size());
        const std::string name = names.substr(start, end - start);
        const ColumnInfo* found = nullptr;
        for (const ColumnInfo& info : kColumns) {
            // The lengths are compared first because strncasecmp looks only at the given number of
            // characters: "S" would otherwise match SLOT, and an empty name every column.
            if (name.size() == std::strlen(info.name) &&
                strncasecmp(name.c_str(), info.name, name.size()) == 0) {
                found = &info;
            }
        }
        if (found == nullptr) {
            *error = "no column \"" + name + "\" (columns: " + ColumnNames() + ")";
            return false;
        }
        chosen.push_back(found->column);
    }
    *columns = std::move(chosen);
    return true;
}

std::string ColumnNames() {
    std::string names;
    for (const ColumnInfo& info : kColumns) {
        names += names.empty() ? "" : ",";
        names += info.name;
    }
    return names;
}

std::string StatusTable(const Style& style) {
    Layout layout;
    layout.columns = DefaultColumns(style.wide);
    return StatusTable(style, layout);
}

std::string StatusTable(const Style& style, const Layout& chosen) {
    // Read once, before any layout, so that each pass works on the same states and only the
    // columns change.
    const Modules modules = ReadModules();
    Layout layout = chosen;
    Row headings;
    std::vector<Row> rows;
    std::vector<std::size_t> widths;
    // Everything is made again after a column goes: cells and widths match the columns by index,
    // and the text for an empty slot may have to move to another column.
    const auto lay = [&] {
        headings.clear();
        for (const Column column : layout.columns) {
            headings.push_back(Plain(layout.raw ? Info(column).name : Info(column).heading));
        }
        rows = ModuleRows(modules, style, layout);
        widths = Widths(headings, rows, layout, style);
    };
    lay();
    // Too wide for the terminal: the columns that matter least give way, one at a time.
    for (const Column drop : kDropOrder) {
        // Tested before each drop, so a table that fits loses nothing. Raw tables and a width of 0
        // or less have no limit. If the whole list is used up, what is left is printed even when
        // it is still too wide.
        if (layout.raw || layout.fitWidth <= 0 ||
            TableWidth(widths) <= static_cast<std::size_t>(layout.fitWidth)) {
            break;
        }
        // Removes every copy of the column; if it was not among the chosen ones, the layout stays
        // the same.
        std::erase_if(layout.columns, [&](Column column) { return column == drop; });
        lay();
    }
    std::string table = layout.headings ? Line(headings, widths, layout.raw) : "";
    for (const Row& row : rows) {
        table += Line(row, widths, layout.raw);
    }
    // The delay lines are not part of the fitting and may be wider than the table.
    return table + DelayLines();
}

std::string StatusJson() {
    std::string json = Format("{\n  \"version\": %d,\n  \"backplane\": ", kJsonVersion) +
                       JsonString(vlxsim_BackplanePath()) + ",\n  \"slots\": [";
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        vlxsim_ModuleState module{};
        vlxsim_ReadModule(slot, &module);
        // The separator goes before each entry, so that it is right whichever of the two forms the
        // entry takes.
        json += slot == 0 ? "\n" : ",\n";
        // Such a slot has only these three keys, so a program must look at "present" before it
        // reads any other.
        if (module.damaged || !module.present) {
            json += Format("    {\"slot\": %d, \"present\": false, \"damaged\": %s}", slot,
                           module.damaged ? "true" : "false");
            continue;
        }
        // Each bit brings its own leading comma, as the list follows "word" directly inside the
        // status object.
        std::string bits;
        for (const steer::StatusBit& bit : steer::kStatusBits) {
            bits +=
                Format(", \"%s\": %s", bit.jsonName, module.status & bit.bit ? "true" : "false");
        }
        // The values must keep the order and types of the format. The margin's temporary string
        // lives until the whole statement ends, so its c_str() is still valid while Format runs.
        json += Format(
            "    {\"slot\": %d, \"present\": true, \"damaged\": false, \"channels\": %d, "
            "\"outputs\": %u, \"safeValue\": %u, \"watchdog\": \"%s\", \"timeoutSeconds\": %d, "
            "\"timeLeftMs\": %" PRId64
            ", \"leastMarginMs\": %s, \"interruptEnabled\": %s, "
            "\"failing\": %s, \"expiries\": %" PRIu64 ", \"interrupts\": %" PRIu64
            ", \"refreshes\": %" PRIu64 ", \"status\": {\"word\": %u%s}}",
            slot, module.channels, module.outputs, module.safeValue,
            steer::WatchdogStateName(module.wdtState), module.timeoutSeconds, module.timeLeftMs,
            module.leastMarginMs < 0 ? "null" : std::to_string(module.leastMarginMs).c_str(),
            module.interruptEnabled ? "true" : "false", module.failing ? "true" : "false",
            module.expiries, module.interrupts, module.refreshes, module.status, bits.c_str());
    }
    return json + "\n  ],\n  \"delays\": " + DelaysJson() + "\n}\n";
}

}  // namespace vlxsim::cli
