#pragma once
// What a recording says about each slot's watchdog, worked out once for every drawing: the
// time left as a sawtooth, the refreshes with their margins, the expiries with how long the
// outputs and the callbacks took, and the changes of the outputs.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vlxsim/cli/recording/Reader.h"
#include "vlxsim/cli/steer/Vocabulary.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli::exporting {

// The drawings read what the recording module reads back.
using recording::Event;
using recording::EventKind;
using recording::Json;
using recording::ReadRecording;
using recording::Recording;

// A corner of the time-left line; between corners it falls straight. A refresh gives two at
// one time: the time left just before it, then the full timeout.
struct LeftPoint {
    double t;
    double leftMs;
};

struct Refresh {
    double t;
    double leftMs;
    double timeoutMs;               // in force at the refresh
    std::optional<double> periodS;  // since the previous refresh or the arming
    bool NearMiss() const { return steer::NearMiss(leftMs, timeoutMs); }
};

struct Callback {
    std::int64_t pid;
    double t;
    double latencyMs;  // from the deadline to the callback's start, as the process measured it
};

struct Expiry {
    double t;         // when it was noticed
    double deadline;  // t less how late it was noticed
    double lateMs;
    double toSafeMs;  // from the deadline to the outputs at the safe value
    std::vector<Callback> callbacks;
};

struct OutputChange {
    double t;
    std::uint32_t from, to;
    std::string cause;
};

struct Arming {
    double t;
    double timeoutMs;
    std::uint32_t safe;
};

struct SlotTimeline {
    int slot = 0;
    bool used = false;  // any event concerns it
    std::vector<LeftPoint> left;
    std::vector<Arming> armings;
    std::vector<double> disarms;  // of a running or expired watchdog, resets too
    std::vector<Refresh> refreshes;
    std::vector<Expiry> expiries;
    std::vector<OutputChange> outputs;
    std::vector<Callback> interrupts;
    double maxTimeoutMs = 0;
    // Where the outputs started: the first change's "from", when there is one.
    std::optional<std::uint32_t> initialOutputs;
};

// The per-slot figures of the page's summary.
struct SlotSummary {
    std::size_t refreshes = 0;
    std::optional<double> periodP50S, periodP99S, periodMaxS;
    std::optional<double> leastMarginMs, leastMarginAt;
    std::size_t nearMisses = 0;
};

// A scenario's expectation where `vlxsim run` decided it.
struct ExpectationMark {
    double t;
    int slot;  // -1: of no slot
    int line;  // in the scenario's file
    std::string text;
    bool held;
    std::string found;
};

struct Timeline {
    double end = 0;  // the recording's last time
    std::array<SlotTimeline, VLXSIM_SLOTS> slots;
    std::vector<ExpectationMark> expectations;  // in time order
};

// Works the timeline out from the events given one at a time, in time order, holding only what
// it draws and each slot's state: a refresh of a watchdog armed before the recording waits for
// the slot's next refresh, which gives its timeout.
class TimelineBuilder {
  public:
    TimelineBuilder();
    ~TimelineBuilder();
    TimelineBuilder(const TimelineBuilder&) = delete;
    TimelineBuilder& operator=(const TimelineBuilder&) = delete;

    void Add(const Event& event);
    // The timeline of a recording that ends at `end` (its last time).
    Timeline Finish(double end);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};
SlotSummary Summarize(const SlotTimeline& slot);

// The value at rank `fraction` (0 to 1) of sorted `values`, nearest rank; none when empty.
std::optional<double> Percentile(std::vector<double> values, double fraction);

}  // namespace vlxsim::cli::exporting
