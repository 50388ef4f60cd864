#pragma once
// Every kind of line a recording holds, with its fields: the line writer names and writes the
// lines from this table, and the reader checks and types them by it, so that what one writes the
// other reads. A new kind of the ring's events needs only its row here (and its drawing, if any).

#include <cstdint>
#include <string_view>

namespace vlxsim::cli::recording {

// The bounds within which a recording's numbers can be true. The recorder writes nothing beyond
// them, and `vlxsim export` takes nothing beyond them.
constexpr double kMostRecordingSeconds = 1e8;            // "t": a few years
constexpr double kLongestTimeoutSeconds = 2147483647.0;  // the largest 32-bit number of seconds
constexpr double kMostMask = 4294967295.0;               // outputs and safe values: 32 channels
// Any duration in milliseconds or count beyond this (over ten times the longest timeout) is
// damage, not a measurement.
constexpr double kMostMagnitude = 1e13;

enum class EventKind {
    kUnknown,  // a name this reader does not know: kept, drawn nowhere
    kStart,
    kCall,
    kArm,
    kDisarm,
    kRefresh,
    kExpire,
    kOutputs,
    kInterrupt,
    kFault,
    kHeal,
    kDelay,
    kConfig,
    kReset,
    kModbus,
    kLost,
    kBackplane,
    kExpect,
    kEnd,
};

// How a field is written from the ring's event.
enum class Form {
    kWhole,         // values[value] as a whole number
    kMilliseconds,  // values[value], nanoseconds, as milliseconds to the microsecond
    kCause,         // values[value], a vlxsim_OutputsCause, by name
    kPeer,          // values[value] and [value + 1], an IPv4 address and port, "a.b.c.d:port"
    kOp,            // the call's operation by name
    kArgs,          // the call's arguments, an array
    kResult,        // the call's result, after its arguments
    kNone,          // written by the recorder's own line, not from a ring's event
};

// What the reader holds a field to; a line that breaks it is damaged.
enum class Check { kNone, kPresent, kNumber, kWholeNumber, kBoolean };

struct Field {
    const char* name;
    Form form;
    int value;  // the index into the event's values, where the form takes one
    Check check;
    double low, high;  // the bounds of a checked number
};

struct KindInfo {
    EventKind kind;
    const char* name;  // in the file
    int ringKind;      // the ring's vlxsim_EventKind it is written from; 0 for the recorder's own
    bool ofSlot;       // a slot's event, drawn on its timeline
    const Field* fields;
    int fieldCount;
};

const KindInfo& InfoOf(EventKind kind);
// The kind of a name in the file; kUnknown for one this table does not have.
EventKind KindNamed(std::string_view name);
// The row for a ring's event kind, or none for one the library does not write.
const KindInfo* InfoOfRingKind(int ringKind);

}  // namespace vlxsim::cli::recording
