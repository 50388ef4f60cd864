#pragma once
// Reads a scenario file's text into its settings and statements, and refuses, before anything
// runs, a statement that the scenario's setting cannot carry out.

#include <cstdint>
#include <optional>
#include <string>

#include "vlxsim/cli/run/Scenario.h"

namespace vlxsim::cli::run {

// False with "FILE:LINE:COLUMN: what" (control characters escaped) when the text cannot be read
// or asks for what its setting lacks.
bool ParseScenario(const std::string& text, const std::string& file, Scenario* scenario,
                   std::string* error);

// The largest scenario file vlxsim run reads.
constexpr std::size_t kLargestScenarioBytes = 1 << 20;

// Whether a modbus:// target is vlxsim serve (its profile, the default), with a backplane of
// this machine behind it that faults and the backplane's counts reach.
bool ServedTarget(const std::string& target);

// "250ms", "1.5s", "2m": whole milliseconds, at most kLongestDurationMs.
constexpr std::int64_t kLongestDurationMs = 7LL * 24 * 3600 * 1000;
std::optional<std::int64_t> ParseDuration(const std::string& text);

// Decimal, or hexadecimal after 0x, of 32 bits at most.
std::optional<std::uint32_t> ParseValue(const std::string& text);

}  // namespace vlxsim::cli::run
