#include "vlxsim/cli/export/Timeline.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

namespace vlxsim::cli::exporting {
namespace {

const std::set<std::string> kSlotEvents = {"call",    "arm",       "disarm", "refresh", "expire",
                                           "outputs", "interrupt", "fault",  "heal",    "config"};

// A slot's watchdog as the events so far leave it.
class SlotState {
  public:
    explicit SlotState(SlotTimeline* slot) : m_slot(slot) {}

    void Arm(double t, double timeoutMs) {
        Corner(t, LeftAt(t));
        m_running = true;
        m_expired = false;
        m_timeoutMs = timeoutMs;
        m_deadline = t + timeoutMs / 1000;
        m_lastStart = t;
        Corner(t, timeoutMs);
    }

    // A refresh of a watchdog whose arming came before the recording: its timeout is what the
    // next refresh shows (the time left then, plus the time between).
    void AdoptRunning(double timeoutMs) {
        m_running = true;
        m_timeoutMs = timeoutMs;
    }

    bool Running() const { return m_running; }
    // Running or expired: turning it off then frees outputs the module may hold at the safe
    // value.
    bool On() const { return m_running || m_expired; }
    double TimeoutMs() const { return m_timeoutMs; }

    std::optional<double> Refresh(double t, double leftMs) {
        if (m_slot->left.empty()) {
            // The line starts where it last had the whole timeout: the arming or refresh
            // before the recording, or the recording's start if that was earlier.
            const double lastFull = t - (m_timeoutMs - leftMs) / 1000;
            if (lastFull >= 0) {
                Corner(lastFull, m_timeoutMs);
            } else {
                Corner(0, leftMs + t * 1000);
            }
        }
        Corner(t, leftMs);
        Corner(t, m_timeoutMs);
        m_deadline = t + m_timeoutMs / 1000;
        std::optional<double> period;
        if (m_lastStart) {
            period = t - *m_lastStart;
        }
        m_lastStart = t;
        return period;
    }

    void Expire(double t, double deadline) {
        Stop();  // the deadline is the one the expiry gives, not the one worked out here
        m_expired = true;
        if (m_slot->left.empty() || deadline > m_slot->left.back().t) {
            Corner(deadline, 0);
        }
        Corner(t, 0);
    }

    void TurnOff(double t) {
        m_expired = false;
        if (!m_running) {
            return;
        }
        Corner(t, LeftAt(t));
        Corner(t, 0);
        Stop();
    }

    void Finish(double end) {
        if (m_running) {
            Corner(end, LeftAt(end));
        }
    }

  private:
    double LeftAt(double t) const {
        return m_running ? std::max(0.0, (m_deadline - t) * 1000) : 0.0;
    }

    // A corner at t; a deadline passed unseen since the last corner puts one at 0 there first.
    void Corner(double t, double leftMs) {
        std::vector<LeftPoint>& left = m_slot->left;
        if (m_running && !left.empty() && m_deadline > left.back().t && m_deadline < t) {
            left.push_back({m_deadline, 0});
        }
        left.push_back({t, leftMs});
    }

    void Stop() {
        m_running = false;
        m_lastStart.reset();
    }

