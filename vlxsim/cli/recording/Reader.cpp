#include "vlxsim/cli/recording/Reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "vlxsim/Printable.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::recording {

const char* const kNotASlot = "a slot that is not 0 to 7";

namespace {

// Far beyond any line the recorder writes, and small enough that a file of one endless line
// costs little.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
// The format nests an array in an object at most; a little room for fields it may gain.
constexpr int kMaxNesting = 8;

// How deep the line's arrays and objects go, outside its strings.
int Nesting(const std::string& line) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : line) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

bool IsFiniteNumber(const Json& value) {
    return value.is_number() && std::isfinite(value.get<double>());
}

bool IsWholeIn(const Json& value, double low, double high) {
    if (!IsFiniteNumber(value)) {
        return false;
    }
    const double number = value.get<double>();
    return number >= low && number <= high && std::floor(number) == number;
}

// Whether the line's field holds to what its kind's row asks of it.
bool Sound(const Json& line, const Field& field) {
    const auto value = line.find(field.name);
    switch (field.check) {
        case Check::kNone:
            return true;
        case Check::kPresent:
            return value != line.end();
        case Check::kNumber:
            return value != line.end() && IsFiniteNumber(*value) &&
                   value->get<double>() >= field.low && value->get<double>() <= field.high;
        case Check::kWholeNumber:
            return value != line.end() && IsWholeIn(*value, field.low, field.high);
        case Check::kBoolean:
            return value != line.end() && value->is_boolean();
    }
    return false;
}

// Why the parsed line cannot be used, or "" when it can.
std::string Damage(const Json& line) {
    if (!line.is_object()) {
        return "not a JSON object";
    }
    const auto event = line.find("event");
    if (event == line.end() || !event->is_string()) {
        return "no \"event\" name";
    }
    const std::string name = event->get<std::string>();
    const KindInfo& kind = InfoOf(KindNamed(name));
    const auto t = line.find("t");
    if (t == line.end()) {
        if (kind.kind != EventKind::kStart) {
            return "no time \"t\"";
        }
    } else if (!IsFiniteNumber(*t) || t->get<double>() < 0 ||
               t->get<double>() > kMostRecordingSeconds) {
        return "a time \"t\" that is not a number of seconds from the start";
    }
    if (const auto slot = line.find("slot");
        slot != line.end() && !slot->is_null() && !IsWholeIn(*slot, 0, VLXSIM_SLOTS - 1)) {
        return kNotASlot;
    }
    if (const auto pid = line.find("pid");
        pid != line.end() && !pid->is_null() && !IsWholeIn(*pid, 0, 2147483647.0)) {
        return "a process id that is not one";
    }
    for (int i = 0; i < kind.fieldCount; ++i) {
        const Field& field = kind.fields[i];
        if (!Sound(line, field)) {
            return "\"" + name + "\" without a " +
                   (field.check == Check::kPresent ? "" : "sound ") + "\"" + field.name + "\"";
        }
    }
    return "";
}

// Parses a line, giving the first field named twice in one object in `repeated`: which of the
// two a line means cannot be told, so such a line is refused rather than read one way.
Json ParseLine(const std::string& text, std::string* repeated) {
    std::vector<std::set<std::string>> objects;
    const auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) {
            objects.emplace_back();
        } else if (event == Json::parse_event_t::object_end && !objects.empty()) {
            objects.pop_back();
        } else if (event == Json::parse_event_t::key && !objects.empty() && parsed.is_string() &&
                   !objects.back().insert(parsed.get<std::string>()).second && repeated->empty()) {
            *repeated = parsed.get<std::string>();
        }
        return true;
    };
    return Json::parse(text, watch, false);
}

// Reads one line of at most kMaxLineBytes into `line`, from the file's bytes before `length`;
// false at the end. A longer line is read to its end and given back cut, with `tooLong` set.
// `read` counts the bytes taken, its newline included.
bool ReadLine(std::FILE* file, std::int64_t length, std::int64_t* read, std::string* line,
              bool* tooLong) {
    line->clear();
    *tooLong = false;
    int c;
    bool any = false;
    while (*read < length && (c = getc_unlocked(file)) != EOF) {
        ++*read;
        any = true;
        if (c == '\n') {
            return true;
        }
        if (line->size() < kMaxLineBytes) {
            line->push_back(static_cast<char>(c));
        } else {
            *tooLong = true;
        }
    }
    return any;
}

enum class LineIs { kBlank, kDamaged, kSound };

