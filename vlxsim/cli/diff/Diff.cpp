/*
 * Compares two recordings of timed events and gives 0, 1 or 2 for alike, different or refused.
 * `Compare` merges the two sources by time: an event is turned into an `Item`, added to the lane
 * of its slot, and its source is read on, so that one pending event per recording is held here.
 * The earlier of the two pending times is the frontier up to which the lanes may settle; what a
 * lane decides goes to its `Hunks`, and from there to the one writer they share. The order
 * matters: the first events are pulled before the tolerance is chosen, `Begin` comes before the
 * lanes run, and each lane is settled and finished before `End`.
 */
#include "vlxsim/cli/diff/Diff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"
#include "vlxsim/cli/JsonText.h"
#include "vlxsim/cli/diff/Alignment.h"
#include "vlxsim/cli/diff/Hunks.h"
#include "vlxsim/cli/recording/Reader.h"
#include "vlxsim/cli/run/ScenarioParser.h"
#include "vlxsim/cli/status/TableOptions.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

// The defaults and limits are written out here as plain text: 50ms, 0 to 1000, a context of 3,
// slots 0 to 7. They must change along with the constants and `Options` below, and with the
// messages in `ReadOptions`.
const char kDiffHelp[] =
    "usage: vlxsim diff A B [--tolerance D] [--ignore KINDS] [--slots LIST] [--json]\n"
    "                       [--context N] [--color auto|always|never]\n"
    "Compares two recordings (the JSON Lines of vlxsim record or run --record) as\n"
    "events: slot by slot, in order, each event's kind and fields alike and its time\n"
    "(seconds from its recording's start) within the tolerance, as are the fields\n"
    "measured in ms (left_ms, late_ms, latency_ms). Process ids, Modbus peers, the\n"
    "start and end lines and what was lost never count, nor an expect line's line\n"
    "and what it found (its text, whether it held and when do). Prints what differs\n"
    "as diff -u does: hunks headed by their times in A and B and the slot, \"-\" for\n"
    "an event of A that B lacks, \"+\" for one B has more, alike events around them.\n"
    "  --tolerance D    how far apart the times of alike events may be: 0, 250ms,\n"
    "                   1.5s (default 0 when both were recorded on the virtual\n"
    "                   clock, 50ms otherwise)\n"
    "  --ignore KINDS   leaves out the events of these kinds, comma separated\n"
    "                   (call,modbus)\n"
    "  --slots LIST     compares these slots only (0,3), and the events of the whole\n"
    "                   backplane\n"
    "  --json           one JSON object, its shape in vlxsim(1)\n"
    "  --context N      alike events around each change, 0 to 1000 (default 3)\n"
    "  --color WHEN     auto (on a terminal, without NO_COLOR), always or never\n"
    "Exits 0 when they are alike, 1 when they differ, 2 on trouble: a file that\n"
    "cannot be read or holds no sound line, an event that goes back in time or\n"
    "names a slot that is not 0 to 7 (refused with its line); a damaged line is\n"
    "reported with its number and skipped.\n";

