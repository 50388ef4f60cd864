#pragma once
// The backplane as rows of text or as JSON.

#include <string>
#include <vector>

namespace vlxsim::cli {

struct Style {
    bool colour;  // ANSI colours, on a terminal that takes them
    bool wide;    // every column, lamps and the status bits' full names: wider than 80
};

// The table's columns, in the order the default table shows them.
enum class Column {
    Slot,
    Module,
    Channels,
    Outputs,
    Lamps,
    Safe,
    Watchdog,
    Left,
    Margin,
    Int,
    Status
};

// Which columns a table has and how it is laid out.
struct Layout {
    std::vector<Column> columns;
    bool headings = true;
    bool raw = false;  // one space between fields, no padding, a blank inside a field as \x20
    int fitWidth = 0;  // columns that do not fit in this many characters are dropped; 0: all
};

// The columns of the table in 80 columns, or of the wide one.
std::vector<Column> DefaultColumns(bool wide);

// "SLOT,OUTPUTS" (any case), or "+LAMPS" for the default columns and those; false with what is
// wrong.
bool ParseColumns(const std::string& text, bool wide, std::vector<Column>* columns,
                  std::string* error);

// The names -o takes, comma separated.
std::string ColumnNames();

// The version of the JSON document's shape.
constexpr int kJsonVersion = 1;

// What the table's first line says of the backplane it shows.
std::string BackplaneLine();
std::string StatusTable(const Style& style);
std::string StatusTable(const Style& style, const Layout& layout);
std::string StatusJson();

}  // namespace vlxsim::cli
