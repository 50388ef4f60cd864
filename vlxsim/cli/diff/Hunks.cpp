/*
 * Groups the events a lane has lined up into hunks, changes with some alike events around them,
 * and writes them as diff -u does or as one JSON object. `Hunks::Take` receives events one by one:
 * alike ones wait in `m_alike` until it is known whether a change is near, while a change opens a
 * hunk and goes to `m_lines`. `Close` hands a hunk to the writer, and `Finish` must be called last
 * or an open hunk is lost. Several `Hunks` may share one writer, whose hunks then come in the
 * order they are closed; it expects `Begin` first and `End` last.
 */
#include "vlxsim/cli/diff/Hunks.h"

#include <cinttypes>
#include <string>
#include <string_view>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/JsonText.h"

namespace vlxsim::cli::diff {
namespace {

// Microseconds, as the recordings have them: 1.5 becomes "1.500000", which serves both as text and
// as a JSON number.
std::string Seconds(double t) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", t);
    return text;
}

// Three decimals of a millisecond are the same microsecond as in `Seconds`: 300 becomes "300.000".
std::string Milliseconds(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    return text;
}

// The event's fields as a JSON object, the one in milliseconds included.
std::string FieldsObject(const Item& item) {
    if (item.timed == nullptr) {
        return item.fields;
    }
    std::string fields = item.fields;
    // Reopens the object to add one field, so the text must end in its brace, as `ItemOf` leaves
    // it. {"a":1} becomes {"a":1,"left_ms":300.000}; from {} just "{" is left, and no comma is
    // due.
    fields.pop_back();  // '}'
    return fields + (fields.size() > 1 ? "," : "") + JsonString(item.timed) + ":" +
           Milliseconds(item.ms) + "}";
}

// A JSON string's text, its escapes undone where they are simple; what is left of them shown as
// written.
std::string Unquoted(std::string_view json) {
    std::string text;
    // Starts after the opening quote and stops before the closing one; a text too short to have
    // both gives an empty result.
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        // Undoes the escapes of a quote and a backslash; others, such as \n, stay as two
        // characters. The bound keeps the closing quote from being taken for an escaped one.
        if (json[i] == '\\' && i + 2 < json.size() && (json[i + 1] == '"' || json[i + 1] == '\\')) {
            ++i;
        }
        text += json[i];
    }
    return Printable(text);
}

// "refresh left_ms=300.000", "call op=vlx_WriteDO args=[1,0,32,3] result=1": the fields'
// object, as Diff made it, split at its own commas and colons, outside strings and brackets.
std::string EventText(const Item& item) {
    std::string text = Printable(item.kind);
    const std::string_view fields(item.fields);
    int depth = 0;
    bool inString = false;
    // `start` is where the field's name begins, just past the brace. 0 in `colon` means none found
    // yet, which cannot be a real position since the brace is there. In {"op":"x","args":[1,0]}
    // the colon at 5 gives the name, the comma at 9 ends the value, and `start` becomes 10.
    std::size_t start = 1, colon = 0;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const char c = fields[i];
        if (inString) {
            // Steps over the escaped character, so that \" does not end the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Within brackets commas and colons belong to the value: [1,0] stays one piece.
            ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // At depth 0 the closing brace is the object's own and falls through to the branch
            // that ends the last field.
            --depth;
        } else if (c == ':' && depth == 0 && colon == 0) {
            colon = i;
        } else if ((c == ',' || c == '}') && depth == 0 && colon != 0) {
            const std::string_view value = fields.substr(colon + 1, i - colon - 1);
            text += " " + Unquoted(fields.substr(start, colon - start)) + "=" +
                    (value.empty() || value[0] != '"' ? Printable(value) : Unquoted(value));
            start = i + 1;
            colon = 0;
        }
    }
    // Kept apart from `fields`, so it is shown last wherever it stood in the event.
    if (item.timed != nullptr) {
        text += std::string(" ") + item.timed + "=" + Milliseconds(item.ms);
    }
    return text;
}

std::string SlotName(int slot) {
    return slot < 0 ? "backplane" : "slot " + std::to_string(slot);
}

// The first and last times of one recording's events in the hunk; false when it has none.
bool Span(const Hunk& hunk, bool second, double* from, double* to) {
    // A line that the recording has no part in holds an empty `Item` with time 0, which must not
    // count. Lines are in order, so the first met gives `from` and the last `to`; neither is
    // touched when there are none.
    bool any = false;
    for (const Line& line : hunk.lines) {
        if (line.op == (second ? Op::kRemoved : Op::kAdded)) {
            continue;
        }
        const double t = second ? line.b.t : line.a.t;
        *from = any ? *from : t;
        *to = t;
        any = true;
    }
    return any;
}

