// The value change dump: times in microseconds from the recording's start.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/export/Writers.h"

namespace vlxsim::cli::exporting {
namespace {

// How long the pulse of an interrupt or a refresh (on a wire) stays high, in microseconds:
// long enough to see at a zoom of seconds.
constexpr std::int64_t kPulseUs = 1000;

std::int64_t Microseconds(double seconds) {
    return std::llround(seconds * 1e6);
}

std::string Binary(std::uint32_t value) {
    std::string bits;
    for (int bit = 31; bit >= 0; --bit) {
        if (!bits.empty() || (value >> bit & 1) != 0 || bit == 0) {
            bits += (value >> bit & 1) != 0 ? '1' : '0';
        }
    }
    return "b" + bits + " ";
}

// The short identifiers a dump gives its signals: printable characters, as few as will do.
std::string Identifier(int index) {
    std::string id;
    do {
        id += static_cast<char>('!' + index % 94);
        index /= 94;
    } while (index > 0);
    return id;
}

// A text from the recording inside a $comment: on one line, and unable to end it early.
std::string InComment(const std::string& text) {
    std::string shown = Printable(text);
    std::replace(shown.begin(), shown.end(), '$', '_');
    return shown;
}

enum class Kind { kWire, kVector, kReal, kEvent };

struct Signal {
    std::string scope, name;
    Kind kind;
    std::string id;
    std::string initial;  // as a dump writes a value, without the id; "" for none
};

// A value as it is kept until the dump is written: a bit, a mask or a real, written out as text
// only then, so that a long recording's changes take a few words each.
struct Value {
    enum class Is : std::uint8_t { kBit, kMask, kReal };
    Is is = Is::kBit;
    std::uint32_t bits = 0;  // the bit (0 or 1) or the mask
    double real = 0;

    static Value OfBit(bool on) { return {Is::kBit, on ? 1u : 0u, 0}; }
    static Value OfMask(std::uint32_t mask) { return {Is::kMask, mask, 0}; }
    static Value OfReal(double value) { return {Is::kReal, 0, value}; }
};

std::string Real(double value) {
    return "r" + Fixed(value, 3) + " ";
}

// The value as the dump writes it, without the id.
std::string Text(const Value& value) {
    switch (value.is) {
        case Value::Is::kBit:
            return value.bits != 0 ? "1" : "0";
        case Value::Is::kMask:
            return Binary(value.bits);
        case Value::Is::kReal:
            return Real(value.real);
    }
    return "";
}

struct Change {
    std::int64_t us;
    std::uint32_t order;  // keeps changes of one time in the order they were made
    std::uint32_t signal;
    Value value;
};

class Dump {
  public:
    std::size_t Add(const std::string& scope, const std::string& name, Kind kind,
                    const std::string& initial) {
        m_signals.push_back(
            {scope, name, kind, Identifier(static_cast<int>(m_signals.size())), initial});
        return m_signals.size() - 1;
    }
    void Set(double t, std::size_t signal, Value value) { SetAt(Microseconds(t), signal, value); }
    void SetAt(std::int64_t us, std::size_t signal, Value value) {
        m_changes.push_back({std::max<std::int64_t>(us, 0),
                             static_cast<std::uint32_t>(m_changes.size()),
                             static_cast<std::uint32_t>(signal), value});
    }
    // A pulse at each of `times` (in order): high for kPulseUs, or half the time to the next
    // where that is shorter, so that pulses close together stay apart.
    void Pulses(const std::vector<double>& times, std::size_t signal) {
        for (std::size_t i = 0; i < times.size(); ++i) {
            const std::int64_t us = Microseconds(times[i]);
            std::int64_t width = kPulseUs;
            if (i + 1 < times.size()) {
                width = std::clamp<std::int64_t>((Microseconds(times[i + 1]) - us) / 2, 1, width);
            }
            SetAt(us, signal, Value::OfBit(true));
            SetAt(us + width, signal, Value::OfBit(false));
        }
    }

    void Write(const Recording& recording, std::ostream& out) {
        WriteHeader(recording, out);
        WriteDefinitions(out);
        std::vector<std::string> current = WriteInitialValues(out);
        std::sort(m_changes.begin(), m_changes.end(), [](const Change& a, const Change& b) {
            return a.us != b.us ? a.us < b.us : a.order < b.order;
        });
        for (std::size_t first = 0; first < m_changes.size();) {
            std::size_t last = first;
            while (last < m_changes.size() && m_changes[last].us == m_changes[first].us) {
                ++last;
            }
            WriteChangesAtOneTime(first, last, current, out);
            first = last;
        }
        // The end of the recording, where a viewer's view ends, unless a pulse goes past it.
        const std::int64_t end = Microseconds(recording.end);
        if (end > (m_changes.empty() ? 0 : m_changes.back().us)) {
            out << '#' << end << '\n';
        }
    }

