#pragma once
// The modules of the backplane and what they do, for every process that loads the library:
// the state lives in a shared, memory-mapped file guarded by a process-shared robust mutex,
// or, for tests, in this process alone.

#include <atomic>
#include <cstdint>
#include <string>

#include "vlxsim/SharedState.h"

namespace vlxsim {

struct ModuleLayout {
    bool present[kSlots];
    int channels[kSlots];
};

// "0:32,1:16,5", "" or "default"; false and a reason when the text cannot be read.
bool ParseModules(const char* text, ModuleLayout* layout, std::string* reason);

class Backplane {
  public:
    Backplane();
    ~Backplane();
    Backplane(const Backplane&) = delete;
    Backplane& operator=(const Backplane&) = delete;

    // The shared file, as VLXSIM_BACKPLANE names it or the default one.
    void OpenShared();
    void OpenPrivate(const ModuleLayout& layout);
    bool IsPrivate() const { return m_private; }
    const std::string& Path() const { return m_path; }

    // The clock deadlines are on: the system's monotonic one, or a manual one (private only).
    std::int64_t NowNs() const;
    bool UseManualClock(bool enable);
    void AdvanceClock(std::int64_t nanoseconds);
    bool ManualClock() const { return m_manualClock; }

    // Holds the backplane's lock; a process that died holding it leaves it usable.
    class Lock {
      public:
        explicit Lock(Backplane& backplane);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        SharedState& state() { return *m_backplane.m_state; }

      private:
        Backplane& m_backplane;
    };

    // Records every expiry due by now; under the lock.
    void Settle(SharedState& state);
    // The soonest deadline of a running watchdog, or INT64_MAX; under the lock.
    static std::int64_t NextDeadline(const SharedState& state);

    // The bits a module of that many channels has.
    static std::uint32_t ChannelMask(int channels) {
        return channels >= 32 ? 0xFFFFFFFFu : ((1u << channels) - 1u);
    }
    // The watchdog status word, as vlx_GetModuleWDTStatus reports it.
    static std::uint32_t StatusWord(const ModuleRecord& module);

    // The watchdog runs out: the outputs take the safe value, the timeout latches and, with
    // the interrupt on, an interrupt is raised.
    static void Expire(ModuleRecord& module);
    static void PowerOn(ModuleRecord& module, bool present, int channels);
    static void Initialise(SharedState& state, const ModuleLayout& layout, bool processShared);
    static void ApplyLayout(SharedState& state, const ModuleLayout& layout);

  private:
    void Unmap();

    SharedState* m_state = nullptr;
    bool m_private = true;
    bool m_mapped = false;
    std::string m_path;
    std::atomic<bool> m_manualClock{false};
    std::atomic<std::int64_t> m_manualNowNs{0};
};

}  // namespace vlxsim
