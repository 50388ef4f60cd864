#include "vlxsim/cli/run/TapWriter.h"

#include <algorithm>
#include <cstdio>

#include "vlxsim/cli/XmlText.h"

namespace vlxsim::cli::run {
namespace {

// TAP is text, and its YAML must be: a byte that is no UTF-8 (or U+FFFE, U+FFFF) written out as
// \xHH, as control characters are in the texts from outside.
std::string AsText(const std::string& text) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            shown += text[i];
        } else if (const std::size_t length = xml_text::AllowedSequence(text, i)) {
            shown.append(text, i, length);
            i += length - 1;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            shown += code;
        }
    }
    return shown;
}

// A test's description ends at a "#", which would start a directive: it is written "\#", and
// the backslashes just before it doubled, as a reader pairs each backslash with what follows.
// Any other backslash stays single, as the scenario has it.
std::string Description(const std::string& name) {
    std::string text;
    std::size_t backslashes = 0;  // just before the character
    for (const char c : AsText(name)) {
        if (c == '#') {
            text.append(backslashes, '\\');
            text += '\\';
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
        text += c;
    }
    return text;
}

bool IsControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// A YAML scalar: in single quotes, where nothing but the quote is escaped, so that a pattern
// reads as the scenario has it; in double quotes, with escapes, when it holds a control
// character, which single quotes cannot carry.
std::string Quoted(const std::string& given) {
    const std::string text = AsText(given);
    const bool plain = std::none_of(text.begin(), text.end(), IsControl);
    std::string quoted = plain ? "'" : "\"";
    for (const char c : text) {
        if (plain) {
            quoted += c == '\'' ? "''" : std::string(1, c);
        } else if (IsControl(c)) {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(c));
            quoted += code;
        } else {
            if (c == '"' || c == '\\') {
                quoted += '\\';
            }
            quoted += c;
        }
    }
    return quoted + (plain ? "'" : "\"");
}

}  // namespace

std::string TapWriter::Start(int points) {
    return "TAP version 13\n1.." + std::to_string(points) + "\n";
}

int TapWriter::Points(const Scenario& scenario) {
    return std::max(scenario.Expectations(), 1);
}

std::string TapWriter::Header(const std::string& file) {
    return "# " + Description(file) + "\n";
}

std::string TapWriter::Line(const Finding& finding) {
    if (finding.isNote) {
        return "# " + Description(finding.name) + ": " + AsText(finding.found) + "\n";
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
    std::string text;
    if (report.Passed() + report.Failed() == 0) {
        // No expectation said whether it ran: its own point does.
        Finding ran;
        ran.name = report.file;
        ran.at = report.file;
        ran.passed = report.ran;
        ran.expected = "the scenario to run";
        ran.found = report.ran ? "it ran" : report.whyNot;
        text = Line(ran);
    }
    if (report.ran) {
        return text;
    }
    return text + "# " + Description(report.file) + (report.stopped ? ": " : " could not run: ") +
           AsText(report.whyNot) + "\n";
}

std::string TapWriter::End() const {
    return std::to_string(m_passed) + " passed, " + std::to_string(m_failed) + " failed\n";
}

}  // namespace vlxsim::cli::run
