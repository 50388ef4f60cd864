/*
 * Builds the text a metrics scrape is answered with, from the simulated backplane and, where
 * given, the Modbus server's counters. The slots are first copied into one BackplaneReading, with
 * a bounded wait for those held elsewhere, and the backplane's families are then written from that
 * copy, so they agree with each other. Writer gathers the text. Samples go out family by family
 * rather than slot by slot, because the format wants a metric's lines together under its HELP and
 * TYPE; this is why the functions below loop over the slots again for each family.
 */
#include "vlxsim/cli/metrics/Exposition.h"

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "vlxsim/cli/steer/Vocabulary.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

// The media type of the Prometheus text format, which Writer's output follows; a change of format
// there has to change this too.
const char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

// The functions and exceptions the register map answers with are shown from the start, at 0,
// so that a rate over them has a beginning; any other only once it has been seen.
constexpr int kServedFunctions[] = {1, 2, 3, 5, 6, 15, 16};
constexpr int kAnsweredExceptions[] = {1, 2, 3, 4, 11};

// One slot's share of a scrape. After ReadBackplane at most one of the two flags is set; with both
// false the read was answered with neither success nor "held". The module and its faults count
// only while read is true.
struct SlotReading {
    bool read = false;     // false: the backplane could not be read for it
    bool stalled = false;  // not read because another thread or process held the slot
    vlxsim_ModuleState module{};
    // Indexed by operation; a count above 0 means the operation is set to fail.
    std::array<std::int32_t, VLXSIM_OP_COUNT> faults{};
};

// The operations a fault on a slot can fail; opening and closing concern no slot.
bool IsSlotOp(int op) {
    return !steer::ConcernsNoSlot(op);
}

// Appends to one string in the order it is called. Family must come once for a name, before its
// samples, as nothing here checks the order.
class Writer {
  public:
    Writer() { m_text.reserve(16 * 1024); }  // eight slots take about 12 KB

    void Family(const char* name, const char* type, const char* help) {
        m_text += "# HELP ";
        m_text += name;
        m_text += ' ';
        m_text += help;
        m_text += "\n# TYPE ";
        m_text += name;
        m_text += ' ';
        m_text += type;
        m_text += '\n';
    }
    // labels: already in the form slot="3",op="vlx_WriteDO", or empty.
    void Sample(const char* name, const std::string& labels, const std::string& value) {
        m_text += name;
        if (!labels.empty()) {
            m_text += '{';
            m_text += labels;
            m_text += '}';
        }
        // Labels and value are copied as they are, without escaping, so a caller must not pass a
        // label value holding a raw quote, backslash or line break.
        m_text += ' ';
        m_text += value;
        m_text += '\n';
    }
    // Moves the text out, so it is the last call on a Writer.
    std::string Take() { return std::move(m_text); }

  private:
    std::string m_text;
};

std::string Whole(std::uint64_t value) {
    // Room for the longest 64-bit number: 20 digits and the terminating zero.
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

std::string Signed(std::int64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

// Milliseconds as seconds, exactly: the format's unit is the second.
std::string Seconds(std::int64_t milliseconds) {
    // Whole-number arithmetic keeps every millisecond: 1500 gives "1.500" and 50 gives "0.050",
    // where the padding to three digits matters. It expects zero or more, since the quotient and
    // the remainder would each carry a sign.
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, milliseconds / 1000,
                  milliseconds % 1000);
    return text;
}

// Also the start of longer label sets: callers append a comma and a further label, as for state
// and op.
std::string SlotLabel(int slot) {
    return "slot=\"" + std::to_string(slot) + "\"";
}

// One family of a number per present module.
template <class Value>
void PerModule(Writer& out, const std::array<SlotReading, VLXSIM_SLOTS>& slots, const char* name,
               const char* type, const char* help, Value value) {
    // The header is written even when no slot has a sample, so the set of families stays the same
    // from scrape to scrape.
    out.Family(name, type, help);
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        // A slot that is empty or unread gets no sample rather than a 0, which would look like a
        // real measurement.
        if (slots[slot].read && slots[slot].module.present) {
            out.Sample(name, SlotLabel(slot), value(slots[slot].module));
        }
    }
}

// Reached once on either path of WriteExposition, so this family is there whether or not a
// backplane is.
void WriteUsable(Writer& out, bool usable) {
    out.Family("vlxsim_backplane_usable", "gauge",
               "1 while the backplane can be used, 0 after the library refused it or while there "
               "is none to read.");
    out.Sample("vlxsim_backplane_usable", "", usable ? "1" : "0");
}

// A slot held by another thread or process is looked at again until this long after the
// scrape began, then left out as stalled: a scrape must be answered within the scraper's
// timeout (as short as a second) whatever the backplane's locks do.
constexpr auto kStallPatience = std::chrono::milliseconds(100);

