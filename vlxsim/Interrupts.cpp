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
    // Each slot under its own lock, waited for only briefly: a slot held by a process that
    // stopped is looked at again soon, and stalls the other slots' callbacks for no longer.
    // The counts of one round all come from one file: a move to another starts it again.
    for (int round = 0; round < kRoundsPerRead; ++round) {
        bool busy = false;
        bool moved = false;
        bool changesSeen = false;
        std::uint64_t generation = 0;
        std::int64_t nextDeadline = INT64_MAX;
        counts = Counts{};
        for (int slot = 0; slot < kSlots && !moved; ++slot) {
            if (!watched[slot]) {
                continue;
            }
            Backplane::Lock backplane(m_backplane, slot, Backplane::Waiting::kBrief);
            if (!backplane) {
                if (!backplane.Busy()) {
                    return Reading::kUnreadable;  // nothing will expire
                }
                busy = true;
                continue;
            }
            if (!changesSeen) {
                generation = m_backplane.Generation();
            } else if (m_backplane.Generation() != generation) {
                moved = true;
                continue;
            }
            m_backplane.Settle(backplane);
            SharedState& state = backplane.state();
            if (!changesSeen) {
                // Before any module is read: a change to one read later wakes the wait.
                m_changes = &state.changes;
                m_changesSeen = futex::Load(state.changes);
                changesSeen = true;
            }
            const ModuleRecord& module = state.modules[slot];
            if (!watchdog::Sound(module)) {
                continue;  // a damaged record counts nothing until it is made anew
            }
            // Every interrupt is raised by an expiry: more interrupts than expiries were never
            // raised.
            counts[slot] = std::min(module.interrupts, module.expiries);
            if (module.interruptEnabled) {
                nextDeadline =
                    std::min(nextDeadline, watchdog::Deadline(module, m_backplane.NowNs()));
            }
        }
        if (moved) {
            continue;
        }
        if (!changesSeen) {
            // No slot could be read: wait on a word of this process's own, woken by Wake().
            m_changes = &m_ownWord;
            m_changesSeen = futex::Load(m_ownWord);
        }
        if (busy) {
            m_retryAtNs = MonotonicNs() + m_busyRetryNs;
            m_busyRetryNs = std::min(2 * m_busyRetryNs, kLongestBusyRetryNs);
        } else {
            m_retryAtNs = INT64_MAX;
            m_busyRetryNs = kFirstBusyRetryNs;
        }
        m_nextDeadline = nextDeadline;
        if (changesSeen && generation != m_generation) {
            m_generation = generation;  // a new file counts afresh
            return Reading::kCountedAfresh;
        }
        return Reading::kCounted;
    }
    // Moved again and again meanwhile: nothing is counted this time; the next look is soon.
    counts = Counts{};
    m_changes = &m_ownWord;
    m_changesSeen = futex::Load(m_ownWord);
    m_retryAtNs = MonotonicNs() + kFirstBusyRetryNs;
    return Reading::kCounted;
}

void Interrupts::Wait(const std::function<bool()>&) {
    m_backplane.WaitForChange(*m_changes, m_changesSeen, m_nextDeadline, m_retryAtNs);
}

void Interrupts::Wake() {
    futex::Bump(m_ownWord);
    m_backplane.Wake();
}

}  // namespace vlxsim
