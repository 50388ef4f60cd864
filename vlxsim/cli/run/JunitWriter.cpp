/*
 * Turns the reports of a run into one JUnit XML text. JunitXml goes over the reports twice, first
 * for the totals that the root element needs up front, then to write a suite for each report with
 * its cases and captured output. NeedsOwnCase is asked in both passes, so that the totals and the
 * suites' counts agree.
 */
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
    // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so the whole name is kept.
    // "a/b/blink.vlx" becomes "blink".
    std::string name = file.substr(file.find_last_of('/') + 1);
    // Longer than four, so a file called just ".vlx" does not end up with an empty name.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".vlx") == 0) {
        name.resize(name.size() - 4);
    }
    return name;
}

// A scenario that could not run, and left no expectation to say so, is a test case of its own.
bool NeedsOwnCase(const ScenarioReport& report) {
    // An error among the findings already shows that the scenario did not run; a further case
    // would count it twice.
    return !report.ran && report.Errors() == 0;
}

std::string Counts(int tests, int failures, int errors) {
    return "tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"" + std::to_string(errors) + "\"";
}

// The suite name must come escaped already, as it is pasted in as it is; the finding's own texts
// are escaped here.
std::string TestCase(const std::string& suite, const Finding& finding) {
    std::string xml = "    <testcase classname=\"" + suite + "\" name=\"" +
                      XmlEscaped(finding.name) + "\" time=\"" + Seconds(finding.seconds) + "\"";
    if (finding.passed) {
        return xml + "/>\n";
    }
    // An error tells only what was found, since no expectation was judged.
    if (finding.error) {
        return xml + ">\n      <error message=\"" + XmlEscaped(finding.found) +
               "\" type=\"not run\">" + XmlEscaped("at: " + finding.at, true) +
               "</error>\n    </testcase>\n";
    }
    const std::string message = "expected " + finding.expected + ", found " + finding.found;
    return xml + ">\n      <failure message=\"" + XmlEscaped(message) + "\" type=\"expectation\">" +
           XmlEscaped("expected: " + finding.expected + "\nfound: " + finding.found +
                          "\nat: " + finding.at,
                      true) +
           "</failure>\n    </testcase>\n";
}

}  // namespace

std::string JunitXml(const std::vector<ScenarioReport>& reports) {
    int tests = 0;
    int failures = 0;
    int errors = 0;
    double seconds = 0;
    for (const ScenarioReport& report : reports) {
        const int own = NeedsOwnCase(report) ? 1 : 0;
        tests += report.Passed() + report.Failed() + own;
        // Failed includes the errors, which JUnit counts apart: 5 passed and 3 failed with 1 error
        // among them give 8 tests, 2 failures and 1 error.
        failures += report.Failed() - report.Errors();
        errors += report.Errors() + own;
        seconds += report.seconds;
    }
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"vlxsim run\" " +
        Counts(tests, failures, errors) + " time=\"" + Seconds(seconds) + "\">\n";
    for (const ScenarioReport& report : reports) {
        const std::string suite = XmlEscaped(SuiteName(report.file));
        const int own = NeedsOwnCase(report) ? 1 : 0;
        xml += "  <testsuite name=\"" + suite + "\" file=\"" + XmlEscaped(report.file) + "\" " +
               Counts(report.Passed() + report.Failed() + own, report.Failed() - report.Errors(),
                      report.Errors() + own) +
               " time=\"" + Seconds(report.seconds) + "\">\n";
        // Properties go before the test cases and the captured output after them, the order JUnit
        // readers expect. A timeline is written only along with a recording.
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
            // A finding that gets a case here must also be counted by Passed or Failed, or the
            // suite's test count is off.
            if (!finding.isNote) {
                xml += TestCase(suite, finding);
            }
        }
        if (own) {
            Finding notRun;
            notRun.name = report.file;
            notRun.at = report.file;
            // The reason goes into found because that is the text TestCase writes for an error.
            notRun.found = report.whyNot;
            notRun.error = true;
            xml += TestCase(suite, notRun);
        }
        if (!report.output.empty()) {
            xml += "    <system-out>" + XmlEscaped(report.output, true) + "</system-out>\n";
        }
        if (!report.errors.empty()) {
            xml += "    <system-err>" + XmlEscaped(report.errors, true) + "</system-err>\n";
        }
        xml += "  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

}  // namespace vlxsim::cli::run
