#pragma once
// A recording of the backplane's events (the JSON Lines `vlxsim record` writes), read as
// untrusted input: each line bounded in length and nesting, a damaged line reported with its
// number and skipped, fields the reader does not know kept but not relied on.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vlxsim::cli::exporting {

using Json = nlohmann::ordered_json;  // keeps a line's fields in the order they were written

struct Event {
    int line = 0;      // in the recording, from 1
    double t = 0;      // seconds since the recording's start
    std::string kind;  // "call", "refresh", ... or one this reader does not know
    int slot = -1;     // -1 where none applies
    std::int64_t pid = -1;
    Json fields;  // the whole line as read

    // A field known to be a number (checked when the line was read), or none.
    std::optional<double> Number(const char* name) const;
    std::string Text(const char* name) const;  // "" when absent or not a string
};

struct Problem {
    int line;         // from 1
    std::string why;  // what is wrong with it
};

struct Recording {
    std::string path;
    std::string backplane;          // from the start line, "" without one
    std::string t0;                 // the wall-clock time of the start, as written
    std::vector<Event> events;      // every sound line, start and end included, in time order
    double end = 0;                 // the time of the last event
    std::vector<Problem> problems;  // one for each line skipped
};

// Reads the file at `path`; nullopt (with `why` set) only when it cannot be read at all.
std::optional<Recording> ReadRecording(const std::string& path, std::string* why);

}  // namespace vlxsim::cli::exporting
