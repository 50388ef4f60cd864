#pragma once
// The backplane as rows of text or as JSON.

#include <string>

namespace vlxsim_cli {

struct Style {
    bool colour;  // ANSI colours, on a terminal that takes them
};

std::string StatusTable(const Style& style);
std::string StatusJson();

}  // namespace vlxsim_cli
