#pragma once
// A bare thread that waits until each of the deadlines given to it, as the library's interrupt
// thread does (a futex wait with an absolute timeout, 1 ns of timer slack), with no library in
// the way: how late this machine wakes a thread at the same moments, beside the callbacks.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"

class DeadlineShadow {
  public:
    DeadlineShadow();
    ~DeadlineShadow();
    DeadlineShadow(const DeadlineShadow&) = delete;
    DeadlineShadow& operator=(const DeadlineShadow&) = delete;

    // Deadlines come in the order they fall.
    void Add(BenchClock::time_point deadline);
    // How late it woke at each deadline so far, in milliseconds; waits for those given.
    std::vector<double> Lateness();

  private:
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<BenchClock::time_point> m_deadlines;
    std::vector<double> m_lateness;
    std::size_t m_given = 0;
    bool m_stop = false;
    std::thread m_thread;
};

// Sleeps on a futex word until another thread wakes it, from the wake to its running again.
std::vector<double> WakesByAnotherThread(int samples);
