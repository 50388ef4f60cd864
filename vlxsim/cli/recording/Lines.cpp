/*
 * Turns events and facts about a run into single lines of JSON text and hands them back as
 * strings, leaving the writing to the caller. Each line builder begins with Head, so time and kind
 * come first, then adds its own fields and closes the object with a newline. Ring events are
 * driven by a table: EventLine looks up the kind's row and FieldText renders each field in the
 * form that row names. CanBeTrue is a separate test of a raw event, and EventLine does not call
 * it. Nothing is kept between calls.
 */
#include "vlxsim/cli/recording/Lines.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "vlxsim/cli/JsonText.h"

namespace vlxsim::cli::recording {
namespace {

// "2026-12-21T19:32:40.123456Z"
std::string IsoTime(std::int64_t wallNs) {
    const auto seconds = static_cast<time_t>(wallNs / 1'000'000'000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // The fraction goes on at the end of what strftime wrote, and is cut to microseconds, not
    // rounded: 1'500'000'999 ns gives "1970-01-01T00:00:01" and then ".500000Z".
    std::snprintf(text + length, sizeof text - length, ".%06" PRId64 "Z",
                  (wallNs % 1'000'000'000) / 1000);
    return text;
}

// Nanoseconds as seconds (unitNs 1e9) or milliseconds (1e6), to the microsecond; less than
// half a microsecond below 0 is 0, not "-0.000".
std::string Scaled(std::int64_t ns, std::int64_t unitNs) {
    char text[48];
    // Three decimals of a millisecond and six of a second are both microseconds: 1'234'567 ns is
    // "1.235" or "0.001235".
    std::snprintf(text, sizeof text, "%.*f", unitNs == 1'000'000 ? 3 : 6,
                  static_cast<double>(ns) / static_cast<double>(unitNs));
    // The sign is judged on the rounded text: -400 ns in seconds prints as "-0.000000" and loses
    // its minus, while -600 ns prints as "-0.000001" and keeps it.
    if (text[0] == '-' && std::string_view(text + 1).find_first_not_of("0.") == std::string::npos) {
        return text + 1;
    }
    return text;
}

// a - b, or the nearest a 64-bit number holds where the difference overflows.
std::int64_t Difference(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) {
        // An overflowing difference has the sign of the true one, so comparing a with b tells
        // which limit is nearest.
        return a < b ? INT64_MIN : INT64_MAX;
    }
    return difference;
}

bool IsMask(std::int64_t value) {
    return value >= 0 && static_cast<double>(value) <= kMostMask;
}

// The outputs' causes by their vlxsim_OutputsCause; any other is a configuration's.
const char* CauseName(std::int64_t cause) {
    static constexpr struct {
        std::int64_t cause;
        const char* name;
    } kCauses[] = {{VLXSIM_CAUSE_WRITE, "write"},
                   {VLXSIM_CAUSE_EXPIRY, "expiry"},
                   {VLXSIM_CAUSE_RESET, "reset"}};
    for (const auto& known : kCauses) {
        if (known.cause == cause) {
            return known.name;
        }
    }
    return "config";
}

std::string Peer(std::int64_t address, std::int64_t port) {
    const auto a = static_cast<std::uint32_t>(address);
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." +
           std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff) + ":" +
           std::to_string(port);
}

// One field of the event, as its row in EventKinds.h says it is written.
std::string FieldText(const Field& field, const vlxsim_Event& event) {
    const std::int64_t* v = event.values;
    // Each form must return finished JSON, quotes included, because EventLine adds it with Raw.
    switch (field.form) {
        case Form::kWhole:
            return std::to_string(v[field.value]);
        case Form::kMilliseconds:
            return Scaled(v[field.value], 1'000'000);
        case Form::kCause:
            return JsonString(CauseName(v[field.value]));
        case Form::kPeer:
            // One field takes two neighbouring values, the address and then the port.
            return JsonString(Peer(v[field.value], v[field.value + 1]));
        case Form::kOp:
            return JsonString(vlxsim_OpName(event.op));
        case Form::kArgs: {
            std::string args = "[";
            for (int i = 0; i < event.argCount; ++i) {
                args += (i > 0 ? "," : "") + std::to_string(v[i]);
            }
            return args + "]";
        }
        case Form::kResult:
            // The result is stored right after the arguments: with two of them, v[0] and v[1] are
            // the arguments and v[2] the result.
            return std::to_string(v[event.argCount]);
        case Form::kNone:
            break;
    }
    return "null";
}

// Every line starts with its time and kind.
JsonObject Head(std::int64_t tNs, EventKind kind) {
    JsonObject line;
    line.Raw("t", Scaled(tNs, 1'000'000'000)).Text("event", InfoOf(kind).name);
    return line;
}

}  // namespace

bool CanBeTrue(const vlxsim_Event& event) {
    const std::int64_t* v = event.values;
    if (event.pid <= 0) {
        return false;  // every event is a process's, and written with its id
    }
    switch (event.kind) {
        case VLXSIM_EVENT_ARM:
            return v[0] >= 1 && static_cast<double>(v[0]) <= kLongestTimeoutSeconds && IsMask(v[1]);
        case VLXSIM_EVENT_REFRESH:
            return v[0] >= 0;  // the time left before the deadline; after it, an expiry
        case VLXSIM_EVENT_OUTPUTS:
            return IsMask(v[0]) && IsMask(v[1]);
        // Kinds without a case above, unknown ones included, pass on their process id alone.
        default:
            return true;
    }
}

std::string StartLine(const std::string& backplane, std::int64_t wallNs, const RunStart* run) {
    JsonObject line = Head(0, EventKind::kStart);
    line.Whole("version", 1).Text("backplane", backplane).Text("t0", IsoTime(wallNs));
    if (run != nullptr) {
        line.Text("scenario", run->scenario)
            .Text("runner_reads", run->runnerReadsKept ? "kept" : "left out");
        // An unsaid clock is left out rather than written as an empty string.
        if (!run->clock.empty()) {
            line.Text("clock", run->clock);
        }
    }
    return line.Close() + "\n";
}

std::string ExpectLine(std::int64_t tNs, int slot, int line, const std::string& text, bool held,
                       const std::string& found) {
    JsonObject expect = Head(tNs, EventKind::kExpect);
    // A slot outside the range is omitted, since the reader counts a line with such a number, -1
    // included, as damaged.
    if (slot >= 0 && slot < VLXSIM_SLOTS) {
        expect.Whole("slot", slot);
    }
    return expect.Whole("line", line)
               .Text("text", text)
               .Raw("held", held ? "true" : "false")
               .Text("found", found)
               .Close() +
           "\n";
}

std::string EventLine(const vlxsim_Event& event, std::int64_t startNs) {
    const KindInfo* info = InfoOfRingKind(event.kind);
    JsonObject line =
        Head(Difference(event.timeNs, startNs), info != nullptr ? info->kind : EventKind::kUnknown);
    if (event.slot >= 0) {
        line.Whole("slot", event.slot);
    }
    line.Whole("pid", event.pid);
    for (int i = 0; info != nullptr && i < info->fieldCount; ++i) {
        line.Raw(info->fields[i].name, FieldText(info->fields[i], event));
    }
    return line.Close() + "\n";
}

// The reader adds up the counts of these lines, so each must hold the newly lost events and not a
// running total: 3 and then 5 are read as 8.
std::string LostLine(std::int64_t tNs, std::uint64_t count) {
    return Head(tNs, EventKind::kLost).Whole("count", count).Close() + "\n";
}

// The reader takes a recording's backplane from its start line, so this line does not change it
// there.
std::string ReplacedLine(std::int64_t tNs, const std::string& backplane) {
    return Head(tNs, EventKind::kBackplane)
               .Raw("replaced", "true")
               .Text("backplane", backplane)
               .Close() +
           "\n";
}

std::string SecondsText(std::int64_t ns) {
    return Scaled(ns, 1'000'000'000);
}

std::string EndLine(std::int64_t tNs, std::uint64_t lost, std::optional<std::uint64_t> leftOut) {
    JsonObject line = Head(tNs, EventKind::kEnd);
    line.Whole("lost", lost);
    // Tests for presence, not for a count above 0: a run that left out no reads still writes 0.
    if (leftOut) {
        line.Whole("runner_reads_left_out", *leftOut);
    }
    return line.Close() + "\n";
}

}  // namespace vlxsim::cli::recording
