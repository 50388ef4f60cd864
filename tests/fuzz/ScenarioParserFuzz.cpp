// Any text as a scenario file: it is read, or refused in one line that begins with the file's
// name, a line and a column within the text, with every control character escaped. Its
// expected lines' patterns compile and match.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "vlxsim/cli/run/Pattern.h"
#include "vlxsim/cli/run/ScenarioParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vlxsim::cli::run::Scenario scenario;
    std::string error;
    if (vlxsim::cli::run::ParseScenario(text, "fuzzed.vlx", &scenario, &error)) {
        for (const vlxsim::cli::run::Statement& statement : scenario.statements) {
            if (statement.line < 1 || statement.column < 1 || statement.source.empty()) {
                __builtin_trap();
            }
            // A pattern read is one that compiles, and matches in linear time.
            if (statement.verb == vlxsim::cli::run::Verb::kExpectLine) {
                (void)vlxsim::cli::run::Pattern(statement.text).FoundIn(statement.source);
            }
        }
        return 0;
    }
    const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
    std::size_t end = 0;
    const long line = error.rfind("fuzzed.vlx:", 0) == 0 ? std::stol(error.substr(11), &end) : 0;
    if (line < 1 || line > lines || error[11 + end] != ':' ||
        std::any_of(error.begin(), error.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        __builtin_trap();
    }
    return 0;
}
