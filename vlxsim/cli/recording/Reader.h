#pragma once
// A recording of the backplane's events (the JSON Lines `vlxsim record` writes), read as
// untrusted input: each line bounded in length and nesting, a damaged line reported with its
// number and skipped, fields the reader does not know kept but not relied on.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vlxsim/cli/recording/EventKinds.h"

namespace vlxsim::cli::recording {

using Json = nlohmann::ordered_json;  // keeps a line's fields in the order they were written

struct Event {
    int line = 0;                          // in the recording, from 1
    double t = 0;                          // seconds since the recording's start
    EventKind kind = EventKind::kUnknown;  // kUnknown: a name this reader does not know
    std::string name;                      // as written: "call", "refresh", ...
    int slot = -1;                         // -1 where none applies
    std::int64_t pid = -1;
    Json fields;  // the whole line as read

    // A field known to be a number (checked when the line was read), or none.
    std::optional<double> Number(const char* field) const;
    std::string Text(const char* field) const;  // "" when absent or not a string
};

struct Problem {
    int line;         // from 1
    std::string why;  // what is wrong with it
};

// A recording is read twice or more rather than held: once as it is opened, for what it says
// of itself (its start, its length, its damage, whether its lines are in time order), then once
// for each drawing that goes through its events. Only an index of the times and places of its
// sound lines is held, and only for a recording whose lines are not in time order.
struct Recording {
    std::string path;
    std::string backplane;  // from the start line, "" without one
    std::string t0;         // the wall-clock time of the start, as written
    // Made by `vlxsim run --record`: the scenario's name, and whether the runner's own reads
    // of the slots are "kept" or "left out" (and how many); "" for another recording.
    std::string scenario;
    std::string runnerReads;
    std::int64_t runnerReadsLeftOut = 0;
    std::size_t events = 0;         // sound lines, start and end included
    double end = 0;                 // the time of the last event
    std::int64_t lost = 0;          // the sum of the "lost" lines' counts
    std::vector<Problem> problems;  // the first kProblemsKept lines skipped
    std::size_t problemCount = 0;   // every line skipped
    int firstLineBackInTime = 0;    // the first sound line before a time above it; 0: none
    int firstLineOfNoSlot = 0;      // the first line naming a slot that is not 0 to 7; 0: none

    static constexpr std::size_t kProblemsKept = 20;

    // Calls `each` with every sound line in time order (those of one time in the file's
    // order); false, with `why`, when the file can no longer be read.
    bool ForEachEvent(const std::function<void(const Event&)>& each, std::string* why) const;

    // The file read (standard input or a FIFO is first copied to a file of its own).
    std::shared_ptr<std::FILE> file;
    std::int64_t length = 0;  // the bytes read as it was opened: later ones are not read
    // Where each sound line is, in time order; empty when the file's lines are in time order.
    struct Place {
        double t;
        std::int64_t offset;
        int line;
    };
    std::vector<Place> index;
};

// Reads the file at `path` once; nullopt (with `why` set) only when it cannot be read at all.
// `first`, when given, is called with each sound line as it is read, while the lines are in
// time order: `inOrder` says whether they all were, and if not, the calls are to be taken back
// and the events gone through again with ForEachEvent.
std::optional<Recording> ReadRecording(const std::string& path, std::string* why,
                                       const std::function<void(const Event&)>& first = nullptr,
                                       bool* inOrder = nullptr);

// Why a line whose slot is not one of the backplane's is damaged, as Recording::problems says it.
extern const char* const kNotASlot;

// A recording read once from its beginning, a sound line at a time as they are asked for, so
// that two can be gone through side by side in one reading each. The lines are given in the
// file's order, whatever their times; what has been read of the file so far (its start, its
// damage, its count of events and what was lost) is in Seen().
class RecordingCursor {
  public:
    // Opened() is false, with `why`, when the file cannot be read.
    RecordingCursor(const std::string& path, std::string* why);
    ~RecordingCursor();
    RecordingCursor(const RecordingCursor&) = delete;
    RecordingCursor& operator=(const RecordingCursor&) = delete;

    bool Opened() const { return m_file != nullptr; }
    // The next sound line; false at the end of the file, or with `why` when it can no longer be
    // read.
    bool Next(Event* event, std::string* why);
    const Recording& Seen() const { return m_seen; }
    // The first line skipped for a slot that is not the backplane's, 0 for none yet.
    int UnknownSlotLine() const { return m_unknownSlotLine; }

  private:
    std::FILE* m_file;
    Recording m_seen;
    std::string m_text;
    std::int64_t m_read = 0;
    int m_lines = 0;
    int m_unknownSlotLine = 0;
};

}  // namespace vlxsim::cli::recording
