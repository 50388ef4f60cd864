#include "vlxsim/Interrupts.h"

#include <algorithm>
#include <climits>

#include "vlxsim/Futex.h"
#include "vlxsim/Watchdog.h"

namespace vlxsim {

Interrupts::Interrupts(Backplane& backplane)
    : m_backplane(backplane), m_dispatcher(*this, "vlxsdk-irq") {}

Interrupts::~Interrupts() {
    m_dispatcher.Shutdown();  // before the members its thread reads go
}

void Interrupts::Register(int slot, VLX_WDT_CALLBACK callback, std::uint64_t interruptsSoFar) {
    m_dispatcher.Register(slot, callback, interruptsSoFar, true);
}

void Interrupts::Begin() {
    m_generation = m_backplane.Generation();  // the counts registered were read from this file
}

InterruptSource::Reading Interrupts::Read(const Slots& watched, Counts& counts,
                                          const std::function<bool()>&) {
    std::int64_t nextDeadline = INT64_MAX;
    std::uint64_t generation = 0;
    {
        Backplane::Lock backplane(m_backplane);
        if (!backplane) {
            return Reading::kUnreadable;  // nothing will expire
        }
        m_backplane.Settle(backplane);
        SharedState& state = backplane.state();
        m_changes = &state.changes;
        m_changesSeen = futex::Load(state.changes);
        const std::int64_t now = m_backplane.NowNs();
        for (int slot = 0; slot < kSlots; ++slot) {
            const ModuleRecord& module = state.modules[slot];
            if (!watched[slot] || !watchdog::Sound(module)) {
                continue;  // a damaged record counts nothing until it is made anew
            }
            // Every interrupt is raised by an expiry: more interrupts than expiries were never
            // raised.
            counts[slot] = std::min(module.interrupts, module.expiries);
            if (module.interruptEnabled) {
                nextDeadline = std::min(nextDeadline, watchdog::Deadline(module, now));
            }
        }
        generation = m_backplane.Generation();
    }
    m_nextDeadline = nextDeadline;
    if (generation != m_generation) {
        m_generation = generation;  // a new file counts afresh
        return Reading::kCountedAfresh;
    }
    return Reading::kCounted;
}

void Interrupts::Wait(const std::function<bool()>&) {
    m_backplane.WaitForChange(*m_changes, m_changesSeen, m_nextDeadline);
}

void Interrupts::Wake() {
    m_backplane.Wake();
}

}  // namespace vlxsim