    SlotTimeline* m_slot;
    bool m_running = false;
    bool m_expired = false;
    double m_timeoutMs = 0;
    double m_deadline = 0;
    std::optional<double> m_lastStart;  // the last arming or refresh
};

// An expiry is the cause the recorder gives as "expiry"; "expire" and "expired" are taken to
// say the same.
bool ByExpiry(const OutputChange& change) {
    return change.cause.rfind("expir", 0) == 0;
}

// The timeout of a watchdog refreshed at `first` and armed before the recording began, from
// the slot's next refresh; none when there is no next.
std::optional<double> TimeoutFromNextRefresh(const Recording& recording, std::size_t first) {
    const Event& refresh = recording.events[first];
    for (std::size_t i = first + 1; i < recording.events.size(); ++i) {
        const Event& next = recording.events[i];
        if (next.slot != refresh.slot) {
            continue;
        }
        if (next.kind == "refresh") {
            return *next.Number("left_ms") + (next.t - refresh.t) * 1000;
        }
        if (next.kind == "arm" || next.kind == "disarm" || next.kind == "expire") {
            break;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<double> Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return std::nullopt;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

Timeline BuildTimeline(const Recording& recording) {
    Timeline timeline;
    timeline.end = recording.end;
    std::vector<SlotState> states;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        timeline.slots[slot].slot = slot;
        states.emplace_back(&timeline.slots[slot]);
    }
    for (std::size_t i = 0; i < recording.events.size(); ++i) {
        const Event& event = recording.events[i];
        if (event.kind == "reset") {  // every module back to power-on
            for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
                if (states[slot].On()) {
                    timeline.slots[slot].disarms.push_back(event.t);
                }
                states[slot].TurnOff(event.t);
            }
            continue;
        }
        if (event.slot < 0 || kSlotEvents.count(event.kind) == 0) {
            continue;  // events of no slot, and those this reader does not know, draw nothing
        }
        SlotTimeline& slot = timeline.slots[event.slot];
        SlotState& state = states[event.slot];
        slot.used = true;
        if (event.kind == "arm") {
            const double timeoutMs = *event.Number("timeout_s") * 1000;
            state.Arm(event.t, timeoutMs);
            slot.armings.push_back(
                {event.t, timeoutMs, static_cast<std::uint32_t>(*event.Number("safe"))});
            slot.maxTimeoutMs = std::max(slot.maxTimeoutMs, timeoutMs);
        } else if (event.kind == "disarm") {
            if (state.On()) {
                slot.disarms.push_back(event.t);
            }
            state.TurnOff(event.t);
        } else if (event.kind == "refresh") {
            const double leftMs = *event.Number("left_ms");
            if (!state.Running()) {
                const double timeoutMs =
                    TimeoutFromNextRefresh(recording, i).value_or(std::max(leftMs, 0.0));
                if (timeoutMs <= 0) {
                    continue;
                }
                state.AdoptRunning(timeoutMs);
                slot.maxTimeoutMs = std::max(slot.maxTimeoutMs, timeoutMs);
            }
            const std::optional<double> period = state.Refresh(event.t, leftMs);
            slot.refreshes.push_back({event.t, leftMs, state.TimeoutMs(), period});
        } else if (event.kind == "expire") {
            const double lateMs = *event.Number("late_ms");
            const double deadline = event.t - lateMs / 1000;
            state.Expire(event.t, deadline);
            slot.expiries.push_back({event.t, deadline, lateMs, lateMs, {}});
        } else if (event.kind == "outputs") {
            const auto from = static_cast<std::uint32_t>(*event.Number("from"));
            if (!slot.initialOutputs) {
                slot.initialOutputs = from;
            }
            slot.outputs.push_back({event.t, from, static_cast<std::uint32_t>(*event.Number("to")),
                                    event.Text("cause")});
        } else if (event.kind == "interrupt") {
            slot.interrupts.push_back({event.pid, event.t, *event.Number("latency_ms")});
        }
    }
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        states[slot].Finish(timeline.end);
    }

    // Each expiry takes the change of the outputs it caused and the callbacks it raised: those
    // that came from its deadline until the next arming.
    for (SlotTimeline& slot : timeline.slots) {
        for (Expiry& expiry : slot.expiries) {
            double until = timeline.end + 1;
            for (const Arming& arming : slot.armings) {
                if (arming.t > expiry.t) {
                    until = std::min(until, arming.t);
                }
            }
            for (const OutputChange& change : slot.outputs) {
                if (ByExpiry(change) && change.t >= expiry.deadline && change.t < until) {
                    expiry.toSafeMs = (change.t - expiry.deadline) * 1000;
                    break;
                }
            }
            for (const Callback& callback : slot.interrupts) {
                if (callback.t >= expiry.deadline && callback.t < until) {
                    expiry.callbacks.push_back(callback);
                }
            }
        }
    }
    return timeline;
}

SlotSummary Summarize(const SlotTimeline& slot) {
    SlotSummary summary;
    summary.refreshes = slot.refreshes.size();
    std::vector<double> periods;
    for (const Refresh& refresh : slot.refreshes) {
        if (refresh.periodS) {
            periods.push_back(*refresh.periodS);
        }
        if (!summary.leastMarginMs || refresh.leftMs < *summary.leastMarginMs) {
            summary.leastMarginMs = refresh.leftMs;
            summary.leastMarginAt = refresh.t;
        }
        summary.nearMisses += refresh.NearMiss() ? 1 : 0;
    }
    summary.periodP50S = Percentile(periods, 0.50);
    summary.periodP99S = Percentile(periods, 0.99);
    summary.periodMaxS = Percentile(periods, 1.0);
    return summary;
}

}  // namespace vlxsim::cli::exporting