class Text final : public Writer {
  public:
    Text(std::FILE* out, bool colour) : m_out(out), m_colour(colour) {}

    void Begin(const std::string& a, const std::string& aT0, const std::string& b,
               const std::string& bT0, double) override {
        // Built now but held back until a hunk is written. The start time follows a tab, when the
        // recording gave one.
        m_head = Painted("\033[1m", "--- " + Printable(a) + (aT0.empty() ? "" : "\t" + aT0)) +
                 Painted("\033[1m", "+++ " + Printable(b) + (bT0.empty() ? "" : "\t" + bT0));
    }

    void Write(const Hunk& hunk) override {
        std::string text = std::move(m_head);
        // A string moved from may hold anything; cleared, it cannot repeat the heading above the
        // next hunk.
        m_head.clear();
        double from = 0, to = 0;
        std::string spans = "@@ -";
        // `from` and `to` are shared by both recordings, and `Span` fills them before they are
        // printed. A hunk of additions without context reads "-none" here.
        spans += Span(hunk, false, &from, &to) ? Seconds(from) + ".." + Seconds(to) : "none";
        spans += " +";
        spans += Span(hunk, true, &from, &to) ? Seconds(from) + ".." + Seconds(to) : "none";
        text += Painted("\033[36m", spans + " @@ " + SlotName(hunk.slot));
        for (const Line& line : hunk.lines) {
            switch (line.op) {
                // An alike event is shown with A's time and fields; B's may differ within the
                // tolerance.
                case Op::kSame:
                    text += "  " + Seconds(line.a.t) + " " + EventText(line.a) + "\n";
                    break;
                case Op::kRemoved:
                    text += Painted("\033[31m", "- " + Seconds(line.a.t) + " " + EventText(line.a));
                    break;
                case Op::kAdded:
                    text += Painted("\033[32m", "+ " + Seconds(line.b.t) + " " + EventText(line.b));
                    break;
            }
        }
        std::fputs(text.c_str(), m_out);
    }

    void End(const Summary&, const Summary&, std::size_t, std::size_t) override {}

  private:
    std::string Painted(const char* colour, const std::string& line) const {
        // The colour is reset before the line break, so it does not run into the next line. The
        // break is added here: `line` comes without one.
        return m_colour ? colour + line + "\033[m\n" : line + "\n";
    }

    std::FILE* m_out;
    bool m_colour;
    std::string m_head;  // written before the first hunk: alike recordings print nothing
};

std::string Place(const Item& item) {
    return "{\"t\":" + Seconds(item.t) + ",\"line\":" + std::to_string(item.line) + "}";
}

std::string SummaryObject(const Summary& summary) {
    return "{\"path\":" + JsonString(summary.path) + ",\"t0\":" + JsonString(summary.t0) +
           ",\"events\":" + std::to_string(summary.events) +
           ",\"damaged\":" + std::to_string(summary.damaged) +
           ",\"lost\":" + std::to_string(summary.lost) + "}";
}

// Writes one object in pieces: `Begin` opens the list of hunks, `Write` adds to it, `End` closes
// it. The output is sound JSON only once `End` has run.
class JsonOut final : public Writer {
  public:
    explicit JsonOut(std::FILE* out) : m_out(out) {}

    void Begin(const std::string&, const std::string&, const std::string&, const std::string&,
               double toleranceSeconds) override {
        std::fprintf(m_out, "{\"version\":1,\"tolerance_ms\":%s,\"hunks\":[",
                     Milliseconds(toleranceSeconds * 1000).c_str());
    }

    void Write(const Hunk& hunk) override {
        // The comma goes before a hunk rather than after it, as it is not known here whether
        // another will follow.
        std::string text = m_first ? "\n" : ",\n";
        m_first = false;
        text += "{\"slot\":" + (hunk.slot < 0 ? std::string("null") : std::to_string(hunk.slot));
        for (const bool second : {false, true}) {
            double from = 0, to = 0;
            text += second ? ",\"b\":" : ",\"a\":";
            text += Span(hunk, second, &from, &to)
                        ? "{\"from\":" + Seconds(from) + ",\"to\":" + Seconds(to) + "}"
                        : "null";
        }
        text += ",\"events\":[";
        for (std::size_t i = 0; i < hunk.lines.size(); ++i) {
            const Line& line = hunk.lines[i];
            // For an alike event the fields are A's, its milliseconds included, while both places
            // are given below.
            const Item& item = line.op == Op::kAdded ? line.b : line.a;
            text += i == 0 ? "{" : ",{";
            text += line.op == Op::kSame      ? "\"op\":\" \""
                    : line.op == Op::kRemoved ? "\"op\":\"-\""
                                              : "\"op\":\"+\"";
            text += ",\"event\":" + JsonString(item.kind);
            if (line.op != Op::kAdded) {
                text += ",\"a\":" + Place(line.a);
            }
            if (line.op != Op::kRemoved) {
                text += ",\"b\":" + Place(line.b);
            }
            text += ",\"fields\":" + FieldsObject(item) + "}";
        }
        text += "]}";
        std::fputs(text.c_str(), m_out);
    }

