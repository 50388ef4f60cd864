#pragma once
// Two recordings' events of one slot lined up as diff lines them up: the longest run of events
// alike in order, the rest removed from the first or added in the second. The events come in
// time order as the recordings are read side by side, and each is let go as soon as nothing
// still to come can change where it stands, so that a recording of millions of events is
// compared in the memory of a few thousand.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace vlxsim::cli::diff {

// One event as it is compared: its kind and fields, save those that never count, in one text;
// a field measured in milliseconds (a time left, a lateness) apart, compared within the
// tolerance as its time is.
struct Item {
    double t = 0;  // seconds from the recording's start
    int line = 0;  // in the recording, from 1
    std::uint64_t hash = 0;
    std::string kind;
    std::string fields;           // a JSON object of the fields compared exactly
    const char* timed = nullptr;  // the name of the field in milliseconds, or none
    double ms = 0;                // its value
};

struct Tolerance {
    double seconds = 0;
    bool Alike(const Item& a, const Item& b) const;
};

enum class Op { kSame, kRemoved, kAdded };

// What the alignment found, in order: for kSame both events, otherwise the one removed (from
// the first recording) or added (in the second).
using Sink = std::function<void(Op op, Item* a, Item* b)>;

// The edit of a[0, n) into b[0, m) with the fewest removals and additions, found by Myers's
// O(ND) walk; false when it takes more than `most` of them, the cost of finding it growing with
// that count.
bool ShortestEdit(const std::vector<const Item*>& a, const std::vector<const Item*>& b,
                  const Tolerance& tolerance, int most, std::vector<Op>* edit);

// The events of one slot (or of none) from both recordings.
class Lane {
  public:
    Lane(Tolerance tolerance, Sink sink) : m_tolerance(tolerance), m_sink(std::move(sink)) {}

    // An event of the first (`second` false) or second recording, no earlier than the last given
    // of the same.
    void Add(bool second, Item item);
    // Every event of either recording before `frontier` (seconds) has been added: what can no
    // longer meet an event still to come is aligned and given to the sink.
    void Settle(double frontier);
    bool Empty() const { return m_a.empty() && m_b.empty(); }

    // The most events of both recordings held before those of the first half are aligned with
    // what is held, and the most removals and additions sought among them.
    static constexpr std::size_t kMostHeld = 2048;
    static constexpr int kMostEdits = 64;

  private:
    void Align(std::size_t aCount, std::size_t bCount, bool whole);
    void Walk(std::size_t aCount, std::size_t bCount, bool whole);
    void Emit(Op op);

    Tolerance m_tolerance;
    Sink m_sink;
    std::deque<Item> m_a, m_b;
};

}  // namespace vlxsim::cli::diff
