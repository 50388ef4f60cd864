#pragma once
// Every call of the twelve operations in this process, kept while the journal is on and
// printed to standard error when VLXSIM_TRACE is set, not empty and not "0".

#include <deque>
#include <mutex>
#include <string>

#include "vlxsim/vlxsim.h"

namespace vlxsim {

class Journal {
  public:
    Journal();
    void Enable(bool enable);
    void Record(const vlxsim_Call& call);
    int Size();
    bool Get(int index, vlxsim_Call* call);
    void Clear();

    static std::string Format(const vlxsim_Call& call);

  private:
    static constexpr std::size_t kMaxCalls = 1 << 20;  // the oldest go first
    std::mutex m_mutex;
    std::deque<vlxsim_Call> m_calls;
    bool m_enabled = false;
    bool m_trace = false;
};

}  // namespace vlxsim