    void End(const Summary& a, const Summary& b, std::size_t removed, std::size_t added) override {
        // The line break before the bracket is left out when there were no hunks, so the list
        // reads [].
        std::fprintf(m_out,
                     "%s],\"removed\":%zu,\"added\":%zu,\"alike\":%s,\"recordings\":[%s,%s]}\n",
                     m_first ? "" : "\n", removed, added, removed + added == 0 ? "true" : "false",
                     SummaryObject(a).c_str(), SummaryObject(b).c_str());
    }

  private:
    std::FILE* m_out;
    bool m_first = true;
};

}  // namespace

// The writer does not close `out`; the caller must keep it open until after `End`.
std::unique_ptr<Writer> TextWriter(std::FILE* out, bool colour) {
    return std::make_unique<Text>(out, colour);
}

std::unique_ptr<Writer> JsonWriter(std::FILE* out) {
    return std::make_unique<JsonOut>(out);
}

// Moves the events out of the lane, which drops them as soon as this returns. The missing side of
// a change becomes an empty `Item`, so readers of a `Line` must go by its `op`.
void Hunks::Take(Op op, Item* a, Item* b) {
    Line line{op, a != nullptr ? std::move(*a) : Item{}, b != nullptr ? std::move(*b) : Item{}};
    if (op == Op::kSame) {
        if (!m_open) {
            // Only the last few are the context of a hunk to come.
            if (m_context == 0) {
                // Without this, a context of 0 would equal the size of an empty `m_alike`, and the
                // erase below would have nothing to erase.
                return;
            }
            if (m_alike.size() == m_context) {
                m_alike.erase(m_alike.begin());
            }
            m_alike.push_back(std::move(line));
            return;
        }
        m_alike.push_back(std::move(line));
        // Up to twice the context may wait, since that many can join two changes as the trail of
        // one and the lead of the next. With a context of 3, six alike events still join them; the
        // seventh closes the hunk.
        if (m_alike.size() > 2 * m_context) {
            Close(m_context);  // too far from the next change to join it
        }
        return;
    }
    removed += op == Op::kRemoved ? 1 : 0;
    added += op == Op::kAdded ? 1 : 0;
    m_open = true;
    // These are the lead of a new hunk or, in an open one, what lies between two changes.
    for (Line& alike : m_alike) {
        m_lines.push_back(std::move(alike));
    }
    m_alike.clear();
    m_lines.push_back(std::move(line));
    // Bounds what is held when changes go on without end. `m_alike` is empty at this point, so the
    // hunk that follows starts without a lead.
    if (m_lines.size() >= kMostLines) {
        Close(0);  // the next change goes on in a hunk of its own
    }
}

// Writes the open hunk with the first `trailing` alike events after its last change; the last
// few of the rest are the next one's context.
void Hunks::Close(std::size_t trailing) {
    const std::size_t kept = std::min(trailing, m_alike.size());
    for (std::size_t i = 0; i < kept; ++i) {
        m_lines.push_back(std::move(m_alike[i]));
    }
    const std::size_t rest = m_alike.size() - kept;
    // Drops the events just written and those too far back to lead the next hunk. With seven
    // waiting and a context of 3, three are kept, one more is dropped, and the last three stay.
    m_alike.erase(m_alike.begin(),
                  m_alike.begin() + static_cast<std::ptrdiff_t>(
                                        kept + (rest > m_context ? rest - m_context : 0)));
    if (!m_lines.empty()) {
        m_writer->Write({m_slot, std::move(m_lines)});
    }
    m_lines.clear();
    m_open = false;
}

// Alike events waiting with no hunk open are context for a change that never came, and are not
// written.
void Hunks::Finish() {
    if (m_open) {
        Close(m_context);
    }
}

}  // namespace vlxsim::cli::diff