namespace {

using recording::Event;
using recording::EventKind;
using recording::Json;
using recording::RecordingCursor;

constexpr double kRealClockToleranceSeconds = 0.05;
constexpr std::int64_t kMostContext = 1000;
constexpr std::size_t kMostProblemsReported = 20;
constexpr int kLanes = VLXSIM_SLOTS + 1;  // the last: events of no slot

struct Options {
    // Empty when the option was not given, which leaves the choice to `Compare`, once it knows the
    // clocks of both recordings.
    std::optional<double> toleranceSeconds;
    std::set<std::string> ignored;
    // Eight values written out, one per slot: with a larger VLXSIM_SLOTS the remaining ones would
    // start out false, and their events would be left out by default.
    std::array<bool, VLXSIM_SLOTS> slots{true, true, true, true, true, true, true, true};
    bool json = false;
    std::size_t context = 3;
    // The final decision, with "auto" already resolved; false whenever JSON is asked for.
    bool colour = false;
};

// Fields that say where or by whom, not what: they never count. Of an expectation, its verdict
// counts (its text, whether it held, and when), not the line of the scenario it is on, which
// an edit above it moves, nor what it found, which on the real clock holds measured times.
bool NeverCounts(EventKind kind, const std::string& name) {
    // Time, kind and slot are still compared, by other means: `Item` carries the first two, and
    // the slot picks the lane. Adding them to the fields as well would make times that differ
    // within the tolerance count as a change.
    return name == "t" || name == "event" || name == "slot" || name == "pid" || name == "peer" ||
           (kind == EventKind::kExpect && (name == "line" || name == "found"));
}

// The recording's own lines, which frame its events rather than being ones.
bool Frames(EventKind kind) {
    // Lost and backplane lines get this far in `Pull` only after their time has been checked, so
    // they take part in the order of the recording although they are not compared.
    return kind == EventKind::kStart || kind == EventKind::kEnd || kind == EventKind::kLost ||
           kind == EventKind::kBackplane;
}

// A value as one text whatever way a number was written (300, 300.0, 3e2).
std::string Canonical(const Json& value) {
    // Numbers go through double and come out in one of two forms: 300, 300.0 and 3e2 become "300",
    // while 0.5 stays "0.5".
    if (value.is_number()) {
        const double number = value.get<double>();
        char text[40];
        // Below 1e15 a double holds whole numbers exactly, so "%.0f" prints the number itself, in
        // at most 15 digits and a sign.
        if (std::floor(number) == number && std::fabs(number) < 1e15) {
            std::snprintf(text, sizeof text, "%.0f", number);
        } else {
            // Seventeen significant digits tell two different doubles apart; fewer could give
            // unequal values the same text. The longest result, with sign, point and a three-digit
            // exponent, takes 24 characters of the 40.
            std::snprintf(text, sizeof text, "%.17g", number);
        }
        return text;
    }
    // Compact, without line breaks between elements. Bytes that are not valid UTF-8 are replaced:
    // the default handler would throw instead.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Lets `ItemOf` tell the fields it has already dealt with by the row from the others, so that none
// is taken twice.
bool InRow(const recording::KindInfo& info, const std::string& name) {
    for (int i = 0; i < info.fieldCount; ++i) {
        if (name == info.fields[i].name) {
            return true;
        }
    }
    return false;
}

// The event as it is compared: the fields of its kind's row first, in the row's order, then
// any others by name, so that two writers' orders of the same fields are alike.
diff::Item ItemOf(const Event& event) {
    diff::Item item;
    item.t = event.t;
    item.line = event.line;
    item.kind = event.name;
    const recording::KindInfo& info = recording::InfoOf(event.kind);
    std::string fields = "{";
    // The text is just "{" before the first field, hence the test for more than one character: a
    // comma goes before the second field and those after it.
    const auto add = [&fields](const std::string& name, const std::string& value) {
        fields += (fields.size() > 1 ? "," : "") + JsonString(name) + ":" + value;
    };
    for (int i = 0; i < info.fieldCount; ++i) {
        const recording::Field& field = info.fields[i];
        const auto value = event.fields.find(field.name);
        // A field that is absent is left out rather than written as null, so an event without it
        // differs from one that has it as null.
        if (value == event.fields.end() || NeverCounts(event.kind, field.name)) {
            continue;
        }
        // An `Item` has room for one timed field: of two in a kind's row, the later would replace
        // the earlier. `timed` points at the row's own name, so the row must outlive the item. A
        // value in this form that is not a number is compared exactly, with the other fields.
        if (field.form == recording::Form::kMilliseconds && value->is_number()) {
            item.timed = field.name;
            item.ms = value->get<double>();
        } else {
            add(field.name, Canonical(*value));
        }
    }
    std::vector<std::pair<std::string, std::string>> rest;
    for (const auto& [name, value] : event.fields.items()) {
        // A timed field is in the row too, so it does not come back here as an exact one.
        if (!NeverCounts(event.kind, name) && !InRow(info, name)) {
            rest.emplace_back(name, Canonical(value));
        }
    }
    // By name, so that fields b then a in one recording and a then b in the other give the same
    // text.
    std::sort(rest.begin(), rest.end());
    for (const auto& [name, value] : rest) {
        add(name, value);
    }
    item.fields = std::move(fields) + "}";
    // `Alike` looks at the hash first and so settles most unlike pairs without comparing strings.
    // It may cover only what must match exactly: with the time or `ms` in it, 300.0 and 300.4
    // would be unlike whatever the tolerance. It is taken from `item.fields`, since `fields` has
    // been moved from.
    item.hash = std::hash<std::string>{}(item.fields) ^ std::hash<std::string>{}(item.kind);
    return item;
}

// One recording as it is read: the next event to compare, held until it is its turn.
struct Source {
    Source(const std::string& file, std::string* why) : path(file), cursor(file, why) {}

    std::string path;
    RecordingCursor cursor;
    Event next;
    bool has = false;      // `next` holds an event
    // Moves on for events left out by the options as well, so that order is checked over the whole
    // recording.
    double latest = 0;     // the time of the last event read
    bool started = false;  // its start line was read
    bool virtualClock = false;
    std::string t0;
    std::string runnerReads = "kept";  // as `vlxsim run --record` says: "kept", "left out"
};

// Reads up to the next event to compare; "" when there is one or the file is over, or why the
// recording is refused.
std::string Pull(Source& source, const Options& options) {
    std::string why;
    for (;;) {
        // False both at the end of the file and on trouble; `why` tells the two apart below.
        source.has = source.cursor.Next(&source.next, &why);
        // Asked before `has` is looked at, so that an unknown slot refuses the recording whether
        // or not `Next` gave an event.
        if (source.cursor.UnknownSlotLine() != 0) {
            return Printable(source.path) + ":" + std::to_string(source.cursor.UnknownSlotLine()) +
                   ": " + recording::kNotASlot;
        }
        if (!source.has) {
            return why.empty() ? "" : Printable(source.path) + ": " + why;
        }
        const Event& event = source.next;
        // The first start line alone describes the recording; a later one is passed over with its
        // fields unread.
        if (event.kind == EventKind::kStart && !source.started) {
            source.started = true;
            source.t0 = event.Text("t0");
            // A recording not made by a run has every process's reads.
            source.runnerReads =
                event.Text("runner_reads").empty() ? "kept" : event.Text("runner_reads");
            // The virtual clock's recordings name it, or no backplane file.
            source.virtualClock =
                event.Text("clock") == "virtual" ||
                (event.Text("clock").empty() && event.fields.contains("backplane") &&
                 event.Text("backplane").empty());
        }
        // Skipped before the check on time, so their own times are neither tested nor remembered
        // in `latest`.
        if (event.kind == EventKind::kStart || event.kind == EventKind::kEnd) {
            continue;
        }
        // The merge in `Compare` and `Lane::Add` both rely on times that do not go back; equal
        // times are fine. It comes before the options are applied, so --ignore does not hide an
        // event out of order.
        if (event.t < source.latest) {
            char text[160];
            std::snprintf(text, sizeof text,
                          ":%d: its time %.6f s is before that of an event above it (%.6f s)",
                          event.line, event.t, source.latest);
            return Printable(source.path) + text;
        }
        source.latest = event.t;
        // Events of no slot have a negative one and pass whatever --slots says; the test on the
        // sign also keeps it from being used as an index.
        if (Frames(event.kind) || options.ignored.count(event.name) != 0 ||
            (event.slot >= 0 && !options.slots[static_cast<std::size_t>(event.slot)])) {
            continue;
        }
        return "";
    }
}

// Names the first problems and counts the rest: of 25 damaged lines with their details held, 20
// are listed and "5 more" reported. The remainder is taken from `problemCount`, so problems
// counted without being held are included.
void ReportProblems(const recording::Recording& seen) {
    const std::size_t reported = std::min(seen.problems.size(), kMostProblemsReported);
    for (std::size_t i = 0; i < reported; ++i) {
        std::fprintf(stderr, "vlxsim: %s:%d: %s; skipped\n", Printable(seen.path).c_str(),
                     seen.problems[i].line, seen.problems[i].why.c_str());
    }
    if (seen.problemCount > reported) {
        std::fprintf(stderr, "vlxsim: %s: %zu more damaged lines skipped\n",
                     Printable(seen.path).c_str(), seen.problemCount - reported);
    }
}

// The values are given by position and must follow the order of `Summary`'s members. The counts
// are complete once the source has been read to its end.
diff::Summary SummaryOf(const Source& source) {
    const recording::Recording& seen = source.cursor.Seen();
    return {source.path, source.t0, seen.events, seen.problemCount, seen.lost};
}

// Hands the pieces between commas to `each` in turn and stops at the first it refuses. "0,3" gives
// "0" and "3"; an empty text gives one empty piece, and "0," ends with one, so `each` must decide
// about empty pieces.
bool ParseList(const std::string& text, const std::function<bool(const std::string&)>& each) {
    std::size_t position = 0;
    for (;;) {
        const std::size_t comma = text.find(',', position);
        // For the last piece `comma` is npos, and the length worked out from it reaches past the
        // end, where `substr` stops by itself.
        if (!each(text.substr(position, comma - position))) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        position = comma + 1;
    }
}

// The command's options, or the line that refuses them.
std::optional<Options> ReadOptions(const Given& given, std::string* error) {
    Options options;
    if (given.Has("tolerance")) {
        const std::string text = given.Value("tolerance");
        // A bare 0 needs no unit and is taken before `ParseDuration` sees it. Durations come in
        // whole milliseconds: 1.5s is 1500, and 1.5 once divided.
        const std::optional<std::int64_t> ms =
            text == "0" ? std::optional<std::int64_t>(0) : run::ParseDuration(text);
        if (!ms) {
            *error = "diff: --tolerance takes a duration such as 0, 250ms or 1.5s, not \"" +
                     Printable(text) + "\"";
            return std::nullopt;
        }
        options.toleranceSeconds = static_cast<double>(*ms) / 1000;
    }
    if (given.Has("ignore") && !ParseList(given.Value("ignore"), [&](const std::string& name) {
            // A misspelt kind is refused rather than silently matching nothing. The names are kept
            // as given, for `Pull` to look up the event's own name among them.
            if (recording::KindNamed(name) == EventKind::kUnknown) {
                *error = "diff: --ignore takes kinds of event (call,modbus), not \"" +
                         Printable(name) + "\"";
                return false;
            }
            options.ignored.insert(name);
            return true;
        })) {
        return std::nullopt;
    }
    if (given.Has("slots")) {
        // Naming slots turns the default round: first none, then those listed. A slot listed twice
        // is simply set twice.
        options.slots.fill(false);
        if (!ParseList(given.Value("slots"), [&](const std::string& text) {
                // The range given here is what keeps the number within the array when it is used
                // as an index.
                const std::optional<std::int64_t> slot = ParseDecimal(text, 0, VLXSIM_SLOTS - 1);
                if (slot) {
                    options.slots[static_cast<std::size_t>(*slot)] = true;
                }
                return slot.has_value();
            })) {
            *error = "diff: --slots takes slots 0 to 7, comma separated, not \"" +
                     Printable(given.Value("slots")) + "\"";
            return std::nullopt;
        }
    }
    if (given.Has("context")) {
        const std::optional<std::int64_t> context =
            ParseDecimal(given.Value("context"), 0, kMostContext);
        if (!context) {
            *error = "diff: --context takes a count from 0 to 1000";
            return std::nullopt;
        }
        options.context = static_cast<std::size_t>(*context);
    }
    options.json = given.Has("json");
    const std::string colour = given.Has("color") ? given.Value("color") : "auto";
    if (colour != "auto" && colour != "always" && colour != "never") {
        *error = "diff: --color is auto, always or never";
        return std::nullopt;
    }
    // The terminal is asked about only for "auto", and not when the output is JSON.
    options.colour = !options.json && (colour == "always" || (colour == "auto" && UseColour()));
    return options;
}

// Goes through both recordings side by side in time order, each event to its slot's lane,
// letting each lane align what can no longer change. 0 or 1 as they are alike; 2, having said
// why, when a recording is refused.
int Compare(Source& a, Source& b, const Options& options, diff::Writer& writer) {
    // Pulling the first event also reads the start line above it, which tells the clock, so this
    // must be done for both before the tolerance is chosen.
    for (Source* source : {&a, &b}) {
        if (const std::string why = Pull(*source, options); !why.empty()) {
            return Error(2, "diff: " + why).exitStatus;
        }
        // Asks the cursor's count, not `has`: that is also false when --ignore or --slots left
        // nothing to compare, which is no reason to refuse the file.
        if (source->cursor.Seen().events == 0) {
            const std::size_t damaged = source->cursor.Seen().problemCount;
            return Error(2, "diff: " + Printable(source->path) +
                                ": no sound line of a recording, nothing to compare" +
                                (damaged == 0 ? ""
                                              : " (" + std::to_string(damaged) + " damaged lines)"))
                .exitStatus;
        }
    }
    // A tolerance given by the user wins, even 0. Otherwise both clocks must be virtual for exact
    // times; one real clock is enough for 50 ms.
    const diff::Tolerance tolerance{options.toleranceSeconds.value_or(
        a.virtualClock && b.virtualClock ? 0.0 : kRealClockToleranceSeconds)};
    if (a.runnerReads != b.runnerReads) {
        // Every look the runner took at a slot is a call in one and not in the other.
        std::fprintf(
            stderr,
            "vlxsim: diff: the runner's own reads of the slots are %s in %s and %s in "
            "%s (vlxsim run --record-all keeps them)\n",
            a.runnerReads.empty() ? "kept" : a.runnerReads.c_str(), Printable(a.path).c_str(),
            b.runnerReads.empty() ? "kept" : b.runnerReads.c_str(), Printable(b.path).c_str());
    }
    writer.Begin(a.path, a.t0, b.path, b.t0, tolerance.seconds);
    // Held by pointer so that a `Hunks` stays where it is while the vector grows: the lanes' sinks
    // keep its bare address. Declared before the lanes, so it also outlives them.
    std::vector<std::unique_ptr<diff::Hunks>> hunks;
    std::vector<diff::Lane> lanes;
    for (int lane = 0; lane < kLanes; ++lane) {
        // The last lane gets slot -1, which the writers show as the backplane or as null.
        hunks.push_back(std::make_unique<diff::Hunks>(lane < VLXSIM_SLOTS ? lane : -1,
                                                      options.context, &writer));
        diff::Hunks* into = hunks.back().get();
        lanes.emplace_back(tolerance, [into](diff::Op op, diff::Item* first, diff::Item* second) {
            into->Take(op, first, second);
        });
    }
    constexpr double kNever = std::numeric_limits<double>::infinity();
    while (a.has || b.has) {
        // At equal times the first recording goes first; the second is taken when it is strictly
        // earlier or the first is over. With 1.0 and 1.0 pending, A's event is added, then B's.
        const bool second = !a.has || (b.has && b.next.t < a.next.t);
        Source& source = second ? b : a;
        const int lane = source.next.slot >= 0 ? source.next.slot : VLXSIM_SLOTS;
        // Must come before `Pull`, which overwrites `source.next`.
        lanes[static_cast<std::size_t>(lane)].Add(second, ItemOf(source.next));
        if (const std::string why = Pull(source, options); !why.empty()) {
            return Error(2, "diff: " + why).exitStatus;
        }
        // The earliest time either recording can still bring, as neither goes back: with 2.0
        // pending in A and 1.4 in B it is 1.4. A recording that is over counts as infinity, so the
        // other alone sets the frontier.
        const double frontier = std::min(a.has ? a.next.t : kNever, b.has ? b.next.t : kNever);
        // The frontier moved for every lane, not just the one given an event; a quiet slot would
        // otherwise hold its events until its next one.
        for (diff::Lane& each : lanes) {
            if (!each.Empty()) {
                each.Settle(frontier);
            }
        }
    }
    std::size_t removed = 0, added = 0;
    for (int lane = 0; lane < kLanes; ++lane) {
        // With nothing still to come, an infinite frontier empties the lane. `Finish` has to
        // follow, since settling may still add to a hunk or open one.
        lanes[static_cast<std::size_t>(lane)].Settle(kNever);
        hunks[static_cast<std::size_t>(lane)]->Finish();
        removed += hunks[static_cast<std::size_t>(lane)]->removed;
        added += hunks[static_cast<std::size_t>(lane)]->added;
    }
    writer.End(SummaryOf(a), SummaryOf(b), removed, added);
    // Said on stderr after the result. Neither damaged lines nor lost events change the exit
    // status, which rests on the differences found.
    for (const Source* source : {&a, &b}) {
        ReportProblems(source->cursor.Seen());
        if (source->cursor.Seen().lost > 0) {
            std::fprintf(stderr,
                         "vlxsim: %s: the recorder lost %lld events: what they were is not "
                         "compared\n",
                         Printable(source->path).c_str(),
                         static_cast<long long>(source->cursor.Seen().lost));
        }
    }
    return removed + added == 0 ? 0 : 1;
}

}  // namespace

// Needs two operands in `given`, the first taken as A. The writer lives here, as the `Hunks` made
// in `Compare` keep a pointer to it.
Outcome Diff(const Given& given) {
    std::string error;
    const std::optional<Options> options = ReadOptions(given, &error);
    if (!options) {
        return Error(2, error);
    }
    std::string whyA, whyB;
    Source a(given.operands[0], &whyA), b(given.operands[1], &whyB);
    // Must be known before `Compare` reads from the cursor. When neither file opens, the trouble
    // with A is the one reported.
    if (!a.cursor.Opened()) {
        return Error(2, "diff: " + Printable(a.path) + ": " + whyA);
    }
    if (!b.cursor.Opened()) {
        return Error(2, "diff: " + Printable(b.path) + ": " + whyB);
    }
    const std::unique_ptr<diff::Writer> writer =
        options->json ? diff::JsonWriter(stdout) : diff::TextWriter(stdout, options->colour);
    return {Compare(a, b, *options, *writer)};
}

}  // namespace vlxsim::cli
