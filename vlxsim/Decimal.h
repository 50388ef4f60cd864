#pragma once
// The one reading of a decimal number from outside, for the library (a variable, a target, a
// profile) and the `vlxsim` command (its arguments) alike; header-only, so the command, which
// calls only the library's exported interface, compiles its own copy in: digits only, no
// blanks, no sign, no leading zeros (but "0" itself), within [low, high]. " 3", "+3" and "03"
// are all refused alike.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vlxsim {

inline std::optional<std::int64_t> ParseDecimal(std::string_view text, std::int64_t low,
                                                std::int64_t high) {
    if (text.empty() || text.size() > 18 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

}  // namespace vlxsim
