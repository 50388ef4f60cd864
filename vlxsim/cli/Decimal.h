#pragma once
// The command's one reading of a number in its arguments (a slot, a count, a port, seconds,
// clients): digits only, no blank, no sign, no leading zero (but "0" itself), within
// [low, high]. " 3", "+3" and "03" are refused alike. The library reads its own inputs the same
// way, but the command uses only the library's exported interface, so it has its own.

#include <cstdint>
#include <optional>
#include <string_view>

namespace vlxsim::cli {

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

}  // namespace vlxsim::cli