// What one line of the file is: a blank line says nothing; a damaged one gets `damage`; a
// sound one is `event`.
LineIs Classify(std::string& text, bool tooLong, int number, Event* event, std::string* damage) {
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.find_first_not_of(" \t") == std::string::npos && !tooLong) {
        return LineIs::kBlank;
    }
    Json line;
    if (tooLong) {
        *damage = "longer than " + std::to_string(kMaxLineBytes) + " bytes";
    } else if (Nesting(text) > kMaxNesting) {
        *damage = "nested deeper than " + std::to_string(kMaxNesting);
    } else {
        std::string repeated;
        line = ParseLine(text, &repeated);
        *damage = line.is_discarded() ? "not JSON"
                  : !repeated.empty() ? "the field \"" + Printable(repeated) + "\" twice"
                                      : Damage(line);
    }
    if (!damage->empty()) {
        return LineIs::kDamaged;
    }
    *event = Event{};
    event->line = number;
    event->name = line["event"].get<std::string>();
    event->kind = KindNamed(event->name);
    event->t = line.contains("t") ? line["t"].get<double>() : 0.0;
    if (line.contains("slot") && line["slot"].is_number()) {
        event->slot = static_cast<int>(line["slot"].get<double>());
    }
    if (line.contains("pid") && line["pid"].is_number()) {
        event->pid = static_cast<std::int64_t>(line["pid"].get<double>());
    }
    event->fields = std::move(line);
    return LineIs::kSound;
}

// The file to read: a regular file as it is; anything else (standard input, a FIFO) copied to
// a file of its own first, so that it can be read again.
std::shared_ptr<std::FILE> OpenToReadAgain(const std::string& path, std::string* why) {
    std::shared_ptr<std::FILE> file(std::fopen(path.c_str(), "rb"), [](std::FILE* opened) {
        if (opened != nullptr) {
            std::fclose(opened);
        }
    });
    struct stat info {};
    if (!file || fstat(fileno(file.get()), &info) != 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    if (S_ISREG(info.st_mode)) {
        return file;
    }
    std::shared_ptr<std::FILE> copy(std::tmpfile(), [](std::FILE* opened) {
        if (opened != nullptr) {
            std::fclose(opened);
        }
    });
    if (!copy) {
        *why = std::strerror(errno);
        return nullptr;
    }
    char buffer[65536];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
        if (std::fwrite(buffer, 1, got, copy.get()) != got) {
            *why = std::strerror(errno);
            return nullptr;
        }
    }
    if (std::ferror(file.get()) || std::fflush(copy.get()) != 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    std::rewind(copy.get());
    return copy;
}

// What the first reading of a recording has seen of its times.
struct TimeOrder {
    bool ordered = true;
    double latest = 0;
};

void NoteDamage(Recording& recording, int number, const std::string& damage) {
    if (recording.problems.size() < Recording::kProblemsKept) {
        recording.problems.push_back({number, damage});
    }
    ++recording.problemCount;
}

// Takes what a sound line tells of the whole recording: its backplane and start, what was
// lost, and whether its times still run in order.
void NoteEvent(Recording& recording, const Event& event, TimeOrder& order) {
    if (event.kind == EventKind::kStart) {
        recording.backplane = event.Text("backplane");
        recording.t0 = event.Text("t0");
        recording.scenario = event.Text("scenario");
        recording.runnerReads = event.Text("runner_reads");
    } else if (event.kind == EventKind::kEnd) {
        // Untrusted, as every number read: a count beyond what can be true is none.
        if (const std::optional<double> leftOut = event.Number("runner_reads_left_out");
            leftOut && *leftOut >= 0 && *leftOut <= kMostMagnitude) {
            recording.runnerReadsLeftOut = static_cast<std::int64_t>(*leftOut);
        }
    } else if (event.kind == EventKind::kLost) {
        recording.lost += static_cast<std::int64_t>(*event.Number("count"));
    }
    order.ordered = order.ordered && (recording.events == 0 || event.t >= order.latest);
    if (!order.ordered && recording.firstLineBackInTime == 0) {
        recording.firstLineBackInTime = event.line;
    }
    order.latest = recording.events == 0 ? event.t : std::max(order.latest, event.t);
    ++recording.events;
}

// The recorder merges its rings in time order; a file put together otherwise is drawn the
// same, from an index of where its lines are.
void IndexInTimeOrder(Recording& recording) {
    std::FILE* file = recording.file.get();
    std::rewind(file);
    std::string text, damage;
    Event event;
    bool tooLong = false;
    std::int64_t read = 0;
    for (int number = 1;; ++number) {
        const std::int64_t offset = read;
        if (!ReadLine(file, recording.length, &read, &text, &tooLong)) {
            break;
        }
        if (Classify(text, tooLong, number, &event, &damage) == LineIs::kSound) {
            recording.index.push_back({event.t, offset, number});
        }
    }
    std::stable_sort(
        recording.index.begin(), recording.index.end(),
        [](const Recording::Place& a, const Recording::Place& b) { return a.t < b.t; });
}

}  // namespace

