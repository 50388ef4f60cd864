#include "vlxsim/cli/run/Pattern.h"

#include <regex>

namespace vlxsim::cli::run {

struct Pattern::Compiled {
    std::regex regex;
};

bool Pattern::Valid(const std::string& text) {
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
