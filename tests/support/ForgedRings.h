#pragma once
// The backplane file's event rings written as another program that knows their format would
// write them, ignoring the library: entries that check (their sequence number and checksum
// right) but say what no call writes, and counts pushed about. A test that forges entries also
// forges a sound one and sees it read, which shows that the forged entries check.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "vlxsim/SharedState.h"

class ForgedRings {
  public:
    explicit ForgedRings(const std::string& backplane) {
        const int fd = open(backplane.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("cannot open " + backplane);
        }
        m_mapping =
            mmap(nullptr, sizeof(vlxsim::SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (m_mapping == MAP_FAILED) {
            throw std::runtime_error("cannot map " + backplane);
        }
    }
    ~ForgedRings() { munmap(m_mapping, sizeof(vlxsim::SharedState)); }
    ForgedRings(const ForgedRings&) = delete;
    ForgedRings& operator=(const ForgedRings&) = delete;

    vlxsim::EventRings& Rings() { return static_cast<vlxsim::SharedState*>(m_mapping)->events; }

    // Claims and publishes an entry of `ring` (a slot's ring holds that slot's events only).
    void Append(int ring, std::int64_t timeNs, int kind, int slot, std::int32_t pid,
                std::array<std::int64_t, 4> words) {
        vlxsim::RingHead& head = Rings().heads[ring];
        const std::uint64_t sequence =
            std::atomic_ref(head.claimed).fetch_add(1, std::memory_order_seq_cst);
        vlxsim::EventEntry& entry = Rings().entries[ring][sequence % vlxsim::kRingEntries];
        entry.timeNs = timeNs;
        entry.header = static_cast<std::uint64_t>(kind) |
                       static_cast<std::uint64_t>(slot < 0 ? 0xff : slot) << 8 |
                       static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32;
        for (int i = 0; i < 4; ++i) {
            entry.words[i] = words[i];
        }
        entry.check = vlxsim::EntryChecksum(entry, sequence + 1);
        std::atomic_ref(entry.published).store(sequence + 1, std::memory_order_release);
    }

  private:
    void* m_mapping = nullptr;
};
