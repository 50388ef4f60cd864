#include "vlxsim/cli/export/Timeline.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace vlxsim::cli::exporting {
namespace {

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

// A refresh of a watchdog not known to be running (armed before the recording), waiting for the
// slot's next refresh, arming, turning off or expiry: the next refresh gives its timeout (the
// time left then, plus the time between). A reset meanwhile comes after it.
struct WaitingRefresh {
    double t;
    double leftMs;
    std::optional<double> resetAt;  // the first reset since (later ones change nothing more)
};

bool EndsAWait(EventKind kind) {
    return kind == EventKind::kRefresh || kind == EventKind::kArm || kind == EventKind::kDisarm ||
           kind == EventKind::kExpire;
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

struct TimelineBuilder::State {
    Timeline timeline;
    std::vector<SlotState> states;
    std::array<std::optional<WaitingRefresh>, VLXSIM_SLOTS> waiting;

    // Every module back to power-on; a slot's waiting refresh comes before it.
    void ResetAll(double t) {
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            if (!waiting[slot]) {
                Reset(slot, t);
            } else if (!waiting[slot]->resetAt) {
                waiting[slot]->resetAt = t;
            }
        }
    }

    void Reset(int slot, double t) {
        if (states[slot].On()) {
            timeline.slots[slot].disarms.push_back(t);
        }
        states[slot].TurnOff(t);
    }

    // The waiting refresh drawn, with its timeout from the next refresh, or (none) the time
    // left it had.
    void EndWait(int slot, std::optional<double> timeoutFromNext) {
        const WaitingRefresh refresh = *waiting[slot];
        waiting[slot].reset();
        const double timeoutMs = timeoutFromNext.value_or(std::max(refresh.leftMs, 0.0));
        if (timeoutMs > 0) {
            SlotTimeline& drawn = timeline.slots[slot];
            SlotState& state = states[slot];
            state.AdoptRunning(timeoutMs);
            drawn.maxTimeoutMs = std::max(drawn.maxTimeoutMs, timeoutMs);
            const std::optional<double> period = state.Refresh(refresh.t, refresh.leftMs);
            drawn.refreshes.push_back({refresh.t, refresh.leftMs, state.TimeoutMs(), period});
        }
        if (refresh.resetAt) {
            Reset(slot, *refresh.resetAt);
        }
    }
};

TimelineBuilder::TimelineBuilder() : m_state(std::make_unique<State>()) {
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        m_state->timeline.slots[slot].slot = slot;
        m_state->states.emplace_back(&m_state->timeline.slots[slot]);
    }
}

TimelineBuilder::~TimelineBuilder() = default;

void TimelineBuilder::Add(const Event& event) {
    State& all = *m_state;
    if (event.kind == EventKind::kExpect) {
        const auto held = event.fields.find("held");  // the reader checked it is a boolean
        all.timeline.expectations.push_back(
            {event.t, event.slot, static_cast<int>(*event.Number("line")), event.Text("text"),
             held != event.fields.end() && held->is_boolean() && held->get<bool>(),
             event.Text("found")});
        return;
    }
    if (event.kind == EventKind::kReset) {
        all.ResetAll(event.t);
        return;
    }
    if (event.slot < 0 || !recording::InfoOf(event.kind).ofSlot) {
        return;  // events of no slot, and those this reader does not know, draw nothing
    }
    SlotTimeline& slot = all.timeline.slots[event.slot];
    SlotState& state = all.states[event.slot];
    slot.used = true;
    if (all.waiting[event.slot] && EndsAWait(event.kind)) {
        std::optional<double> timeoutMs;
        if (event.kind == EventKind::kRefresh) {
            timeoutMs = *event.Number("left_ms") + (event.t - all.waiting[event.slot]->t) * 1000;
        }
        all.EndWait(event.slot, timeoutMs);
    }
    if (event.kind == EventKind::kArm) {
        const double timeoutMs = *event.Number("timeout_s") * 1000;
        state.Arm(event.t, timeoutMs);
        slot.armings.push_back(
            {event.t, timeoutMs, static_cast<std::uint32_t>(*event.Number("safe"))});
        slot.maxTimeoutMs = std::max(slot.maxTimeoutMs, timeoutMs);
    } else if (event.kind == EventKind::kDisarm) {
        if (state.On()) {
            slot.disarms.push_back(event.t);
        }
        state.TurnOff(event.t);
    } else if (event.kind == EventKind::kRefresh) {
        const double leftMs = *event.Number("left_ms");
        if (!state.Running()) {
            all.waiting[event.slot] = WaitingRefresh{event.t, leftMs, std::nullopt};
            return;
        }
        const std::optional<double> period = state.Refresh(event.t, leftMs);
        slot.refreshes.push_back({event.t, leftMs, state.TimeoutMs(), period});
    } else if (event.kind == EventKind::kExpire) {
        const double lateMs = *event.Number("late_ms");
        const double deadline = event.t - lateMs / 1000;
        state.Expire(event.t, deadline);
        slot.expiries.push_back({event.t, deadline, lateMs, lateMs, {}});
    } else if (event.kind == EventKind::kOutputs) {
        const auto from = static_cast<std::uint32_t>(*event.Number("from"));
        if (!slot.initialOutputs) {
            slot.initialOutputs = from;
        }
        slot.outputs.push_back(
            {event.t, from, static_cast<std::uint32_t>(*event.Number("to")), event.Text("cause")});
    } else if (event.kind == EventKind::kInterrupt) {
        slot.interrupts.push_back({event.pid, event.t, *event.Number("latency_ms")});
    }
}

Timeline TimelineBuilder::Finish(double end) {
    State& all = *m_state;
    Timeline& timeline = all.timeline;
    timeline.end = end;
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        if (all.waiting[slot]) {
            all.EndWait(slot, std::nullopt);
        }
        all.states[slot].Finish(timeline.end);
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
    return std::move(timeline);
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
