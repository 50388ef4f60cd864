// Trace events as the trace viewers of browsers read them: a process for each process of the
// recording with its calls as slices, and a "backplane" process with a track per slot: its
// time left as a counter, its expiries and changes of the outputs as instants.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>

#include "vlxsim/cli/export/Writers.h"

namespace vlxsim::cli::exporting {
namespace {

constexpr std::int64_t kBackplanePid = 0;  // no process has it
constexpr std::int64_t kSlotTidBase = 1000;
// A call's moment is recorded, not its length: its slice lasts this long, in microseconds.
constexpr std::int64_t kCallSliceUs = 1;
// The counter is drawn in steps: a falling stretch of the time left gets up to this many,
// and at least two, so that the slope shows...
constexpr int kMostStepsPerFall = 4;
constexpr int kLeastStepsPerFall = 2;
// ...within this many samples for a slot: a long recording is sampled more coarsely, its
// trace staying within a few times the recording's size.
constexpr std::size_t kMostSamplesPerSlot = 50000;

// The trace's events written as they come, never all held at once.
class EventStream {
  public:
    explicit EventStream(std::ostream& out) : m_out(out) {}
    void Add(const Json& event) {
        m_out << (m_first ? "\n" : ",\n")
              << event.dump(-1, ' ', false, Json::error_handler_t::replace);
        m_first = false;
    }

