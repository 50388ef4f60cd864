#pragma once
// Connection handles: positive, counted up from 1 and, after INT32_MAX, from 1 again, so that
// a program that opens and closes for ever keeps getting handles. A handle still open is never
// handed out twice. (The largest can be made smaller, so that tests come round quickly.)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace vlxsim {

// The first handle from `next` on that `open` (a set or map of the open handles, with fewer
// than `last` of them) does not hold; `next` moves past it.
template <class OpenHandles>
std::int32_t TakeFreeHandle(const OpenHandles& open, std::int32_t& next,
                            std::int32_t last = INT32_MAX) {
    const auto advance = [&next, last] { next = next >= last || next < 1 ? 1 : next + 1; };
    if (next < 1) {
        next = 1;
    }
    while (open.count(next) != 0) {
        advance();
    }
    const std::int32_t handle = next;
    advance();
    return handle;
}

// The handles open on one backend, with the counter that hands them out. Every call asks
// whether its handle is open, so that is answered without a lock: the handles sit in one
// open-addressed table that opening and closing change under a lock, counting their changes
// (odd while one is under way), and a look that saw the count change looks again. The table
// grows only when half full, so that opening and closing allocate nothing; a table grown out
// of is kept, as a look may still be reading it.
class HandleTable {
  public:
    // Handed out from `next` on, up to `last`; fewer than `last` may be open at once.
    explicit HandleTable(std::int32_t next = 1, std::int32_t last = INT32_MAX)
        : m_next(next), m_last(last) {
        Grow(kFirstCapacity);
    }
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // A handle not open now, as TakeFreeHandle counts.
    std::int32_t Open() {
        std::lock_guard lock(m_mutex);
        if (2 * (m_size + 1) > Current().capacity) {
            Grow(2 * Current().capacity);
        }
        const std::int32_t handle = TakeFreeHandle(*this, m_next, m_last);
        const Change change(m_changes);
        const Cells& cells = Current();
        std::size_t at = Home(cells, handle);
        while (cells.At(at) != kEmpty) {
            at = (at + 1) & cells.mask;
        }
        cells.Set(at, handle);
        ++m_size;
        return handle;
    }

    // False when the handle was not open.
    bool Close(std::int32_t handle) {
        std::lock_guard lock(m_mutex);
        const Cells& cells = Current();
        std::size_t at = 0;
        if (!Find(cells, handle, &at)) {
            return false;
        }
        const Change change(m_changes);
        // Each handle after it in its run moves up into the gap unless that would put it
        // before its home cell, so that every handle stays reachable from its home.
        std::size_t gap = at;
        for (std::size_t next = (gap + 1) & cells.mask; cells.At(next) != kEmpty;
             next = (next + 1) & cells.mask) {
            const std::size_t home = Home(cells, cells.At(next));
            if (((next - home) & cells.mask) >= ((next - gap) & cells.mask)) {
                cells.Set(gap, cells.At(next));
                gap = next;
            }
        }
        cells.Set(gap, kEmpty);
        --m_size;
        return true;
    }

    void CloseAll() {
        std::lock_guard lock(m_mutex);
        const Change change(m_changes);
        const Cells& cells = Current();
        for (std::size_t at = 0; at <= cells.mask; ++at) {
            cells.Set(at, kEmpty);
        }
        m_size = 0;
    }

    bool IsOpen(std::int32_t handle) const {
        for (int attempt = 0; attempt < kLooksWithoutLock; ++attempt) {
            const std::uint64_t before = m_changes.load(std::memory_order_acquire);
            if (before % 2 != 0) {
                continue;  // a change is under way
            }
            std::size_t at = 0;
            const bool found = Find(*m_current.load(std::memory_order_acquire), handle, &at);
            if (m_changes.load(std::memory_order_relaxed) == before) {
                return found;
            }
        }
        // Changes keep coming: wait for the one under way to end.
        std::lock_guard lock(m_mutex);
        std::size_t at = 0;
        return Find(Current(), handle, &at);
    }

