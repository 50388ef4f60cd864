/*
 * Turns the text of a scenario file into a Scenario, or into one error that names file, line and
 * column. ParseScenario goes line by line: LexLine splits the line, a Cursor hands out its words,
 * and the first word sends it to TakeSetting or ParseStatement. The helpers below them consume
 * words strictly from left to right and refuse one that does not fit by a Refusal, which
 * ParseScenario catches. Settings must come before statements, but FirstMisfit checks whether they
 * go together only once the whole text is read. The caller's Scenario is assigned only after that
 * check.
 */
#include "vlxsim/cli/run/ScenarioParser.h"

#include <algorithm>
#include <vector>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"
#include "vlxsim/cli/run/Pattern.h"
#include "vlxsim/cli/run/ScenarioLexer.h"
#include "vlxsim/cli/steer/Steering.h"
#include "vlxsim/cli/steer/Vocabulary.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::run {
namespace {

// Counted in bytes, without the line ending. The message in ParseScenario spells the number out,
// so the two must change together.
constexpr std::size_t kLongestLine = 4096;
// Counted in bytes once the lexer has turned \" into a plain quote. The message in TakePattern
// spells this number out too.
constexpr std::size_t kLongestPattern = 256;

using steer::Cursor;
using steer::Refusal;
using steer::Refuse;
using steer::TakeDuration;
using steer::TakeNumber;
using steer::TakeSlot;

// A quoted number is refused like a malformed one. The dereference at the end relies on Refuse not
// returning.
std::uint32_t TakeValue(Cursor& cursor) {
    const Token& token = cursor.Take("a value");
    const std::optional<std::uint32_t> value = token.quoted ? std::nullopt : ParseValue(token.text);
    if (!value) {
        Refuse(token, "a value of 32 bits, decimal or 0x hexadecimal, not \"" + token.text + "\"");
    }
    return *value;
}

// Without the word, withinMs keeps its 0 and the expectation must hold at once. The event
// expectations demand the word instead and do not come through here.
void TakeWithin(Cursor& cursor, Statement& statement) {
    if (cursor.TakeIf("within")) {
        statement.withinMs = TakeDuration(cursor);
    }
}

// A status word: a value, or bit names as vlxsim status prints them, comma separated.
std::uint32_t TakeStatusWord(Cursor& cursor) {
    const Token& token = cursor.Take("a status word, or bits such as EN,INT");
    if (!token.quoted) {
        // A number is tried first, so the bit names are looked at only when the word is not one.
        if (const std::optional<std::uint32_t> value = ParseValue(token.text)) {
            return *value;
        }
    }
    std::uint32_t word = 0;
    std::size_t start = 0;
    // Takes one name a turn. For "EN,INT" the first comma is at 2, giving "EN"; start becomes 3,
    // no further comma is found, and "INT" runs to the end of the word. A quoted token skips the
    // loop and falls through to the refusal.
    while (!token.quoted) {
        const std::size_t comma = token.text.find(',', start);
        // On the last name comma is npos, and the huge length is cut by substr to what is left.
        // After a trailing comma start equals the size, which substr still allows, and the name
        // comes out empty.
        const std::string name = token.text.substr(start, comma - start);
        bool known = false;
        for (const steer::StatusBit& bit : steer::kStatusBits) {
            if (name == bit.shortName || name == bit.name) {
                word |= bit.bit;
                known = true;
            }
        }
        // One unknown name refuses the whole word, even when the names before it were good.
        if (!known) {
            break;
        }
        if (comma == std::string::npos) {
            return word;
        }
        start = comma + 1;
    }
    Refuse(token,
           "a status word, or bits EN, TO, INT, SAFE joined by commas, not \"" + token.text + "\"");
}

std::int32_t TakeWatchdogState(Cursor& cursor) {
    const Token& state = cursor.Take("off, running or expired");
    const std::optional<std::int32_t> named =
        state.quoted ? std::nullopt : steer::ParseWatchdogState(state.text);
    if (!named) {
        Refuse(state, "off, running or expired, not \"" + state.text + "\"");
    }
    return *named;
}

// A regular expression the run can match in linear time, in double quotes.
std::string TakePattern(Cursor& cursor) {
    const Token& pattern = cursor.Take("a regular expression in double quotes");
    if (!pattern.quoted) {
        Refuse(pattern, "a regular expression goes in double quotes");
    }
    // Length is checked before the expression itself, so Pattern::Refusal is given at most 256
    // bytes.
    if (pattern.text.size() > kLongestPattern) {
        Refuse(pattern, "a regular expression of at most 256 characters");
    }
    if (const std::string refusal = Pattern::Refusal(pattern.text); !refusal.empty()) {
        Refuse(pattern, refusal);
    }
    return pattern.text;
}

// An expectation of a value read from the slot: outputs, status, state, expiries, refreshes.
void ParseReadingExpectation(const std::string& word, Cursor& cursor, Statement& statement) {
    if (word == "outputs" || word == "status") {
        statement.verb = word == "outputs" ? Verb::kExpectOutputs : Verb::kExpectStatus;
        statement.slot = TakeSlot(cursor, false);
        cursor.Expect("==");
        // Both words end up as 32 bits in value, but only status may be written as bit names.
        statement.value = word == "outputs" ? TakeValue(cursor) : TakeStatusWord(cursor);
        TakeWithin(cursor, statement);
    } else if (word == "state") {
        // The one reading expectation without "==": the state follows the slot directly.
        statement.verb = Verb::kExpectState;
        statement.slot = TakeSlot(cursor, false);
        statement.value = TakeWatchdogState(cursor);
        TakeWithin(cursor, statement);
    } else {
        statement.verb = word == "expiries" ? Verb::kExpectExpiries : Verb::kExpectRefreshes;
        statement.slot = TakeSlot(cursor, false);
        cursor.Expect("==");
        statement.value = TakeNumber(cursor, "a count from 0", 0, INT32_MAX);
        TakeWithin(cursor, statement);
    }
}

// An expectation over a stretch of time: refreshed, margin, no expiry.
void ParseTimingExpectation(const std::string& word, Cursor& cursor, Statement& statement) {
    if (word == "refreshed") {
        statement.verb = Verb::kExpectRefreshed;
        statement.slot = TakeSlot(cursor, false);
        cursor.Expect("every");
        cursor.Expect("<=");
        statement.ms = TakeDuration(cursor);
        cursor.Expect("for");
        statement.forMs = TakeDuration(cursor);
    } else if (word == "margin") {
        statement.verb = Verb::kExpectMargin;
        statement.slot = TakeSlot(cursor, false);
        cursor.Expect(">=");
        statement.ms = TakeDuration(cursor);
    } else {
        // "no" alone brought us here, so "expiry" is still to be taken, and it stands before the
        // slot.
        statement.verb = Verb::kExpectNoExpiry;
        cursor.Expect("expiry");
        statement.slot = TakeSlot(cursor, false);
        cursor.Expect("for");
        statement.forMs = TakeDuration(cursor);
    }
}

// An expectation of an event within a time: interrupt, raised, expiry, line, exit.
void ParseEventExpectation(const std::string& word, Cursor& cursor, Statement& statement) {
    if (word == "interrupt" || word == "raised") {
        statement.verb = word == "interrupt" ? Verb::kExpectInterrupt : Verb::kExpectRaised;
        statement.slot = TakeSlot(cursor, false);
        cursor.Expect("within");
        statement.withinMs = TakeDuration(cursor);
    } else if (word == "expiry") {
        // "within" measures the distance from a deadline here, not the time left to wait, and the
        // closing words "of last refresh" are required to say so.
        statement.verb = Verb::kExpectExpiry;
        statement.slot = TakeSlot(cursor, false);
        cursor.Expect("within");
        statement.withinMs = TakeDuration(cursor);
        cursor.Expect("of");
        cursor.Expect("last");
        cursor.Expect("refresh");
    } else if (word == "line") {
        statement.verb = Verb::kExpectLine;
        statement.text = TakePattern(cursor);
        cursor.Expect("within");
        statement.withinMs = TakeDuration(cursor);
    } else {
        statement.verb = Verb::kExpectExit;
        statement.value = TakeNumber(cursor, "an exit status from 0 to 255", 0, 255);
        cursor.Expect("within");
        statement.withinMs = TakeDuration(cursor);
    }
}

// Splits the expectations by the shape of what follows the word. A word added to one of the three
// groups needs its own branch in that group's function, since the last else there takes whatever
// is left without checking it.
void ParseExpectation(Cursor& cursor, Statement& statement) {
    const Token& what = cursor.Take(
        "what is expected (outputs, status, state, refreshed, "
        "margin, no expiry, interrupt, raised, line, exit, expiry, expiries, refreshes)");
    // A quoted text is not accepted as a keyword, so "outputs" in quotes is refused. The refusal
    // still shows what was written, as it uses what.text.
    const std::string& word = what.quoted ? std::string() : what.text;
    if (word == "outputs" || word == "status" || word == "state" || word == "expiries" ||
        word == "refreshes") {
        ParseReadingExpectation(word, cursor, statement);
    } else if (word == "refreshed" || word == "margin" || word == "no") {
        ParseTimingExpectation(word, cursor, statement);
    } else if (word == "interrupt" || word == "raised" || word == "expiry" || word == "line" ||
               word == "exit") {
        ParseEventExpectation(word, cursor, statement);
    } else {
        Refuse(what, "nothing called \"" + what.text + "\" can be expected");
    }
}

// Comes last in the chain of ParseStatement, after expect and the steering verbs, so a first word
// that no branch here knows is known nowhere and is refused.
void ParseAction(const Token& verb, Cursor& cursor, Statement& statement) {
    const std::string& word = verb.text;
    if (word == "write" || word == "safe") {
        statement.verb = word == "write" ? Verb::kWrite : Verb::kSafe;
        statement.slot = TakeSlot(cursor, false);
        statement.value = TakeValue(cursor);
    } else if (word == "arm") {
        statement.verb = Verb::kArm;
        statement.slot = TakeSlot(cursor, false);
        statement.value = TakeNumber(cursor, "a timeout in whole seconds, from 1", 1, INT32_MAX);
        statement.flag = cursor.TakeIf("interrupt");
    } else if (word == "refresh") {
        statement.verb = Verb::kRefresh;
        statement.slot = TakeSlot(cursor, false);
        // A plain refresh keeps kRefresh and both durations at 0. With "every", the period and the
        // "for" duration are both required.
        if (cursor.TakeIf("every")) {
            statement.verb = Verb::kRefreshEvery;
            statement.ms = TakeDuration(cursor);
            // A zero period would leave time standing still between refreshes. The refusal points
            // at the statement's first word, since the duration has already been taken.
            if (statement.ms == 0) {
                throw Refusal{statement.column, "a refresh every 0ms would never end"};
            }
            cursor.Expect("for");
            statement.forMs = TakeDuration(cursor);
        }
    } else if (word == "disarm") {
        statement.verb = Verb::kDisarm;
        statement.slot = TakeSlot(cursor, false);
    } else if (word == "interrupt") {
        statement.verb = Verb::kInterrupt;
        statement.slot = TakeSlot(cursor, false);
        // Off needs no assignment, as flag is false from the start, but one of the two words must
        // be there.
        if (cursor.TakeIf("on")) {
            statement.flag = true;
        } else if (!cursor.TakeIf("off")) {
            throw Refusal{cursor.Column(), "expected on or off here"};
        }
    } else if (word == "stop") {
        statement.verb = Verb::kStop;
    } else if (word == "wait") {
        statement.verb = Verb::kWait;
        statement.ms = TakeDuration(cursor);
    } else if (word == "spawn") {
        statement.verb = Verb::kSpawn;
        // Recognized only before the program's name. After it, "--pipe" is an argument like the
        // others and goes to the program.
        statement.flag = cursor.TakeIf("--pipe");  // standard output a pipe, not a terminal
        statement.command.push_back(cursor.Take("a program to start").text);
        // Takes the rest of the line, so nothing can follow the command. A quoted text stays one
        // argument: spawn prog "a b" c gives a command of three entries.
        while (!cursor.AtEnd()) {
            statement.command.push_back(cursor.Take("an argument").text);
        }
    } else {
        Refuse(verb, "no statement begins with \"" + word + "\"");
    }
}

// fail, delay, heal, expire and reset, read as the command reads them; false for any other verb.
bool ParseSteeringStatement(const Token& verb, Cursor& cursor, Statement& statement) {
    // Goes through the table in Scenario.h, so a steering verb added there is read here with no
    // other change. Lacks keeps a list of its own, though, and has to be told of it.
    for (const SteeringStatement& steering : kSteeringStatements) {
        if (verb.text == steering.word) {
            const steer::Steering read = steer::ParseSteering(steering.steers, statement.column,
                                                              cursor, steer::Dialect::kScenario);
            statement.verb = steering.verb;
            statement.slot = read.slot;
            statement.op = read.op;
            statement.count = read.count;
            statement.ms = read.ms;
            return true;
        }
    }
    return false;
}

// What the setting lacks for the statement, if anything.
std::string Lacks(const Scenario& scenario, const Statement& statement) {
    // These verbs either steer the backplane or judge by its events, so a plain device at the far
    // end of a target cannot serve them. Outputs, status and state are left out, and stay allowed
    // with such a target.
    const bool backplane =
        statement.verb == Verb::kFail || statement.verb == Verb::kDelay ||
        statement.verb == Verb::kHeal || statement.verb == Verb::kExpire ||
        statement.verb == Verb::kReset || statement.verb == Verb::kExpectRefreshed ||
        statement.verb == Verb::kExpectMargin || statement.verb == Verb::kExpectNoExpiry ||
        statement.verb == Verb::kExpectExpiry || statement.verb == Verb::kExpectExpiries ||
        statement.verb == Verb::kExpectRefreshes || statement.verb == Verb::kExpectRaised;
    // No target means this machine's backplane, which is never foreign.
    const bool foreign = !scenario.target.empty() && !ServedTarget(scenario.target);
    if (backplane && foreign) {
        return "needs the backplane behind the device: a target other than vlxsim serve has "
               "none";
    }
    // Behind such a device only the scenario's own callbacks can be seen run.
    const bool spawns = std::any_of(scenario.statements.begin(), scenario.statements.end(),
                                    [](const Statement& s) { return s.verb == Verb::kSpawn; });
    // Without a spawn the callbacks are the scenario's own and can be seen, so the expectation is
    // refused only when a program is started as well.
    if (statement.verb == Verb::kExpectInterrupt && foreign && spawns) {
        return "needs the backplane behind the device to see the program's callbacks: a target "
               "other than vlxsim serve has none";
    }
    return {};
}

// "1us", "250ns", "2ms": whole nanoseconds from 1 ns to 1 s.
std::int64_t TakeQuantum(Cursor& cursor) {
    // Read as digits, then a unit that must be the whole rest of the word. "250us" gives 250 and
    // 1,000, so 250,000 ns; "2000ms" gives 2,000,000,000 ns, over the limit of one second, and is
    // refused.
    const Token& token = cursor.Take("a quantum, such as 1us");
    std::size_t digits = 0;
    while (digits < token.text.size() && token.text[digits] >= '0' && token.text[digits] <= '9') {
        ++digits;
    }
    const std::string unit = token.text.substr(digits);
    const std::int64_t unitNs = unit == "ns"   ? 1
                                : unit == "us" ? 1'000
                                : unit == "ms" ? 1'000'000
                                               : 0;
    // Capping the count at 1,000,000,000 before multiplying keeps the product within 64 bits: with
    // the largest unit it reaches 10^15 at most.
    const std::optional<std::int64_t> count =
        token.quoted
            ? std::nullopt
            : ParseDecimal(std::string_view(token.text).substr(0, digits), 1, 1'000'000'000);
    if (unitNs == 0 || !count || *count * unitNs > 1'000'000'000) {
        Refuse(token, "a quantum from 1ns to 1000ms, in ns, us or ms, not \"" + token.text + "\"");
    }
    return *count * unitNs;
}

// clock virtual's own words: how far a clock read moves the clock of a thread that never waits,
// and how long in real time the scenario may make no progress before it fails.
void TakeVirtualClockOptions(Cursor& cursor, Scenario& scenario) {
    // Both options may be left out or come in either order, and a repeated one overrides the
    // earlier. The first other word ends the loop and is left in the cursor for its caller.
    for (;;) {
        if (cursor.TakeIf("quantum")) {
            scenario.quantumNs = TakeQuantum(cursor);
        } else if (cursor.TakeIf("bound")) {
            // Kept before the duration is taken, so that the refusal points at the duration and
            // not past it.
            const int column = cursor.Column();
            scenario.boundMs = TakeDuration(cursor);
            if (scenario.boundMs == 0) {
                throw Refusal{column, "a bound of 0 would fail every scenario"};
            }
        } else {
            return;
        }
    }
}

// Called for the four setting words only, which is why the last branch takes modules without
// looking at the word. The two flags record that a setting was written at all, which the
// Scenario's own defaults cannot show. A setting given twice keeps its last value.
void ParseSetting(const std::string& word, Cursor& cursor, Scenario& scenario, bool& clockGiven,
                  std::optional<bool>& privateGiven) {
    if (word == "backplane") {
        const Token& kind = cursor.Take("private or shared");
        if (kind.quoted || (kind.text != "private" && kind.text != "shared")) {
            Refuse(kind, "the backplane is private or shared, not \"" + kind.text + "\"");
        }
        privateGiven = kind.text == "private";
    } else if (word == "clock") {
        const Token& kind = cursor.Take("virtual or real");
        // The options belong to the virtual branch, so "clock real" does not take a quantum or a
        // bound.
        if (kind.text == "virtual" && !kind.quoted) {
            scenario.clock = ClockKind::kVirtual;
            TakeVirtualClockOptions(cursor, scenario);
        } else if (kind.text == "real" && !kind.quoted) {
            scenario.clock = ClockKind::kReal;
        } else {
            Refuse(kind, "the clock is virtual or real, not \"" + kind.text + "\"");
        }
        clockGiven = true;
    } else if (word == "target") {
        const Token& target = cursor.Take("a target, modbus://HOST[:PORT][?OPTIONS]");
        if (target.text.rfind("modbus://", 0) != 0) {
            Refuse(target,
                   "a target is modbus://HOST[:PORT][?OPTIONS], not \"" + target.text + "\"");
        }
        scenario.target = target.text;
    } else {
        // As vlxsim config reads its list, and carried out as it is.
        scenario.modules =
            steer::ParseSteering(steer::Verb::kConfig, 0, cursor, steer::Dialect::kScenario)
                .modules;
        scenario.modulesGiven = true;
    }
}

// The next line of the text from start, without its newline (or \r\n); start moves past it.
std::string NextLine(const std::string& text, std::size_t& start) {
    // A final newline does not yield one more empty line: for "a\n" start ends at 2, the size of
    // the text, and the loop in ParseScenario stops.
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string::npos ? text.size() : newline;
    std::string line = text.substr(start, end - start);
    // One past the size marks the end. For an empty text this makes start 1 rather than 0, without
    // which the loop in ParseScenario would not end.
    start = newline == std::string::npos ? text.size() + 1 : newline + 1;
    // Removes one carriage return. Another one left in the line is a control character, which
    // LexLine refuses.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// A statement from its line's words, the first of them taken.
Statement ParseStatement(const LexedLine& lexed, int lineNumber, Cursor& cursor) {
    // Safe to read because ParseScenario skips lines without tokens.
    const Token& first = lexed.tokens.front();
    Statement statement;
    statement.line = lineNumber;
    statement.column = first.column;
    statement.source = lexed.source;
    if (first.text == "expect") {
        // The order matters: ParseAction refuses words it does not know, so the other two kinds
        // have to be tried before it.
        ParseExpectation(cursor, statement);
    } else if (!ParseSteeringStatement(first, cursor, statement)) {
        ParseAction(first, cursor, statement);
    }
    cursor.End();
    return statement;
}

// A conflict found after the last line was read. It carries its own line, since the line counter
// then stands at the end of the text.
struct Misfit {
    int line;
    int column;
    std::string what;
};

// What the settings, read whole, cannot go with: a virtual clock with a target, a statement
// its setting lacks for. A Modbus device keeps real time, so a target sets the clock real.
std::optional<Misfit> SettingMisfit(Scenario& parsed, bool clockGiven, int conflictLine) {
    // Besides checking, this sets the clock to real for a target. The clock is virtual by default,
    // so clockGiven is needed to tell a written "clock virtual", which is refused, from one left
    // out, which is changed quietly.
    if (!parsed.target.empty()) {
        if (clockGiven && parsed.clock == ClockKind::kVirtual) {
            return Misfit{conflictLine, 1,
                          "a target keeps real time: clock virtual cannot go with it"};
        }
        parsed.clock = ClockKind::kReal;
    }
    return std::nullopt;
}

// Which backplane a real-clock scenario runs on: as given, or its own when it starts a program,
// so that scenarios run side by side do not meet. A virtual clock's is its own already, and a
// target's is the device's.
std::optional<Misfit> BackplaneMisfit(Scenario& parsed, std::optional<bool> privateGiven,
                                      int backplaneLine) {
    // Tests whether the setting was given, not which way, so "backplane shared" is refused with a
    // virtual clock just as "backplane private" is.
    if (privateGiven && parsed.clock == ClockKind::kVirtual) {
        return Misfit{backplaneLine, 1,
                      "the virtual clock runs on a backplane of its own: backplane needs clock "
                      "real"};
    }
    if (privateGiven && *privateGiven && !parsed.target.empty()) {
        return Misfit{backplaneLine, 1,
                      "a target's backplane is the device's: backplane private cannot go with "
                      "it"};
    }
    const bool spawns =
        std::any_of(parsed.statements.begin(), parsed.statements.end(),
                    [](const Statement& statement) { return statement.verb == Verb::kSpawn; });
    // With a real clock and no target, a spawn alone gives true, "backplane shared" with a spawn
    // gives false, and no setting and no spawn gives false. In the other cases the field is false
    // whatever was written.
    parsed.privateBackplane =
        parsed.clock == ClockKind::kReal && parsed.target.empty() && privateGiven.value_or(spawns);
    return std::nullopt;
}

// Stops at the first statement in file order, so one error is reported even when several
// statements do not fit.
std::optional<Misfit> StatementMisfit(const Scenario& parsed) {
    for (const Statement& statement : parsed.statements) {
        const std::string lacks = Lacks(parsed, statement);
        if (!lacks.empty()) {
            // The message opens with the statement's first word. For "expect margin 3 >= 50ms" it
            // reads "expect needs the backplane behind the device...".
            return Misfit{statement.line, statement.column,
                          statement.source.substr(0, statement.source.find(' ')) + " " + lacks};
        }
    }
    return std::nullopt;
}

}  // namespace

// True when the target names no profile or names vlxsim. Lacks uses it to tell whether a backplane
// can be reached behind the target.
bool ServedTarget(const std::string& target) {
    const std::size_t query = target.find('?');
    if (query == std::string::npos) {
        return true;
    }
    // The added "&" at both ends let an option be matched whole wherever it stands.
    // "profile=vlxsim" as the last option becomes "&profile=vlxsim&", the 16 characters compared
    // below, while "profile=vlxsim2" differs at the last of them. When profile is repeated, the
    // first one decides.
    const std::string options = "&" + target.substr(query + 1) + "&";
    const std::size_t profile = options.find("&profile=");
    return profile == std::string::npos || options.compare(profile, 16, "&profile=vlxsim&") == 0;
}

// Works in whole numbers throughout, so no rounding creeps in. "1.5s" gives whole 1 and unit 1000,
// so 1000 ms; the fraction is 5 over 10, and 5 * 1000 / 10 adds 500, for 1500 ms. "0.5ms" is
// refused, as 5 * 1 does not divide by 10. A sign is not a digit, so it ends up in the unit and
// the text is refused.
std::optional<std::int64_t> ParseDuration(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    std::size_t fractionEnd = digits;
    if (fractionEnd < text.size() && text[fractionEnd] == '.') {
        ++fractionEnd;
        while (fractionEnd < text.size() && text[fractionEnd] >= '0' && text[fractionEnd] <= '9') {
            ++fractionEnd;
        }
        // Six digits at most also keep the fraction's arithmetic small: 999,999 * 60,000 is far
        // within 64 bits.
        if (fractionEnd == digits + 1 || fractionEnd - digits - 1 > 6) {
            return std::nullopt;  // "1.s", or more fraction than any unit needs
        }
    }
    const std::string unit = text.substr(fractionEnd);
    const std::int64_t unitMs = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60'000 : 0;
    const std::optional<std::int64_t> whole =
        ParseDecimal(std::string_view(text).substr(0, digits), 0, kLongestDurationMs);
    // Dividing the limit by the unit tests the product without computing it, so a large count of
    // minutes is refused before it is multiplied.
    if (unitMs == 0 || !whole || *whole > kLongestDurationMs / unitMs) {
        return std::nullopt;
    }
    std::int64_t ms = *whole * unitMs;
    if (fractionEnd > digits) {
        std::int64_t numerator = 0;
        std::int64_t denominator = 1;
        for (std::size_t i = digits + 1; i < fractionEnd; ++i) {
            numerator = numerator * 10 + (text[i] - '0');
            denominator *= 10;
        }
        if ((numerator * unitMs) % denominator != 0) {
            return std::nullopt;  // finer than a millisecond
        }
        ms += numerator * unitMs / denominator;
    }
    // The whole part passed the limit by itself, but the fraction may have carried the sum over
    // it.
    if (ms > kLongestDurationMs) {
        return std::nullopt;
    }
    return ms;
}

// Both forms cover exactly 32 bits. "0xFF" runs through 15, then 15 * 16 + 15 = 255. A bare "0x"
// has no digits and is left to the decimal reading.
std::optional<std::uint32_t> ParseValue(const std::string& text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Two characters of prefix and eight digits fill 32 bits; a longer text would push the
        // upper digits out of value. Leading zeros count towards the length.
        if (text.size() > 10) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 2; i < text.size(); ++i) {
            const char c = text[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    }
    // The upper bound makes the narrowing cast below lossless.
    const std::optional<std::int64_t> value = ParseDecimal(text, 0, UINT32_MAX);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(*value);
}

namespace {

// What the settings read so far have given, for the checks made once the scenario is read whole.
struct SettingsSeen {
    // Needed because a virtual clock is also the default, and a target may override only the
    // default.
    bool clockGiven = false;
    // Empty while no backplane line was read; BackplaneMisfit then decides by whether a program is
    // started.
    std::optional<bool> privateGiven;
    int backplaneLine = 0;
    int conflictLine = 0;  // where clock virtual and a target first stand together
};

void TakeSetting(const Token& first, int lineNumber, Cursor& cursor, Scenario& parsed,
                 SettingsSeen& seen) {
    seen.backplaneLine = first.text == "backplane" ? lineNumber : seen.backplaneLine;
    ParseSetting(first.text, cursor, parsed, seen.clockGiven, seen.privateGiven);
    if (seen.conflictLine == 0 && seen.clockGiven && !parsed.target.empty()) {
        seen.conflictLine = lineNumber;
    }
    cursor.End();
}

// The order is part of the result. SettingMisfit first makes the clock real for a target;
// otherwise BackplaneMisfit would take a target with "backplane shared" for a virtual clock and
// refuse it. BackplaneMisfit also fills in privateBackplane, so it has to run even when no
// backplane line was given.
std::optional<Misfit> FirstMisfit(Scenario& parsed, const SettingsSeen& seen) {
    std::optional<Misfit> misfit = SettingMisfit(parsed, seen.clockGiven, seen.conflictLine);
    if (!misfit) {
        misfit = BackplaneMisfit(parsed, seen.privateGiven, seen.backplaneLine);
    }
    if (!misfit) {
        misfit = StatementMisfit(parsed);
    }
    return misfit;
}

}  // namespace

// On success only *scenario is written, on failure only *error, so a caller's Scenario is left as
// it was by a text that does not parse.
bool ParseScenario(const std::string& text, const std::string& file, Scenario* scenario,
                   std::string* error) {
    Scenario parsed;
    parsed.file = file;
    SettingsSeen seen;
    bool acted = false;
    int lineNumber = 0;
    // Reads lineNumber when called, not when defined, so it names the line the loop has reached.
    // Returning false lets callers report and leave in one statement.
    const auto refuse = [&](int column, const std::string& what) {
        *error = Printable(file) + ":" + std::to_string(lineNumber) + ":" + std::to_string(column) +
                 ": " + Printable(what);
        return false;
    };
    // The test for 0 lets an empty text through once, as a single empty line. It then parses to a
    // scenario without statements.
    for (std::size_t start = 0; start < text.size() || start == 0;) {
        const std::string line = NextLine(text, start);
        ++lineNumber;
        // Checked before lexing, so an overlong line is not split first. The column is 4097, the
        // first character too many.
        if (line.size() > kLongestLine) {
            return refuse(static_cast<int>(kLongestLine) + 1, "a line of over 4096 characters");
        }
        const LexedLine lexed = LexLine(line);
        if (lexed.errorColumn != 0) {
            return refuse(lexed.errorColumn, lexed.error);
        }
        if (lexed.tokens.empty()) {
            continue;
        }
        const Token& first = lexed.tokens.front();
        // The second argument is the column just past the last word, for a word that is missing
        // there. For "  wait" it is 2 blanks + 4 characters + 1 = 7. The search finds a character,
        // since the line has at least one token.
        Cursor cursor(lexed.tokens,
                      static_cast<int>(line.find_first_not_of(" \t") + lexed.source.size() + 1));
        // Takes the first word, already held in first, so that the parsers start at the second. It
        // stands outside the try because a line that reaches it has a token to take.
        cursor.Take("");
        try {
            if (first.quoted) {
                Refuse(first, "a statement begins with a word, not a text");
            }
            if (first.text == "clock" || first.text == "target" || first.text == "modules" ||
                first.text == "backplane") {
                // Comment lines and empty lines do not count as acting, so settings may still
                // follow them.
                if (acted) {
                    Refuse(first, "settings come before the first action or expectation");
                }
                TakeSetting(first, lineNumber, cursor, parsed, seen);
                continue;
            }
            parsed.statements.push_back(ParseStatement(lexed, lineNumber, cursor));
            acted = true;
        } catch (const Refusal& refusal) {
            return refuse(refusal.column, refusal.what);
        }
    }
    if (const std::optional<Misfit> misfit = FirstMisfit(parsed, seen)) {
        // The loop left the counter at the last line; refuse has to name the line where the
        // conflict stands.
        lineNumber = misfit->line;
        return refuse(misfit->column, misfit->what);
    }
    *scenario = std::move(parsed);
    return true;
}

}  // namespace vlxsim::cli::run