std::optional<double> Event::Number(const char* field) const {
    const auto value = fields.find(field);
    if (value == fields.end() || !IsFiniteNumber(*value)) {
        return std::nullopt;
    }
    return value->get<double>();
}

std::string Event::Text(const char* field) const {
    const auto value = fields.find(field);
    return value != fields.end() && value->is_string() ? value->get<std::string>() : "";
}

std::optional<Recording> ReadRecording(const std::string& path, std::string* why,
                                       const std::function<void(const Event&)>& first,
                                       bool* inOrder) {
    Recording recording;
    recording.path = path;
    recording.file = OpenToReadAgain(path, why);
    if (!recording.file) {
        return std::nullopt;
    }
    std::FILE* file = recording.file.get();
    std::string text, damage;
    Event event;
    bool tooLong = false;
    TimeOrder order;
    std::int64_t read = 0;
    for (int number = 1; ReadLine(file, INT64_MAX, &read, &text, &tooLong); ++number) {
        damage.clear();
        const LineIs is = Classify(text, tooLong, number, &event, &damage);
        if (is == LineIs::kDamaged) {
            NoteDamage(recording, number, damage);
            if (damage == kNotASlot && recording.firstLineOfNoSlot == 0) {
                recording.firstLineOfNoSlot = number;
            }
        } else if (is == LineIs::kSound) {
            NoteEvent(recording, event, order);
            if (order.ordered && first) {
                first(event);
            }
        }
    }
    if (std::ferror(file)) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    recording.length = read;
    recording.end = order.latest;
    if (inOrder != nullptr) {
        *inOrder = order.ordered;
    }
    if (!order.ordered) {
        IndexInTimeOrder(recording);
    }
    return recording;
}

bool Recording::ForEachEvent(const std::function<void(const Event&)>& each,
                             std::string* why) const {
    std::FILE* const input = file.get();
    std::string text, damage;
    Event event;
    bool tooLong = false;
    std::int64_t read = 0;
    if (index.empty()) {
        std::rewind(input);
        for (int number = 1; ReadLine(input, length, &read, &text, &tooLong); ++number) {
            if (Classify(text, tooLong, number, &event, &damage) == LineIs::kSound) {
                each(event);
            }
        }
    } else {
        for (const Place& place : index) {
            read = place.offset;
            if (fseeko(input, place.offset, SEEK_SET) != 0 ||
                !ReadLine(input, length, &read, &text, &tooLong) ||
                Classify(text, tooLong, place.line, &event, &damage) != LineIs::kSound) {
                *why = "changed while it was read";
                return false;
            }
            each(event);
        }
    }
    if (std::ferror(input)) {
        *why = std::strerror(errno);
        return false;
    }
    return true;
}

RecordingCursor::RecordingCursor(const std::string& path, std::string* why)
    : m_file(std::fopen(path.c_str(), "rb")) {
    m_seen.path = path;
    if (m_file == nullptr) {
        *why = std::strerror(errno);
    }
}

RecordingCursor::~RecordingCursor() {
    if (m_file != nullptr) {
        std::fclose(m_file);
    }
}

bool RecordingCursor::Next(Event* event, std::string* why) {
    std::string damage;
    bool tooLong = false;
    TimeOrder order{true, m_seen.end};
    while (ReadLine(m_file, INT64_MAX, &m_read, &m_text, &tooLong)) {
        const int number = ++m_lines;
        damage.clear();
        const LineIs is = Classify(m_text, tooLong, number, event, &damage);
        if (is == LineIs::kDamaged) {
            NoteDamage(m_seen, number, damage);
            if (damage == kNotASlot && m_unknownSlotLine == 0) {
                m_unknownSlotLine = number;
            }
        } else if (is == LineIs::kSound) {
            NoteEvent(m_seen, *event, order);
            m_seen.end = order.latest;
            return true;
        }
    }
    if (std::ferror(m_file)) {
        *why = std::strerror(errno);
    }
    m_seen.length = m_read;
    return false;
}

}  // namespace vlxsim::cli::recording
