#pragma once
// The scenarios' findings as JUnit XML: a test suite for each file, a test case for each
// expectation, with its failure's message.

#include <string>
#include <vector>

#include "vlxsim/cli/run/Report.h"

namespace vlxsim::cli::run {

std::string JunitXml(const std::vector<ScenarioReport>& reports);

}  // namespace vlxsim::cli::run
