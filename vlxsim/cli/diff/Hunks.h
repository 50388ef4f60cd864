#pragma once
// What `vlxsim diff` prints of the alignment: hunks of removed and added events with a few
// alike ones around them, as `diff -u` shows lines, in text (coloured on a terminal) or JSON.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vlxsim/cli/diff/Alignment.h"

namespace vlxsim::cli::diff {

struct Line {
    Op op;
    Item a;  // none for kAdded
    Item b;  // none for kRemoved
};

struct Hunk {
    int slot;  // -1: the events of the whole backplane
    std::vector<Line> lines;
};

// What is said of each recording once both are read.
struct Summary {
    std::string path;
    std::string t0;  // the start's wall-clock time, as written
    std::size_t events = 0;
    std::size_t damaged = 0;
    std::int64_t lost = 0;
};

class Writer {
  public:
    virtual ~Writer() = default;
    virtual void Begin(const std::string& a, const std::string& aT0, const std::string& b,
                       const std::string& bT0, double toleranceSeconds) = 0;
    virtual void Write(const Hunk& hunk) = 0;
    virtual void End(const Summary& a, const Summary& b, std::size_t removed,
                     std::size_t added) = 0;
};

std::unique_ptr<Writer> TextWriter(std::FILE* out, bool colour);
std::unique_ptr<Writer> JsonWriter(std::FILE* out);

// The hunks of one slot: the alignment's events taken one by one, hunks written as they close.
class Hunks {
  public:
    Hunks(int slot, std::size_t context, Writer* writer)
        : m_slot(slot), m_context(context), m_writer(writer) {}

    void Take(Op op, Item* a, Item* b);
    void Finish();  // the last hunk closed

    std::size_t removed = 0, added = 0;

    // A hunk is written once it holds this many lines, and the next goes on from there: each is
    // held whole until written.
    static constexpr std::size_t kMostLines = 512;

  private:
    void Close(std::size_t trailing);

    int m_slot;
    std::size_t m_context;
    Writer* m_writer;
    bool m_open = false;
    std::vector<Line> m_lines;  // the open hunk's, the alike ones after its last change apart
    std::vector<Line> m_alike;  // alike events since the last change, or before any
};

}  // namespace vlxsim::cli::diff
