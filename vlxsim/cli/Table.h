#pragma once
// The backplane as rows of text or as JSON.

#include <string>

namespace vlxsim::cli {

struct Style {
    bool colour;  // ANSI colours, on a terminal that takes them
    bool wide;    // every column, lamps and the status bits' full names: wider than 80
};

// The version of the JSON document's shape.
constexpr int kJsonVersion = 1;

// What the table's first line says of the backplane it shows.
std::string BackplaneLine();
std::string StatusTable(const Style& style);
std::string StatusJson();

}  // namespace vlxsim::cli