  private:
    std::ostream& m_out;
    bool m_first = true;
};

std::int64_t Us(double seconds) {
    return std::llround(seconds * 1e6);
}

Json Metadata(const char* what, std::int64_t pid, std::int64_t tid, const std::string& name) {
    return {{"ph", "M"}, {"name", what}, {"pid", pid}, {"tid", tid}, {"args", {{"name", name}}}};
}

Json Instant(const std::string& name, std::int64_t us, std::int64_t pid, std::int64_t tid,
             Json args) {
    return {{"ph", "i"},  {"s", "t"},   {"name", name},           {"ts", us},
            {"pid", pid}, {"tid", tid}, {"args", std::move(args)}};
}

// The fields a line has beyond those every line has, as a slice's or instant's arguments.
Json OwnFields(const Event& event) {
    Json args = Json::object();
    for (const auto& [name, value] : event.fields.items()) {
        if (name != "t" && name != "event" && name != "pid") {
            args[name] = value;
        }
    }
    return args;
}

// Steps for each falling stretch of `left`, as many as the slot's samples allow.
int StepsPerFall(const std::vector<LeftPoint>& left) {
    const std::size_t room =
        kMostSamplesPerSlot > left.size() ? kMostSamplesPerSlot - left.size() : 0;
    const std::size_t falls = std::max<std::size_t>(left.size(), 1);
    return static_cast<int>(
        std::clamp<std::size_t>(room / falls + 1, kLeastStepsPerFall, kMostStepsPerFall));
}

void AddCounter(EventStream& events, const SlotTimeline& slot) {
    const std::string name = "slot" + std::to_string(slot.slot) + " time left (ms)";
    const auto sample = [&](std::int64_t us, double leftMs) {
        events.Add({{"ph", "C"},
                    {"name", name},
                    {"ts", std::max<std::int64_t>(us, 0)},
                    {"pid", kBackplanePid},
                    {"args", {{"ms", std::round(leftMs * 1000) / 1000}}}});
    };
    const std::vector<LeftPoint>& left = slot.left;
    const int steps = StepsPerFall(left);
    for (std::size_t i = 0; i < left.size(); ++i) {
        const std::int64_t us = Us(left[i].t);
        const bool jumpFollows = i + 1 < left.size() && Us(left[i + 1].t) == us;
        sample(jumpFollows ? us - 1 : us, left[i].leftMs);
        if (i + 1 < left.size() && !jumpFollows && left[i + 1].leftMs != left[i].leftMs) {
            const LeftPoint& next = left[i + 1];
            for (int step = 1; step < steps; ++step) {
                const double fraction = static_cast<double>(step) / steps;
                sample(Us(left[i].t + (next.t - left[i].t) * fraction),
                       left[i].leftMs + (next.leftMs - left[i].leftMs) * fraction);
            }
        }
    }
}

// A line of the recording as a slice (a call) or an instant on its process's or slot's track.
void AddEvent(EventStream& events, const Event& event, std::int64_t us) {
    const std::int64_t slotTid = kSlotTidBase + event.slot;
    const std::string slotName = "slot" + std::to_string(event.slot);
    if (event.kind == EventKind::kCall && event.pid >= 0) {
        const std::string op = event.Text("op");
        events.Add({{"ph", "X"},
                    {"name", op.empty() ? "call" : op},
                    {"ts", us},
                    {"dur", kCallSliceUs},
                    {"pid", event.pid},
                    {"tid", event.pid},
                    {"args", OwnFields(event)}});
    } else if (event.kind == EventKind::kExpire && event.slot >= 0) {
        events.Add(Instant("expire " + slotName, us, kBackplanePid, slotTid, OwnFields(event)));
    } else if (event.kind == EventKind::kInterrupt && event.slot >= 0 && event.pid >= 0) {
        events.Add(Instant("interrupt " + slotName, us, event.pid, event.pid, OwnFields(event)));
    } else if (event.kind == EventKind::kOutputs && event.slot >= 0) {
        events.Add(Instant("outputs " + Hex(static_cast<std::uint32_t>(*event.Number("to"))), us,
                           kBackplanePid, slotTid, OwnFields(event)));
    } else if ((event.kind == EventKind::kArm || event.kind == EventKind::kDisarm ||
                event.kind == EventKind::kFault || event.kind == EventKind::kHeal ||
                event.kind == EventKind::kDelay) &&
               event.slot >= 0) {
        events.Add(
            Instant(event.name + " " + slotName, us, kBackplanePid, slotTid, OwnFields(event)));
    } else if (event.kind == EventKind::kModbus && event.pid >= 0) {
        events.Add(Instant("modbus", us, event.pid, event.pid, OwnFields(event)));
    } else if (event.kind == EventKind::kReset || event.kind == EventKind::kConfig ||
               event.kind == EventKind::kLost || event.kind == EventKind::kFault ||
               event.kind == EventKind::kHeal || event.kind == EventKind::kDelay) {
        Json instant = Instant(event.name, us, kBackplanePid, 0, OwnFields(event));
        instant["s"] = "g";
        events.Add(instant);
    }
}

}  // namespace

bool WriteTrace(const Recording& recording, const Timeline& timeline, std::ostream& out) {
    const Json header = {{"backplane", recording.backplane}, {"t0", recording.t0}};
    out << "{\"displayTimeUnit\":\"ms\",\"otherData\":"
        << header.dump(-1, ' ', false, Json::error_handler_t::replace) << ",\"traceEvents\":[";
    EventStream events(out);
    events.Add(Metadata("process_name", kBackplanePid, 0, "backplane"));
    for (const SlotTimeline& slot : timeline.slots) {
        if (slot.used) {
            events.Add(Metadata("thread_name", kBackplanePid, kSlotTidBase + slot.slot,
                                "slot " + std::to_string(slot.slot)));
            AddCounter(events, slot);
        }
    }
    std::set<std::int64_t> processes;
    std::string why;
    const bool read = recording.ForEachEvent(
        [&](const Event& event) {
            const std::int64_t us = Us(event.t);
            if (event.pid >= 0 && processes.insert(event.pid).second) {
                const std::string name = "process " + std::to_string(event.pid);
                events.Add(Metadata("process_name", event.pid, event.pid, name));
                events.Add(Metadata("thread_name", event.pid, event.pid, "calls"));
            }
            AddEvent(events, event, us);
        },
        &why);
    out << "\n]}\n";
    return read && static_cast<bool>(out);
}

}  // namespace vlxsim::cli::exporting