  private:
    static void WriteHeader(const Recording& recording, std::ostream& out) {
        out << "$date " << (recording.t0.empty() ? "unknown" : InComment(recording.t0)) << " $end\n"
            << "$version vlxsim export " << VLXSIM_VERSION << " $end\n"
            << "$comment the recording " << InComment(recording.path) << " of the backplane "
            << InComment(recording.backplane) << " $end\n"
            << "$timescale 1us $end\n";
    }

    // The signals, each in its scope.
    void WriteDefinitions(std::ostream& out) const {
        std::string scope;
        for (const Signal& signal : m_signals) {
            if (signal.scope != scope) {
                if (!scope.empty()) {
                    out << "$upscope $end\n";
                }
                scope = signal.scope;
                out << "$scope module " << scope << " $end\n";
            }
            switch (signal.kind) {
                case Kind::kWire:
                    out << "$var wire 1 " << signal.id << ' ' << signal.name << " $end\n";
                    break;
                case Kind::kVector:
                    out << "$var wire 32 " << signal.id << ' ' << signal.name << " [31:0] $end\n";
                    break;
                case Kind::kReal:
                    out << "$var real 64 " << signal.id << ' ' << signal.name << " $end\n";
                    break;
                case Kind::kEvent:
                    out << "$var event 1 " << signal.id << ' ' << signal.name << " $end\n";
                    break;
            }
        }
        if (!scope.empty()) {
            out << "$upscope $end\n";
        }
        out << "$enddefinitions $end\n";
    }

    // The values at time 0; gives each signal's value as written.
    std::vector<std::string> WriteInitialValues(std::ostream& out) const {
        out << "#0\n$dumpvars\n";
        std::vector<std::string> current(m_signals.size());
        for (std::size_t i = 0; i < m_signals.size(); ++i) {
            if (!m_signals[i].initial.empty()) {
                current[i] = m_signals[i].initial;
                out << Formatted(i, current[i]) << '\n';
            }
        }
        out << "$end\n";
        return current;
    }

    // The changes [first, last), all at one time, stamped with it where any is written.
    void WriteChangesAtOneTime(std::size_t first, std::size_t last,
                               std::vector<std::string>& current, std::ostream& out) const {
        // Of several changes of a signal at one time, the last is its value.
        std::map<std::size_t, std::string> values;
        std::vector<std::size_t> order;
        for (std::size_t i = first; i < last; ++i) {
            std::string value = Text(m_changes[i].value);
            if (const auto [at, made] = values.emplace(m_changes[i].signal, value); made) {
                order.push_back(m_changes[i].signal);
            } else {
                at->second = std::move(value);
            }
        }
        bool stamped = false;
        for (const std::size_t signal : order) {
            const std::string& value = values[signal];
            // A real's repeated value stays: it is a corner of the line drawn between.
            const Kind kind = m_signals[signal].kind;
            if ((kind == Kind::kWire || kind == Kind::kVector) && value == current[signal]) {
                continue;
            }
            if (!stamped) {
                out << '#' << m_changes[first].us << '\n';
                stamped = true;
            }
            current[signal] = value;
            out << Formatted(signal, value) << '\n';
        }
    }

    // A vector's and a real's values end in the blank that parts them from the id.
    std::string Formatted(std::size_t index, const std::string& value) const {
        return value + m_signals[index].id;
    }