    // In a forked child: a thread of the parent's that held the mutex is not there to let it go.
    void AfterFork() { new (&m_mutex) std::mutex; }

    int Size() const {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(m_size);
    }

    // For TakeFreeHandle, under the lock.
    std::size_t count(std::int32_t handle) const {
        std::size_t at = 0;
        return Find(Current(), handle, &at) ? 1 : 0;
    }

  private:
    static constexpr std::int32_t kEmpty = 0;  // never a handle
    static constexpr std::size_t kFirstCapacity = 64;
    static constexpr int kLooksWithoutLock = 4;

    struct Cells {
        explicit Cells(std::size_t size)
            : capacity(size), mask(size - 1), cells(new std::atomic<std::int32_t>[size]) {
            for (std::size_t at = 0; at < size; ++at) {
                Set(at, kEmpty);
            }
        }
        // A look that reads a cell a change has written also sees the count the change made odd.
        std::int32_t At(std::size_t at) const { return cells[at].load(std::memory_order_acquire); }
        void Set(std::size_t at, std::int32_t handle) const {
            cells[at].store(handle, std::memory_order_release);
        }

        const std::size_t capacity;  // a power of two
        const std::size_t mask;
        const std::unique_ptr<std::atomic<std::int32_t>[]> cells;
    };

    // Makes the count odd for as long as it lives, then even again.
    class Change {
      public:
        explicit Change(std::atomic<std::uint64_t>& changes) : m_changes(changes) {
            m_changes.store(m_changes.load(std::memory_order_relaxed) + 1,
                            std::memory_order_relaxed);
        }
        ~Change() {
            m_changes.store(m_changes.load(std::memory_order_relaxed) + 1,
                            std::memory_order_release);
        }
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

      private:
        std::atomic<std::uint64_t>& m_changes;
    };

    // Handles are mostly counted one after another: each takes the next cell.
    static std::size_t Home(const Cells& cells, std::int32_t handle) {
        return static_cast<std::uint32_t>(handle) & cells.mask;
    }

    static bool Find(const Cells& cells, std::int32_t handle, std::size_t* found) {
        if (handle == kEmpty) {
            return false;
        }
        // A table at most half full always has an empty cell to stop at; a look racing a
        // change stops after every cell at the latest, and looks again.
        std::size_t at = Home(cells, handle);
        for (std::size_t looked = 0; looked <= cells.mask; ++looked) {
            const std::int32_t held = cells.At(at);
            if (held == handle) {
                *found = at;
                return true;
            }
            if (held == kEmpty) {
                return false;
            }
            at = (at + 1) & cells.mask;
        }
        return false;
    }

    const Cells& Current() const { return *m_current.load(std::memory_order_relaxed); }

    // Under the lock (or in the constructor): the handles move to a table of the capacity.
    void Grow(std::size_t capacity) {
        auto grown = std::make_unique<Cells>(capacity);
        if (!m_tables.empty()) {
            const Cells& old = Current();
            for (std::size_t at = 0; at <= old.mask; ++at) {
                const std::int32_t handle = old.At(at);
                if (handle == kEmpty) {
                    continue;
                }
                std::size_t to = Home(*grown, handle);
                while (grown->At(to) != kEmpty) {
                    to = (to + 1) & grown->mask;
                }
                grown->Set(to, handle);
            }
        }
        const Change change(m_changes);
        m_current.store(grown.get(), std::memory_order_release);
        m_tables.push_back(std::move(grown));
    }

    mutable std::mutex m_mutex;  // opening and closing
    std::atomic<std::uint64_t> m_changes{0};
    std::atomic<const Cells*> m_current{nullptr};
    std::vector<std::unique_ptr<Cells>> m_tables;  // the current one last
    std::size_t m_size = 0;
    std::int32_t m_next;
    const std::int32_t m_last;
};

}  // namespace vlxsim
