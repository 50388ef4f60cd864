#include "vlxsim/cli/run/TapWriter.h"

namespace vlxsim::cli::run {
namespace {

// A test's description ends at a "#", which would start a directive.
std::string Description(const std::string& name) {
    std::string text;
    for (const char c : name) {
        if (c == '#' || c == '\\') {
            text += '\\';
        }
        text += c;
    }
    return text;
}

// A YAML scalar in double quotes.
std::string Quoted(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string TapWriter::Start(int expectations) {
    return "TAP version 13\n1.." + std::to_string(expectations) + "\n";
}

std::string TapWriter::Header(const std::string& file) {
    return "# " + Description(file) + "\n";
}

std::string TapWriter::Line(const Finding& finding) {
    if (finding.isNote) {
        return "# " + Description(finding.name) + ": " + finding.found + "\n";
    }
    ++m_number;
    (finding.passed ? m_passed : m_failed) += 1;
    std::string text = std::string(finding.passed ? "ok " : "not ok ") + std::to_string(m_number) +
                       " - " + Description(finding.name) + "\n";
    if (!finding.passed) {
        text += "  ---\n  expected: " + Quoted(finding.expected) +
                "\n  found: " + Quoted(finding.found) + "\n  at: " + Quoted(finding.at) +
                "\n  ...\n";
    }
    return text;
}

std::string TapWriter::Footer(const ScenarioReport& report) {
    if (report.ran) {
        return "";
    }
    return "# " + Description(report.file) + (report.stopped ? ": " : " could not run: ") +
           report.whyNot + "\n";
}

std::string TapWriter::End() const {
    return std::to_string(m_passed) + " passed, " + std::to_string(m_failed) + " failed\n";
}

}  // namespace vlxsim::cli::run
