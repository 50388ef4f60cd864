#pragma once
// Every call of the twelve operations in this process, kept while the journal is on and
// printed to standard error when VLXSIM_TRACE is set, not empty and not "0", each line after
// the time on the monotonic clock.

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string>

#include "vlxsim/vlxsim.h"

namespace vlxsim {

class Journal {
  public:
    Journal();
    void Enable(bool enable);
    void Record(const vlxsim_Call& call) {
        if (m_trace || m_enabled.load(std::memory_order_relaxed)) {
            Keep(call);
        }
    }
    int Size();
    bool Get(int index, vlxsim_Call* call);
    void Clear();
    // In a forked child: the mutex made anew, as a thread of the parent's may have held it.
    void AfterFork() { new (&m_mutex) std::mutex; }

    static std::string Format(const vlxsim_Call& call);

  private:
    // Prints the call when tracing, and keeps it while the journal is on.
    void Keep(const vlxsim_Call& call);

    static constexpr std::size_t kMaxCalls = 1 << 20;  // the oldest go first
    std::mutex m_mutex;                                // the calls kept
    std::deque<vlxsim_Call> m_calls;
    // Looked at by every call without the mutex: while nothing records, a call costs one load.
    std::atomic<bool> m_enabled{false};
    bool m_trace = false;  // set once, as the journal is made
};

}  // namespace vlxsim
