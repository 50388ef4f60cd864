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
// The counter is drawn in steps: a falling stretch of the time left gets this many.
constexpr int kStepsPerFall = 16;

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

void AddCounter(Json& events, const SlotTimeline& slot) {
    const std::string name = "slot" + std::to_string(slot.slot) + " time left (ms)";
    const auto sample = [&](std::int64_t us, double leftMs) {
        events.push_back({{"ph", "C"},
                          {"name", name},
                          {"ts", std::max<std::int64_t>(us, 0)},
                          {"pid", kBackplanePid},
                          {"args", {{"ms", std::round(leftMs * 1000) / 1000}}}});
    };
    const std::vector<LeftPoint>& left = slot.left;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const std::int64_t us = Us(left[i].t);
        const bool jumpFollows = i + 1 < left.size() && Us(left[i + 1].t) == us;
        sample(jumpFollows ? us - 1 : us, left[i].leftMs);
        if (i + 1 < left.size() && !jumpFollows) {
            const LeftPoint& next = left[i + 1];
            for (int step = 1; step < kStepsPerFall; ++step) {
                const double fraction = static_cast<double>(step) / kStepsPerFall;
                sample(Us(left[i].t + (next.t - left[i].t) * fraction),
                       left[i].leftMs + (next.leftMs - left[i].leftMs) * fraction);
            }
        }
    }
}

}  // namespace

bool WriteTrace(const Recording& recording, const Timeline& timeline, std::ostream& out) {
    Json events = Json::array();
    events.push_back(Metadata("process_name", kBackplanePid, 0, "backplane"));
    for (const SlotTimeline& slot : timeline.slots) {
        if (slot.used) {
            events.push_back(Metadata("thread_name", kBackplanePid, kSlotTidBase + slot.slot,
                                      "slot " + std::to_string(slot.slot)));
            AddCounter(events, slot);
        }
    }
    std::set<std::int64_t> processes;
    for (const Event& event : recording.events) {
        const std::int64_t us = Us(event.t);
        if (event.pid >= 0 && processes.insert(event.pid).second) {
            const std::string name = "process " + std::to_string(event.pid);
            events.push_back(Metadata("process_name", event.pid, event.pid, name));
            events.push_back(Metadata("thread_name", event.pid, event.pid, "calls"));
        }
        const std::int64_t slotTid = kSlotTidBase + event.slot;
        const std::string slotName = "slot" + std::to_string(event.slot);
        if (event.kind == "call" && event.pid >= 0) {
            const std::string op = event.Text("op");
            events.push_back({{"ph", "X"},
                              {"name", op.empty() ? "call" : op},
                              {"ts", us},
                              {"dur", kCallSliceUs},
                              {"pid", event.pid},
                              {"tid", event.pid},
                              {"args", OwnFields(event)}});
        } else if (event.kind == "expire" && event.slot >= 0) {
            events.push_back(
                Instant("expire " + slotName, us, kBackplanePid, slotTid, OwnFields(event)));
        } else if (event.kind == "interrupt" && event.slot >= 0 && event.pid >= 0) {
            events.push_back(
                Instant("interrupt " + slotName, us, event.pid, event.pid, OwnFields(event)));
        } else if (event.kind == "outputs" && event.slot >= 0) {
            events.push_back(
                Instant("outputs " + Hex(static_cast<std::uint32_t>(*event.Number("to"))), us,
                        kBackplanePid, slotTid, OwnFields(event)));
        } else if ((event.kind == "arm" || event.kind == "disarm" || event.kind == "fault" ||
                    event.kind == "heal") &&
                   event.slot >= 0) {
            events.push_back(
                Instant(event.kind + " " + slotName, us, kBackplanePid, slotTid, OwnFields(event)));
        } else if (event.kind == "modbus" && event.pid >= 0) {
            events.push_back(Instant("modbus", us, event.pid, event.pid, OwnFields(event)));
        } else if (event.kind == "reset" || event.kind == "config" || event.kind == "lost" ||
                   event.kind == "fault" || event.kind == "heal") {
            Json instant = Instant(event.kind, us, kBackplanePid, 0, OwnFields(event));
            instant["s"] = "g";
            events.push_back(std::move(instant));
        }
    }
    const Json trace = {{"displayTimeUnit", "ms"},
                        {"otherData", {{"backplane", recording.backplane}, {"t0", recording.t0}}},
                        {"traceEvents", std::move(events)}};
    out << trace.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    return static_cast<bool>(out);
}

}  // namespace vlxsim::cli::exporting
