#pragma once
// What running a scenario found: a result for each expectation, in order, with the notes made
// on the way (an action the library refused), for the TAP and JUnit writers.

#include <optional>
#include <string>
#include <vector>

namespace vlxsim::cli::run {

struct Finding {
    bool isNote = false;  // a note, not an expectation
    bool passed = false;
    bool error = false;  // not checked at all: the scenario could not go on, for `found`
    std::string name;    // FILE:LINE: the statement
    std::string at;      // FILE:LINE
    std::string expected;
    std::string found;
    double seconds = 0;  // real time it took
};

struct ScenarioReport {
    std::string file;
    std::vector<Finding> findings;
    double seconds = 0;
    bool ran = true;       // false: it could not run, for the reason given
    bool stopped = false;  // by a signal, whyNot says which
    std::string whyNot;
    std::optional<std::string> recording;  // the recording written for it, if any
    std::optional<std::string> timeline;   // the recording's HTML timeline, if drawn
    std::string output;                    // what its programs wrote on standard output, as kept
    std::string errors;                    // and on standard error
    int Passed() const { return Count(true); }
    int Failed() const { return Count(false); }
    // Those of the failed that were never checked.
    int Errors() const {
        int count = 0;
        for (const Finding& finding : findings) {
            count += !finding.isNote && finding.error ? 1 : 0;
        }
        return count;
    }

  private:
    int Count(bool passed) const {
        int count = 0;
        for (const Finding& finding : findings) {
            count += !finding.isNote && finding.passed == passed ? 1 : 0;
        }
        return count;
    }
};

}  // namespace vlxsim::cli::run
