#include "vlxsim/cli/run/JunitWriter.h"

#include <cstdio>

namespace vlxsim::cli::run {
namespace {

// Text for an attribute or an element: markup escaped, and what XML 1.0 cannot hold (control
// characters other than tab and newline) shown as \xNN.
std::string Escaped(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\n':
                escaped += "&#10;";
                break;
            default:
                if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\x%02x", byte);
                    escaped += code;
                } else {
                    escaped += c;
                }
        }
    }
    return escaped;
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// The suite's name, the file without its folders and ".vlx".
std::string SuiteName(const std::string& file) {
    std::string name = file.substr(file.find_last_of('/') + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vlx") == 0) {
        name.resize(name.size() - 4);
    }
    return name;
}

}  // namespace

std::string JunitXml(const std::vector<ScenarioReport>& reports) {
    int tests = 0;
    int failures = 0;
    double seconds = 0;
    for (const ScenarioReport& report : reports) {
        tests += report.Passed() + report.Failed();
        failures += report.Failed();
        seconds += report.seconds;
    }
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"vlxsim run\" tests=\"" +
        std::to_string(tests) + "\" failures=\"" + std::to_string(failures) + "\" time=\"" +
        Seconds(seconds) + "\">\n";
    for (const ScenarioReport& report : reports) {
        const std::string suite = Escaped(SuiteName(report.file));
        xml += "  <testsuite name=\"" + suite + "\" file=\"" + Escaped(report.file) +
               "\" tests=\"" + std::to_string(report.Passed() + report.Failed()) +
               "\" failures=\"" + std::to_string(report.Failed()) + "\" errors=\"" +
               (report.ran ? "0" : "1") + "\" time=\"" + Seconds(report.seconds) + "\">\n";
        if (report.recording) {
            xml += "    <properties>\n      <property name=\"recording\" value=\"" +
                   Escaped(*report.recording) + "\"/>\n";
            if (report.timeline) {
                xml += "      <property name=\"timeline\" value=\"" + Escaped(*report.timeline) +
                       "\"/>\n";
            }
            xml += "    </properties>\n";
        }
        for (const Finding& finding : report.findings) {
            if (finding.isNote) {
                continue;
            }
            xml += "    <testcase classname=\"" + suite + "\" name=\"" + Escaped(finding.name) +
                   "\" time=\"" + Seconds(finding.seconds) + "\"";
            if (finding.passed) {
                xml += "/>\n";
                continue;
            }
            const std::string message = "expected " + finding.expected + ", found " + finding.found;
            xml += ">\n      <failure message=\"" + Escaped(message) + "\" type=\"expectation\">" +
                   Escaped("expected: " + finding.expected + "\nfound: " + finding.found +
                           "\nat: " + finding.at) +
                   "</failure>\n    </testcase>\n";
        }
        if (!report.ran) {
            xml += "    <system-err>" + Escaped(report.file + " could not run: " + report.whyNot) +
                   "</system-err>\n";
        }
        xml += "  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

}  // namespace vlxsim::cli::run
