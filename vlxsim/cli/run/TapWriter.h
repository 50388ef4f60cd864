#pragma once
// The scenarios' findings as TAP version 13 (what Debian's prove reads): the plan, a line for
// each expectation, a YAML block for each failure, then "N passed, N failed".

#include <string>

#include "vlxsim/cli/run/Report.h"
#include "vlxsim/cli/run/Scenario.h"

namespace vlxsim::cli::run {

class TapWriter {
  public:
    // The header and the plan, for the count of test points in every scenario.
    static std::string Start(int points);
    // A scenario's test points: one for each expectation, or for one without any a point of its
    // own, that it ran, so that one that could not run fails visibly.
    static int Points(const Scenario& scenario);
    // One scenario's lines: the comment that names its file, then a line for each finding as
    // it is made, numbered on from the last, then the comment on why it stopped, if it did,
    // after the point of a scenario without expectations.
    static std::string Header(const std::string& file);
    std::string Line(const Finding& finding);
    std::string Footer(const ScenarioReport& report);
    std::string End() const;

  private:
    int m_number = 0;
    int m_passed = 0;
    int m_failed = 0;
};

}  // namespace vlxsim::cli::run