    std::vector<Signal> m_signals;
    std::vector<Change> m_changes;
};

// The time left, a corner at a time: the first of two corners at one time goes a microsecond
// earlier, so the line falls to it and then jumps (a viewer keeps one value per time).
void AddTimeLeft(Dump& dump, std::size_t signal, const std::vector<LeftPoint>& left) {
    for (std::size_t i = 0; i < left.size(); ++i) {
        std::int64_t us = Microseconds(left[i].t);
        if (i + 1 < left.size() && Microseconds(left[i + 1].t) == us) {
            us -= 1;
        }
        dump.SetAt(us, signal, Value::OfReal(left[i].leftMs));
    }
}

std::vector<double> CallbackTimes(const SlotTimeline& slot) {
    std::vector<double> times;
    for (const Callback& callback : slot.interrupts) {
        times.push_back(callback.t);
    }
    return times;
}

// safe_outputs: the module holds the safe value (its watchdog expired, until it is armed or
// turned off); expired: the latched timeout bit (until the watchdog is armed again).
void AddExpiries(Dump& dump, const SlotTimeline& slot, std::size_t safe, std::size_t expired) {
    for (const Expiry& expiry : slot.expiries) {
        dump.Set(expiry.t, safe, Value::OfBit(true));
        dump.Set(expiry.t, expired, Value::OfBit(true));
    }
    for (const Arming& arming : slot.armings) {
        dump.Set(arming.t, safe, Value::OfBit(false));
        dump.Set(arming.t, expired, Value::OfBit(false));
    }
    for (const double t : slot.disarms) {
        dump.Set(t, safe, Value::OfBit(false));
    }
}

void AddFullSlot(Dump& dump, const SlotTimeline& slot) {
    const std::string scope = "slot" + std::to_string(slot.slot);
    const std::size_t outputs =
        dump.Add(scope, "outputs", Kind::kVector,
                 slot.initialOutputs ? Binary(*slot.initialOutputs) : std::string("bx "));
    const std::size_t safe = dump.Add(scope, "safe_outputs", Kind::kWire, "0");
    const std::size_t expired = dump.Add(scope, "expired", Kind::kWire, "0");
    const std::size_t interrupt = dump.Add(scope, "interrupt", Kind::kWire, "0");
    // Without a value until the first corner: a viewer drawing the line between values would
    // otherwise draw a rise from time 0 to the arming.
    const std::size_t left = dump.Add(scope, "time_left_ms", Kind::kReal, "");
    const std::size_t refresh = dump.Add(scope, "refresh", Kind::kEvent, "");

    for (const OutputChange& change : slot.outputs) {
        dump.Set(change.t, outputs, Value::OfMask(change.to));
    }
    AddExpiries(dump, slot, safe, expired);
    dump.Pulses(CallbackTimes(slot), interrupt);
    AddTimeLeft(dump, left, slot.left);
    for (const Refresh& r : slot.refreshes) {
        dump.Set(r.t, refresh, Value::OfBit(true));
    }
}

// The logic profile: each slot's 1-bit signals, named slotN_..., and the output channels that
// were ever lit.
void AddLogicSlot(Dump& dump, const SlotTimeline& slot) {
    const std::string prefix = "slot" + std::to_string(slot.slot) + "_";
    const std::size_t refresh = dump.Add("vlxsim", prefix + "refresh", Kind::kWire, "0");
    const std::size_t expired = dump.Add("vlxsim", prefix + "expired", Kind::kWire, "0");
    const std::size_t safe = dump.Add("vlxsim", prefix + "safe_outputs", Kind::kWire, "0");
    const std::size_t interrupt = dump.Add("vlxsim", prefix + "interrupt", Kind::kWire, "0");
    std::vector<double> refreshes;
    for (const Refresh& r : slot.refreshes) {
        refreshes.push_back(r.t);
    }
    dump.Pulses(refreshes, refresh);
    AddExpiries(dump, slot, safe, expired);
    dump.Pulses(CallbackTimes(slot), interrupt);
    std::uint32_t lit = slot.initialOutputs.value_or(0);
    for (const OutputChange& change : slot.outputs) {
        lit |= change.to;
    }
    const std::uint32_t initial = slot.initialOutputs.value_or(0);
    for (int channel = 0; channel < 32; ++channel) {
        if ((lit >> channel & 1) == 0) {
            continue;
        }
        const std::size_t wire = dump.Add("vlxsim", prefix + "do" + std::to_string(channel),
                                          Kind::kWire, (initial >> channel & 1) != 0 ? "1" : "0");
        for (const OutputChange& change : slot.outputs) {
            dump.Set(change.t, wire, Value::OfBit((change.to >> channel & 1) != 0));
        }
    }
}

}  // namespace

bool WriteVcd(const Recording& recording, const Timeline& timeline, VcdProfile profile,
              std::ostream& out) {
    Dump dump;
    for (const SlotTimeline& slot : timeline.slots) {
        if (profile == VcdProfile::kFull) {
            AddFullSlot(dump, slot);
        } else if (slot.used) {
            AddLogicSlot(dump, slot);
        }
    }
    dump.Write(recording, out);
    return static_cast<bool>(out);
}

}  // namespace vlxsim::cli::exporting