struct BackplaneReading {
    std::array<SlotReading, VLXSIM_SLOTS> slots{};
    std::array<std::int32_t, VLXSIM_OP_COUNT> anySlotFaults{};
    bool anySlotRead = false;
};

// Tries the eight slots and the any-slot faults in turn, going round again only for those still
// held. Slots are therefore not read at one instant: one that was held may be some milliseconds
// newer than the others.
BackplaneReading ReadBackplane() {
    BackplaneReading reading;
    std::array<bool, VLXSIM_SLOTS + 1> held{};  // the last: the faults set for any slot
    // Everything starts as held so that the first pass tries each entry once.
    held.fill(true);
    const auto giveUp = std::chrono::steady_clock::now() + kStallPatience;
    for (bool again = true; again;) {
        again = false;
        for (int slot = 0; slot <= VLXSIM_SLOTS; ++slot) {
            if (!held[slot]) {
                continue;
            }
            // An answer of 1 means read and 2 means held by another; any other settles the entry
            // as unread, and it is not tried again.
            const int result =
                slot == VLXSIM_SLOTS
                    ? vlxsim_ReadModuleNow(VLXSIM_ALL_SLOTS, nullptr, reading.anySlotFaults.data())
                    : vlxsim_ReadModuleNow(slot, &reading.slots[slot].module,
                                           reading.slots[slot].faults.data());
            held[slot] = result == 2;
            (slot == VLXSIM_SLOTS ? reading.anySlotRead : reading.slots[slot].read) = result == 1;
            again = again || held[slot];
        }
        // Checked only after a whole pass, so a slow first slot cannot keep the later ones from
        // being tried at least once.
        if (again && std::chrono::steady_clock::now() >= giveUp) {
            break;
        }
    }
    // What is still held here ran out of patience. The ninth entry has no stalled flag;
    // anySlotRead staying false stands for it.
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        reading.slots[slot].stalled = held[slot];
    }
    return reading;
}

using Slots = std::array<SlotReading, VLXSIM_SLOTS>;

// These families tell an empty slot from an unread one: an empty slot has present 0, an unread one
// has no present sample at all.
void WriteSlotFlags(Writer& out, const Slots& slots) {
    out.Family("vlxsim_module_present", "gauge", "1 when the slot holds a DO module.");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        if (slots[slot].read) {
            out.Sample("vlxsim_module_present", SlotLabel(slot),
                       slots[slot].module.present ? "1" : "0");
        }
    }
    out.Family("vlxsim_module_stalled", "gauge",
               "1 when the slot was held by another thread or process all the scrape long: its "
               "series are left out.");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        // A stalled slot has to be reported although it was not read; a slot that failed in
        // another way is left out here too.
        if (slots[slot].read || slots[slot].stalled) {
            out.Sample("vlxsim_module_stalled", SlotLabel(slot), slots[slot].stalled ? "1" : "0");
        }
    }
    out.Family("vlxsim_module_damaged", "gauge",
               "1 when the slot's record in the backplane file is damaged.");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        if (slots[slot].read) {
            out.Sample("vlxsim_module_damaged", SlotLabel(slot),
                       slots[slot].module.damaged ? "1" : "0");
        }
    }
}

void WriteModules(Writer& out, const Slots& slots) {
    using Module = vlxsim_ModuleState;
    PerModule(out, slots, "vlxsim_module_channels", "gauge", "The module's channel count.",
              [](const Module& m) { return Signed(m.channels); });
    PerModule(out, slots, "vlxsim_outputs", "gauge", "The outputs, bit N is channel N.",
              [](const Module& m) { return Whole(m.outputs); });
    PerModule(out, slots, "vlxsim_safe_outputs", "gauge",
              "The safe value, the outputs an expiry sets, bit N is channel N.",
              [](const Module& m) { return Whole(m.safeValue); });

    out.Family("vlxsim_watchdog_state", "gauge",
               "1 for the watchdog's current state (off, running, expired), 0 for the others.");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        if (!slots[slot].read || !slots[slot].module.present) {
            continue;
        }
        // One sample for each known state, so a running watchdog gives running 1 and the rest 0. A
        // state missing from the table would give 0 throughout.
        for (const steer::WatchdogState& state : steer::kWatchdogStates) {
            out.Sample("vlxsim_watchdog_state", SlotLabel(slot) + ",state=\"" + state.name + "\"",
                       slots[slot].module.wdtState == state.state ? "1" : "0");
        }
    }
    PerModule(out, slots, "vlxsim_watchdog_timeout_seconds", "gauge",
              "The timeout of the watchdog's last arming.",
              [](const Module& m) { return Signed(m.timeoutSeconds); });
    PerModule(out, slots, "vlxsim_watchdog_time_left_seconds", "gauge",
              "The time left until the running watchdog expires; 0 when off or expired.",
              [](const Module& m) { return Seconds(m.timeLeftMs); });
    out.Family("vlxsim_watchdog_refresh_margin_seconds", "gauge",
               "The least time left seen at a refresh since arming; absent before the first.");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        const Module& module = slots[slot].module;
        // A negative margin stands for no refresh yet. PerModule cannot leave out a single module
        // for its value, hence the loop of its own.
        if (slots[slot].read && module.present && module.leastMarginMs >= 0) {
            out.Sample("vlxsim_watchdog_refresh_margin_seconds", SlotLabel(slot),
                       Seconds(module.leastMarginMs));
        }
    }
    PerModule(out, slots, "vlxsim_watchdog_refreshes_total", "counter",
              "Refreshes that kept the watchdog running.",
              [](const Module& m) { return Whole(m.refreshes); });
    PerModule(out, slots, "vlxsim_watchdog_expiries_total", "counter",
              "Times the watchdog ran out, with its interrupt on or not.",
              [](const Module& m) { return Whole(m.expiries); });
    PerModule(out, slots, "vlxsim_interrupts_total", "counter", "Timeout interrupts raised.",
              [](const Module& m) { return Whole(m.interrupts); });
}

