#pragma once
// The requests every client loop of `vlxsim serve` has for one slot, answered together. A loop
// posts its turn's requests for the slot and takes the slot's turn if no loop has it; the loop
// that has it answers every request posted meanwhile under one hold of the slot's lock, then
// wakes the loops it answered for. So the lock's system calls are paid once for many requests,
// and the loops do not hand the lock on to each other one at a time, each handing a wake-up.

#include <atomic>
#include <cstdint>

namespace vlxsim::cli {

struct Exchange;

// One loop's requests for a slot in one turn, in its clients' order.
struct PostedRequests {
    // Its loop waits, spinning or asleep on the state; answered; or to take the slot's turn.
    enum State : std::uint32_t { kWaiting, kAsleep, kAnswered, kYourTurn };

    Exchange* const* exchanges = nullptr;
    int count = 0;
    PostedRequests* next = nullptr;  // while posted: the one posted before it
    std::uint32_t state = kWaiting;  // waited on with a futex
};

class SlotQueue {
  public:
    void Post(PostedRequests& posted);
    // Every request posted and not yet taken, the first posted first (each `next` then the one
    // posted after it); null when none.
    PostedRequests* TakeAll();
    bool AnyPosted() const;
    // The first posted of those waiting, or null. Only by the loop that has the turn: no other
    // can answer them meanwhile, so it stays there.
    PostedRequests* Oldest() const;

    // True when this thread now has the slot's turn, until it ends it.
    bool TakeTurn();
    void EndTurn();

  private:
    // Posted last first: a push is one exchange, with no lock.
    std::atomic<PostedRequests*> m_posted{nullptr};
    std::atomic<bool> m_taken{false};
};

std::uint32_t StateOf(PostedRequests& posted);
// The loop that has the slot's turn says what became of them; true when their loop sleeps, to
// be woken.
bool Tell(PostedRequests& posted, PostedRequests::State state);
// The loop that posted them waits until the state is no longer `from`, set in its place:
// kWaiting for a turn handed on as another took it, kAsleep to sleep. False when it was not.
bool ChangeState(PostedRequests& posted, PostedRequests::State from, PostedRequests::State to);
// Sleeps while asleep, or for `milliseconds` at most, or less for no reason.
void Sleep(PostedRequests& posted, int milliseconds);
void Wake(PostedRequests& posted);

}  // namespace vlxsim::cli
