#pragma once
// A scenario file as read: its settings, then its statements in order, each with where it stands
// in the file, so that every report names the line.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vlxsim/cli/steer/Steering.h"

namespace vlxsim::cli::run {

enum class ClockKind { kVirtual, kReal };

enum class Verb {
    // Actions
    kWrite,
    kSafe,
    kArm,
    kRefresh,
    kRefreshEvery,
    kDisarm,
    kInterrupt,
    kExpire,
    kFail,
    kDelay,
    kHeal,
    kReset,
    kWait,
    kSpawn,
    kStop,
    // Expectations: each is one TAP line
    kExpectOutputs,
    kExpectStatus,
    kExpectState,
    kExpectRefreshed,
    kExpectMargin,
    kExpectNoExpiry,
    kExpectInterrupt,  // a callback of the program under test ran
    kExpectRaised,     // the backplane raised an interrupt
    kExpectLine,
    kExpectExit,
    kExpectExpiry,     // the expiry came within D of the deadline the last refresh set
    kExpectExpiries,   // so many expiries since the scenario began
    kExpectRefreshes,  // so many refreshes since the scenario began
};

// The statements that steer the backplane, read and carried out as the command's verbs are.
struct SteeringStatement {
    const char* word;
    Verb verb;
    steer::Verb steers;
};
inline constexpr SteeringStatement kSteeringStatements[] = {
    {"fail", Verb::kFail, steer::Verb::kFail},    {"delay", Verb::kDelay, steer::Verb::kDelay},
    {"heal", Verb::kHeal, steer::Verb::kHeal},    {"expire", Verb::kExpire, steer::Verb::kExpire},
    {"reset", Verb::kReset, steer::Verb::kReset},
};

struct Statement {
    Verb verb = Verb::kWait;
    int line = 0;
    int column = 0;
    std::string source;      // the statement as written, without its comment
    int slot = 0;            // VLXSIM_ALL_SLOTS for "all"
    int op = -1;             // fail, delay: the operation (vlxsim_Op); fail without one: -1
    std::int64_t value = 0;  // a value, seconds, an exit code, a count, a state (vlxsim_WdtState)
    std::int64_t count = 0;  // fail, delay: how many calls (VLXSIM_EVERY_CALL: every one)
    std::int64_t ms = 0;     // a duration: the wait, the period, the delay, the window
    std::int64_t forMs = 0;  // refresh every, expect refreshed: how long
    std::int64_t withinMs = 0;  // within D; 0 without, when it must hold at once
    bool flag = false;          // arm: with the interrupt; interrupt: on; spawn: output to a pipe
    std::string text;           // expect line: the regular expression
    std::vector<std::string> command;  // spawn
    bool IsExpectation() const { return verb >= Verb::kExpectOutputs; }
    // What a steering statement asks of the backplane; none for any other.
    std::optional<steer::Steering> AsSteering() const {
        for (const SteeringStatement& steering : kSteeringStatements) {
            if (steering.verb == verb) {
                return steer::Steering{steering.steers, slot, op, count, ms, false, {}};
            }
        }
        return std::nullopt;
    }
};

struct Scenario {
    std::string file;  // as named on the command line
    ClockKind clock = ClockKind::kVirtual;
    std::string target;   // modbus://..., or empty for this machine's backplane
    std::string modules;  // as vlxsim config takes them; empty: left as they are
    bool modulesGiven = false;
    // clock real: a backplane file of the scenario's own, which its programs are pointed at,
    // rather than the one every program shares. A virtual clock's is always its own.
    bool privateBackplane = false;
    // clock virtual with a program under test: a clock read of a thread that never waits moves
    // the clock on this far, and this much real time without progress fails the scenario; 0
    // leaves each to the clock's default.
    std::int64_t quantumNs = 0;
    std::int64_t boundMs = 0;
    // Whether it runs a program under test on the virtual clock.
    bool VirtualProgram() const {
        return clock == ClockKind::kVirtual &&
               std::any_of(statements.begin(), statements.end(),
                           [](const Statement& s) { return s.verb == Verb::kSpawn; });
    }
    std::vector<Statement> statements;
    int Expectations() const {
        int count = 0;
        for (const Statement& statement : statements) {
            count += statement.IsExpectation() ? 1 : 0;
        }
        return count;
    }
};

}  // namespace vlxsim::cli::run