void WriteFaultsActive(Writer& out, const BackplaneReading& reading) {
    const Slots& slots = reading.slots;
    out.Family("vlxsim_fault_active", "gauge",
               "1 while the next call of the operation on the slot is made to fail.");
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        if (!slots[slot].read || !slots[slot].module.present) {
            continue;
        }
        for (int op = 0; op < VLXSIM_OP_COUNT; ++op) {
            if (!IsSlotOp(op)) {
                continue;
            }
            // Three sources can fail a call: the whole module failing, a fault set for this slot,
            // or one set for any slot. With a slot count of 0 and an any-slot count of 2, the
            // operation shows 1 on each present module that was read.
            const bool active = slots[slot].module.failing || slots[slot].faults[op] > 0 ||
                                (reading.anySlotRead && reading.anySlotFaults[op] > 0);
            out.Sample("vlxsim_fault_active", SlotLabel(slot) + ",op=\"" + vlxsim_OpName(op) + "\"",
                       active ? "1" : "0");
        }
    }
}

void WriteBackplane(Writer& out) {
    // The reading comes before the question whether the backplane is usable, so that a refusal met
    // while reading can show in this same scrape.
    const BackplaneReading reading = ReadBackplane();
    WriteUsable(out, vlxsim_BackplaneUsable() != 0);
    WriteSlotFlags(out, reading.slots);
    WriteModules(out, reading.slots);
    WriteFaultsActive(out, reading);
}

void WriteServer(Writer& out, const ServeCounters& counters) {
    out.Family("vlxsim_modbus_requests_total", "counter",
               "Modbus requests answered, by function code.");
    for (int function = 0; function < ServeCounters::kFunctions; ++function) {
        // Relaxed loads suffice as each counter stands alone; requests and exceptions may be from
        // slightly different moments.
        const std::uint64_t count = counters.requests[function].load(std::memory_order_relaxed);
        bool served = false;
        for (const int each : kServedFunctions) {
            served = served || each == function;
        }
        // Function 3 is listed even at 0, while function 4 appears only once its count is above 0.
        if (served || count > 0) {
            out.Sample("vlxsim_modbus_requests_total",
                       "function=\"" + std::to_string(function) + "\"", Whole(count));
        }
    }
    out.Family("vlxsim_modbus_exceptions_total", "counter",
               "Modbus exception replies, by exception code in hexadecimal.");
    // Starts at 1, so index 0 of the array is never shown.
    for (int code = 1; code < ServeCounters::kExceptionCodes; ++code) {
        const std::uint64_t count = counters.exceptions[code].load(std::memory_order_relaxed);
        bool answered = false;
        for (const int each : kAnsweredExceptions) {
            answered = answered || each == code;
        }
        if (answered || count > 0) {
            char label[16];
            // Two upper-case hexadecimal digits: exception 11 becomes code="0B".
            std::snprintf(label, sizeof label, "code=\"%02X\"", code);
            out.Sample("vlxsim_modbus_exceptions_total", label, Whole(count));
        }
    }
    out.Family("vlxsim_modbus_connections", "gauge", "Modbus/TCP clients connected now.");
    out.Sample("vlxsim_modbus_connections", "",
               Signed(counters.connections.load(std::memory_order_relaxed)));
}

}  // namespace

// With backplaneThere false no library call is made from here, and the backplane's part is the
// single usable sample at 0. A null counters leaves out the Modbus families altogether.
std::string WriteExposition(const ServeCounters* counters, bool backplaneThere) {
    Writer out;
    if (backplaneThere) {
        WriteBackplane(out);
    } else {
        WriteUsable(out, false);
    }
    if (counters != nullptr) {
        WriteServer(out, *counters);
    }
    return out.Take();
}

}  // namespace vlxsim::cli
