// The simulation's own control interface.

#include <cstdio>
#include <cstring>
#include <string>

#include "vlxsim/Library.h"

using vlxsim::Backplane;
using vlxsim::Library;
using vlxsim::ModuleLayout;
using vlxsim::ModuleRecord;

namespace {

bool ValidSlot(std::int32_t slot) {
    return slot >= 0 && slot < vlxsim::kSlots;
}

// Makes a change under the lock after recording what expired by now, then lets the interrupt
// thread look again.
template <class Change>
void ChangeBackplane(Change change) {
    Backplane& backplane = Library::Get().Plane();
    {
        Backplane::Lock lock(backplane);
        backplane.Settle(lock.state());
        change(lock.state());
    }
    Library::Get().Callbacks().Wake();
}

}  // namespace

extern "C" {

int vlxsim_UsePrivateBackplane(const char* modules) {
    ModuleLayout layout{};
    std::string reason;
    if (!vlxsim::ParseModules(modules, &layout, &reason)) {
        std::fprintf(stderr, "vlxsim: modules: %s\n", reason.c_str());
        return 0;
    }
    Library::Get().UsePrivate(layout);
    return 1;
}

int vlxsim_Configure(const char* modules) {
    ModuleLayout layout{};
    std::string reason;
    if (modules == nullptr || !vlxsim::ParseModules(modules, &layout, &reason)) {
        std::fprintf(stderr, "vlxsim: modules: %s\n",
                     modules == nullptr ? "none given" : reason.c_str());
        return 0;
    }
    ChangeBackplane([&](vlxsim::SharedState& state) { Backplane::ApplyLayout(state, layout); });
    return 1;
}

int vlxsim_FailSlot(int32_t slot) {
    if (!ValidSlot(slot)) {
        return 0;
    }
    ChangeBackplane([&](vlxsim::SharedState& state) { state.modules[slot].failing = 1; });
    return 1;
}

int vlxsim_FailNext(int32_t slot, int32_t op, int32_t count) {
    if ((!ValidSlot(slot) && slot != VLXSIM_ALL_SLOTS) || op < 0 || op >= VLXSIM_OP_COUNT ||
        count < 0) {
        return 0;
    }
    ChangeBackplane([&](vlxsim::SharedState& state) {
        (slot == VLXSIM_ALL_SLOTS ? state.failNextAnySlot : state.modules[slot].failNext)[op] =
            count;
    });
    return 1;
}

int vlxsim_ReadsWithoutValueNext(int32_t slot, int32_t count) {
    if (!ValidSlot(slot) || count < 0) {
        return 0;
    }
    ChangeBackplane(
        [&](vlxsim::SharedState& state) { state.modules[slot].readsWithoutValue = count; });
    return 1;
}

int vlxsim_Heal(int32_t slot) {
    if (!ValidSlot(slot) && slot != VLXSIM_ALL_SLOTS) {
        return 0;
    }
    ChangeBackplane([&](vlxsim::SharedState& state) {
        for (int s = 0; s < vlxsim::kSlots; ++s) {
            if (slot == VLXSIM_ALL_SLOTS || s == slot) {
                state.modules[s].failing = 0;
                state.modules[s].readsWithoutValue = 0;
                std::memset(state.modules[s].failNext, 0, sizeof state.modules[s].failNext);
            }
        }
        if (slot == VLXSIM_ALL_SLOTS) {
            std::memset(state.failNextAnySlot, 0, sizeof state.failNextAnySlot);
        }
    });
    return 1;
}

int vlxsim_ExpireNow(int32_t slot) {
    if (!ValidSlot(slot)) {
        return 0;
    }
    int expired = 0;
    ChangeBackplane([&](vlxsim::SharedState& state) {
        ModuleRecord& module = state.modules[slot];
        if (module.present && module.wdtState == VLXSIM_WDT_RUNNING) {
            Backplane::Expire(module);
            expired = 1;
        }
    });
    return expired;
}

void vlxsim_Reset(void) {
    ChangeBackplane([](vlxsim::SharedState& state) {
        std::memset(state.failNextAnySlot, 0, sizeof state.failNextAnySlot);
        for (ModuleRecord& module : state.modules) {
            const std::uint64_t interrupts =
                module.interrupts;  // a count, kept so no old one fires
            const std::uint64_t refreshes = module.refreshes;
            Backplane::PowerOn(module, module.present, module.channels);
            module.interrupts = interrupts;
            module.refreshes = refreshes;
        }
    });
}

int vlxsim_UseManualClock(int enable) {
    return Library::Get().Plane().UseManualClock(enable != 0) ? 1 : 0;
}

int vlxsim_AdvanceClock(int64_t milliseconds) {
    Backplane& backplane = Library::Get().Plane();
    if (!backplane.ManualClock() || milliseconds < 0) {
        return 0;
    }
    backplane.AdvanceClock(milliseconds * 1'000'000);
    Library::Get().Callbacks().WakeAndWait();
    return 1;
}

int vlxsim_ReadModule(int32_t slot, vlxsim_ModuleState* out) {
    if (!ValidSlot(slot) || out == nullptr) {
        return 0;
    }
    Library& library = Library::Get();
    Backplane& backplane = library.Plane();
    vlxsim_ModuleState state{};
    {
        Backplane::Lock lock(backplane);
        backplane.Settle(lock.state());
        const ModuleRecord& module = lock.state().modules[slot];
        state.present = module.present;
        state.channels = module.channels;
        state.outputs = module.outputs;
        state.safeValue = module.safeValue;
        state.wdtState = module.wdtState;
        state.timeoutSeconds = module.timeoutSeconds;
        state.timeLeftMs = module.wdtState == VLXSIM_WDT_RUNNING
                               ? (module.deadlineNs - backplane.NowNs()) / 1'000'000
                               : 0;
        state.deadlineNs = module.wdtState == VLXSIM_WDT_RUNNING ? module.deadlineNs : 0;
        state.leastMarginMs = module.leastMarginNs < 0 ? -1 : module.leastMarginNs / 1'000'000;
        state.status = Backplane::StatusWord(module);
        state.interruptEnabled = module.interruptEnabled;
        state.failing = module.failing;
        state.interrupts = module.interrupts;
        state.refreshes = module.refreshes;
    }
    state.callbackRegistered = library.Callbacks().Registered(slot) ? 1 : 0;
    *out = state;
    return 1;
}

int vlxsim_OpenConnections(void) {
    return Library::Get().OpenConnections();
}

void vlxsim_JournalEnable(int enable) {
    Library::Get().Calls().Enable(enable != 0);
}

int vlxsim_JournalSize(void) {
    return Library::Get().Calls().Size();
}

int vlxsim_JournalGet(int index, vlxsim_Call* call) {
    return Library::Get().Calls().Get(index, call) ? 1 : 0;
}

void vlxsim_JournalClear(void) {
    Library::Get().Calls().Clear();
}

int vlxsim_FormatCall(const vlxsim_Call* call, char* buffer, int size) {
    if (call == nullptr) {
        return 0;
    }
    const std::string text = vlxsim::Journal::Format(*call);
    if (buffer != nullptr && size > 0) {
        std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text.c_str());
    }
    return static_cast<int>(text.size());
}

const char* vlxsim_BackplanePath(void) {
    return Library::Get().Plane().Path().c_str();
}

}  // extern "C"
