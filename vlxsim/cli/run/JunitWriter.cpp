#include "vlxsim/cli/run/JunitWriter.h"

#include <cstdio>

#include "vlxsim/cli/XmlText.h"

namespace vlxsim::cli::run {
namespace {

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
        const std::string suite = XmlEscaped(SuiteName(report.file));
        xml += "  <testsuite name=\"" + suite + "\" file=\"" + XmlEscaped(report.file) +
               "\" tests=\"" + std::to_string(report.Passed() + report.Failed()) +
               "\" failures=\"" + std::to_string(report.Failed()) + "\" errors=\"" +
               (report.ran ? "0" : "1") + "\" time=\"" + Seconds(report.seconds) + "\">\n";
        if (report.recording) {
            xml += "    <properties>\n      <property name=\"recording\" value=\"" +
                   XmlEscaped(*report.recording) + "\"/>\n";
            if (report.timeline) {
                xml += "      <property name=\"timeline\" value=\"" + XmlEscaped(*report.timeline) +
                       "\"/>\n";
            }
            xml += "    </properties>\n";
        }
        for (const Finding& finding : report.findings) {
            if (finding.isNote) {
                continue;
            }
            xml += "    <testcase classname=\"" + suite + "\" name=\"" + XmlEscaped(finding.name) +
                   "\" time=\"" + Seconds(finding.seconds) + "\"";
            if (finding.passed) {
                xml += "/>\n";
                continue;
            }
            const std::string message = "expected " + finding.expected + ", found " + finding.found;
            xml += ">\n      <failure message=\"" + XmlEscaped(message) +
                   "\" type=\"expectation\">" +
                   XmlEscaped("expected: " + finding.expected + "\nfound: " + finding.found +
                              "\nat: " + finding.at) +
                   "</failure>\n    </testcase>\n";
        }
        if (!report.ran) {
            xml += "    <system-err>" +
                   XmlEscaped(report.file + (report.stopped ? ": " : " could not run: ") +
                              report.whyNot) +
                   "</system-err>\n";
        }
        xml += "  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

}  // namespace vlxsim::cli::run
