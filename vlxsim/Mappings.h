#pragma once
// The mappings of backplane files, kept safe against a file cut short at any moment by a program
// that ignores the locks. A touch past a file's end faults (SIGBUS); the library's handler, when
// the address lies in one of these mappings, maps zero pages over the whole mapping in place, so
// that the touch completes harmlessly, and marks it lost: the call under way fails, and the next
// call moves to a fresh file, as a cut seen by fstat does. A fault anywhere else goes to the
// handler the program had before. The address ranges stay reserved for the life of the process.
// Also the forks: each process, a forked child included, works on descriptors of its own.

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vlxsim::mappings {

// Guards the mapping (installing the handler the first time): its index for the calls below.
int Guard(void* base, std::size_t length);
// The mapping is about to be unmapped; only the thread that guarded it touched it.
void Unguard(int index);
// Whether a fault has put zero pages over the mapping.
bool Lost(int index);
// The faults on guarded mappings taken by this thread so far: a call that sees it move touched
// a file cut under it, and fails.
std::uint32_t ThreadFaults();

// Whether this thread took such a fault since the watch was made: what it read or wrote then
// went to zero pages, and its call fails.
class FaultWatch {
  public:
    bool Faulted() const { return ThreadFaults() != m_start; }

  private:
    std::uint32_t m_start = ThreadFaults();
};

}  // namespace vlxsim::mappings

namespace vlxsim {

// Counts the forks this process came out of as a child: a count that moved since a descriptor
// was opened says it is shared with the parent. Bumped in the child with one atomic add (a
// handler registered as the library loads); read with one load at every use of the library.
inline std::atomic<std::uint32_t> g_forkCount{0};
inline std::uint32_t ForkCount() {
    return g_forkCount.load(std::memory_order_relaxed);
}

}  // namespace vlxsim
