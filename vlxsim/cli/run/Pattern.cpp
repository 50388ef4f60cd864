#include "vlxsim/cli/run/Pattern.h"

#include <regex>

namespace vlxsim::cli::run {

struct Pattern::Compiled {
    std::regex regex;
};

bool Pattern::Valid(const std::string& text) {
    // libstdc++ reads the numbers of a back-reference or a repeat count into an int without a
    // bound: a long run of digits would overflow it.
    std::size_t digits = 0;
    for (const char c : text) {
        digits = c >= '0' && c <= '9' ? digits + 1 : 0;
        if (digits > 6) {
            return false;
        }
    }
    try {
        std::regex checked(text);
        return true;
    } catch (const std::regex_error&) {
        return false;
    }
}

Pattern::Pattern(const std::string& text) : m_compiled(new Compiled{std::regex(text)}) {}

Pattern::~Pattern() = default;

bool Pattern::FoundIn(const std::string& line) const {
    return std::regex_search(line, m_compiled->regex);
}

}  // namespace vlxsim::cli::run
