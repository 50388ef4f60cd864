#include "vlxsim/cli/serve/SlotQueue.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace vlxsim::cli {

// The posting and the turn are ordered together (sequentially consistent): a loop that posts
// and then finds the turn taken can count on the loop that has it to look at the queue again
// after ending its turn, and so to find what was posted.
void SlotQueue::Post(PostedRequests& posted) {
    std::atomic_ref(posted.state).store(PostedRequests::kWaiting, std::memory_order_relaxed);
    PostedRequests* before = m_posted.load();
    do {
        posted.next = before;
    } while (!m_posted.compare_exchange_weak(before, &posted));
}

PostedRequests* SlotQueue::TakeAll() {
    PostedRequests* last = m_posted.exchange(nullptr);
    PostedRequests* first = nullptr;
    while (last != nullptr) {
        PostedRequests* const before = last->next;
        last->next = first;
        first = last;
        last = before;
    }
    return first;
}

bool SlotQueue::AnyPosted() const {
    return m_posted.load() != nullptr;
}

PostedRequests* SlotQueue::Oldest() const {
    PostedRequests* oldest = m_posted.load();
    while (oldest != nullptr && oldest->next != nullptr) {
        oldest = oldest->next;
    }
    return oldest;
}

bool SlotQueue::TakeTurn() {
    return !m_taken.load(std::memory_order_relaxed) && !m_taken.exchange(true);
}

void SlotQueue::EndTurn() {
    m_taken.store(false);
}

std::uint32_t StateOf(PostedRequests& posted) {
    return std::atomic_ref(posted.state).load(std::memory_order_acquire);
}

bool Tell(PostedRequests& posted, PostedRequests::State state) {
    return std::atomic_ref(posted.state).exchange(state, std::memory_order_acq_rel) ==
           PostedRequests::kAsleep;
}

bool ChangeState(PostedRequests& posted, PostedRequests::State from, PostedRequests::State to) {
    std::uint32_t expected = from;
    return std::atomic_ref(posted.state).compare_exchange_strong(expected, to);
}

void Sleep(PostedRequests& posted, int milliseconds) {
    const timespec timeout{milliseconds / 1000, (milliseconds % 1000) * 1'000'000L};
    syscall(SYS_futex, &posted.state, FUTEX_WAIT_PRIVATE, PostedRequests::kAsleep, &timeout,
            nullptr, 0);
}

void Wake(PostedRequests& posted) {
    syscall(SYS_futex, &posted.state, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace vlxsim::cli
