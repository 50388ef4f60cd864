#pragma once
// Texts from outside (a path, a target) as they go into a one-line report: control characters
// and backslashes are escaped, so that a newline in a path cannot split the line nor an escape
// sequence reach the terminal.

#include <cstdio>
#include <string>
#include <string_view>

namespace vlxsim {

inline std::string Printable(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            shown += "\\\\";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace vlxsim
