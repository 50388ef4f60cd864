#include "vlxsim/vclock/Timekeeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "vlxsim/vclock/Interposer.h"
#include "vlxsim/vclock/Segment.h"

namespace vlxsim::vclock {
namespace {

template <typename T>
T Load(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T>
void Store(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

// A ring not yet answered is sent again after this long.
constexpr std::int64_t kRingAgainNs = 500'000;
// The longest the timekeeper sleeps between two looks while threads run.
constexpr std::int64_t kLongestPauseNs = 1'000'000;
constexpr std::int64_t kFirstPauseNs = 10'000;

// The whole of a small /proc file, or "" when it is gone.
std::string ReadSmall(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    char buffer[4096];
    std::string text;
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

std::vector<int> Numbers(const std::string& folder) {
    std::vector<int> numbers;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return numbers;
    }
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long n = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && n > 0) {
            numbers.push_back(static_cast<int>(n));
        }
    }
    closedir(dir);
    return numbers;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A moment on the clock as the scenario counts it: seconds from the clock's start.
std::string OnTheClock(std::int64_t ns) {
    char text[48];
    const std::int64_t since = ns - kStartNs;
    std::snprintf(text, sizeof text, "%lld.%09lld s", static_cast<long long>(since / 1'000'000'000),
                  static_cast<long long>(since % 1'000'000'000));
    return text;
}

}  // namespace

struct Timekeeper::State {
    std::string path;
    ClockOptions options;
    vclock_segment* segment = nullptr;
    bool attached = false;
    std::map<int, std::int64_t> lastRing;  // by thread: when it was last rung (real)

    // A thread on the clock as one look saw it.
    struct Thread {
        int pid;
        int tid;
        char state;             // the kernel's: R, S, D, T, ...
        const vclock_row* row;  // null: a thread with no row (it never made a call here)
        std::int64_t deadline;  // its row's, when it waits in an interposed call
        bool waiting;           // the row says so
        std::uint32_t wakeBy;
    };

    // Every thread of every process on the clock: the processes of the rows, those watched, and
    // their descendants; this process's own threads only once it is attached, and never the
    // calling thread.
    std::vector<Thread> Look() const {
        std::map<int, const vclock_row*> rows;
        std::set<int> pids;
        for (const vclock_row& row : segment->rows) {
            const int tid = Load(row.tid);
            if (tid != 0) {
                rows[tid] = &row;
                pids.insert(Load(row.pid));
            }
        }
        for (const std::int32_t& watched : segment->watched) {
            if (Load(watched) > 0) {
                pids.insert(Load(watched));
            }
        }
        const int self = getpid();
        const int caller = static_cast<int>(gettid());
        pids.insert(self);
        std::vector<int> queue(pids.begin(), pids.end());
        std::set<int> done;
        std::vector<Thread> threads;
        while (!queue.empty()) {
            const int pid = queue.back();
            queue.pop_back();
            if (!done.insert(pid).second) {
                continue;
            }
            const std::string base = "/proc/" + std::to_string(pid) + "/task/";
            for (const int tid : Numbers(base)) {
                const std::string task = base + std::to_string(tid);
                std::string children = ReadSmall(task + "/children");
                for (char* cursor = children.data(); *cursor != '\0';) {
                    char* end = nullptr;
                    const long child = std::strtol(cursor, &end, 10);
                    if (end == cursor) {
                        break;
                    }
                    queue.push_back(static_cast<int>(child));
                    cursor = end;
                }
                if (tid == caller || (pid == self && !attached)) {
                    continue;
                }
                const auto found = rows.find(tid);
                const vclock_row* row = found != rows.end() && Load(found->second->pid) == pid
                                            ? found->second
                                            : nullptr;
                if (row != nullptr && Load(row->kind) != VCLOCK_PARTICIPANT) {
                    continue;
                }
                const std::string stat = ReadSmall(task + "/stat");
                const std::size_t close = stat.rfind(')');
                if (close == std::string::npos || close + 2 >= stat.size()) {
                    continue;  // gone meanwhile
                }
                const char state = stat[close + 2];
                if (state == 'Z' || state == 'X' || state == 'x') {
                    continue;
                }
                Thread thread{pid, tid, state, row, INT64_MAX, false, 0};
                if (row != nullptr && Load(row->state) == VCLOCK_WAITING) {
                    thread.waiting = true;
                    thread.deadline = Load(row->deadline_ns);
                    thread.wakeBy = Load(row->wake_by);
                }
                threads.push_back(thread);
            }
        }
        return threads;
    }

    // Rows of threads that are gone are free again.
    void Reclaim() const {
        for (vclock_row& row : segment->rows) {
            std::int32_t tid = Load(row.tid);
            if (tid == 0) {
                continue;
            }
            const std::string stat = ReadSmall("/proc/" + std::to_string(Load(row.pid)) + "/task/" +
                                               std::to_string(tid) + "/stat");
            const std::size_t close = stat.rfind(')');
            const bool gone = close == std::string::npos || close + 2 >= stat.size() ||
                              stat[close + 2] == 'Z' || stat[close + 2] == 'X';
            if (gone) {
                __atomic_compare_exchange_n(&row.tid, &tid, 0, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE);
            }
        }
    }

    static bool Asleep(char state) { return state == 'S' || state == 'D' || state == 'I'; }

    bool Due(const Thread& thread, std::int64_t now) const {
        return thread.waiting && thread.deadline <= now;
    }

    // Whether the thread waits for something that cannot come before the clock moves.
    bool Waits(const Thread& thread, std::int64_t now) const {
        return Asleep(thread.state) && !Due(thread, now);
    }

    // Wakes the threads whose deadline has come: the sleepers and the wakers by the jump word,
    // the rest by the ring signal (again, when a ring has not been answered for a while).
    void Ring(const std::vector<Thread>& threads, std::int64_t now, bool jumped) {
        bool wakeWord = jumped;
        const std::int64_t realNow = RealMonotonicNs();
        for (const Thread& thread : threads) {
            if (!Due(thread, now)) {
                continue;
            }
            if (thread.wakeBy != VCLOCK_BY_SIGNAL) {
                wakeWord = true;
                continue;
            }
            auto& last = lastRing[thread.tid];
            if (!jumped && realNow - last < kRingAgainNs) {
                continue;
            }
            last = realNow;
            auto* row = const_cast<vclock_row*>(thread.row);
            while (__atomic_exchange_n(&row->lock, 1u, __ATOMIC_ACQUIRE)) {
                sched_yield();
            }
            if (Load(row->state) == VCLOCK_WAITING && Load(row->tid) == thread.tid &&
                Load(row->deadline_ns) <= now) {
                syscall(SYS_tgkill, thread.pid, thread.tid, vclock_ring_signal());
            }
            Store(row->lock, 0u);
        }
        if (wakeWord) {
            __atomic_add_fetch(&segment->jump, 1u, __ATOMIC_ACQ_REL);
            syscall(SYS_futex, &segment->jump, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
        }
    }

    std::vector<ThreadState> Describe(const std::vector<Thread>& threads) const {
        std::vector<ThreadState> states;
        for (const Thread& thread : threads) {
            ThreadState state;
            state.pid = thread.pid;
            state.tid = thread.tid;
            const std::string proc = "/proc/" + std::to_string(thread.pid);
            state.name = Trimmed(ReadSmall(proc + "/task/" + std::to_string(thread.tid) + "/comm"));
            state.program = Trimmed(ReadSmall(proc + "/comm"));
            if (thread.waiting) {
                char call[VCLOCK_CALL_NAME + 1] = {};
                std::memcpy(call, thread.row->call, VCLOCK_CALL_NAME);
                state.blockedIn =
                    std::string(call) + (thread.deadline == INT64_MAX
                                             ? std::string(", no deadline")
                                             : ", until " + OnTheClock(thread.deadline));
            } else if (thread.state == 'R') {
                state.blockedIn = "running (no wait, and no clock read for a while)";
            } else if (thread.state == 'T' || thread.state == 't') {
                state.blockedIn = "stopped";
            } else {
                const std::string wchan =
                    Trimmed(ReadSmall(proc + "/task/" + std::to_string(thread.tid) + "/wchan"));
                state.blockedIn = wchan.empty() || wchan == "0"
                                      ? std::string("sleeping in the kernel")
                                      : "sleeping in the kernel in " + wchan;
            }
            states.push_back(state);
        }
        return states;
    }
};

Timekeeper::Timekeeper(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Timekeeper::~Timekeeper() {
    if (m_state->attached) {
        Detach();
    }
    // The processes still on it keep their mapping; the file goes with the scenario's folder.
    munmap(m_state->segment, sizeof(vclock_segment));
    unlink(m_state->path.c_str());
}

std::unique_ptr<Timekeeper> Timekeeper::Create(const std::string& folder,
                                               const ClockOptions& options, std::string* why) {
    if (options.quantumNs < 0 || options.noProgressBoundNs <= 0) {
        *why = "the quantum cannot be negative nor the bound less than nothing";
        return nullptr;
    }
    auto state = std::make_unique<State>();
    state->path = folder + "/vclock";
    state->options = options;
    if (state->options.interposerPath.empty()) {
        state->options.interposerPath = vlxsim_clock_library_path();
    }
    const int fd =
        open(state->path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *why = state->path + ": " + std::strerror(errno);
        return nullptr;
    }
    void* map = MAP_FAILED;
    if (ftruncate(fd, sizeof(vclock_segment)) == 0) {
        map = mmap(nullptr, sizeof(vclock_segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    const int error = errno;
    close(fd);
    if (map == MAP_FAILED) {
        *why = state->path + ": " + std::strerror(error);
        unlink(state->path.c_str());
        return nullptr;
    }
    auto* segment = static_cast<vclock_segment*>(map);
    segment->version = VCLOCK_VERSION;
    segment->quantum_ns = options.quantumNs;
    segment->realtime_offset_ns = kRealtimeAtStartNs - kStartNs;
    Store(segment->now_ns, kStartNs);
    Store(segment->magic, VCLOCK_MAGIC);
    state->segment = segment;
    return std::unique_ptr<Timekeeper>(new Timekeeper(std::move(state)));
}

const std::string& Timekeeper::Path() const {
    return m_state->path;
}

std::vector<std::pair<std::string, std::string>> Timekeeper::Environment(
    const char* ldPreloadNow) const {
    std::string preload = m_state->options.interposerPath;
    if (ldPreloadNow != nullptr && ldPreloadNow[0] != '\0') {
        preload += ":";
        preload += ldPreloadNow;
    }
    return {{"LD_PRELOAD", preload}, {VLXSIM_CLOCK_FILE_VARIABLE, m_state->path}};
}

bool Timekeeper::Attach(std::string* why) {
    const int error = vlxsim_clock_attach(m_state->path.c_str());
    if (error != 0) {
        *why = m_state->path + ": " + std::strerror(error);
        return false;
    }
    vlxsim_clock_exclude_thread();
    m_state->attached = true;
    return true;
}

void Timekeeper::Detach() {
    vlxsim_clock_detach();
    m_state->attached = false;
}

void Timekeeper::ExcludeThisThread() {
    vlxsim_clock_exclude_thread();
}

void Timekeeper::Watch(int pid) {
    for (std::int32_t& watched : m_state->segment->watched) {
        std::int32_t free = 0;
        if (Load(watched) == pid ||
            __atomic_compare_exchange_n(&watched, &free, pid, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return;
        }
    }
}

std::int64_t Timekeeper::NowNs() const {
    return Load(m_state->segment->now_ns);
}

StepResult Timekeeper::Step(std::int64_t limitNs, std::int64_t deadlineNs) {
    State& s = *m_state;
    vclock_segment* segment = s.segment;
    const std::int64_t target = std::min(limitNs, deadlineNs);
    std::int64_t lastProgress = RealMonotonicNs();
    std::uint32_t lastEpoch = Load(segment->epoch);
    std::int64_t lastNow = NowNs();
    std::int64_t pause = kFirstPauseNs;
    std::size_t lastCount = 0;
    std::vector<State::Thread> threads;
    s.Reclaim();
    for (;;) {
        const std::int64_t now = NowNs();
        if (now > target) {
            return {true, now, {}, {}};
        }
        const std::uint32_t epoch = Load(segment->epoch);
        threads = s.Look();
        bool all = true;
        std::int64_t next = target;
        for (const State::Thread& thread : threads) {
            all = all && s.Waits(thread, now);
            if (thread.waiting) {
                next = std::min(next, thread.deadline);
            }
        }
        if (all && next != INT64_MAX) {
            // A second look, so that a thread woken just as the first was taken is seen.
            const std::vector<State::Thread> again = s.Look();
            bool still = again.size() == threads.size();
            for (const State::Thread& thread : again) {
                still = still && s.Waits(thread, now);
            }
            if (still && Load(segment->epoch) == epoch && NowNs() == now && next <= now) {
                return {true, now, {}, {}};  // every thread waits, and the clock stays
            }
            if (still && Load(segment->epoch) == epoch && NowNs() == now) {
                std::int64_t expected = now;
                if (__atomic_compare_exchange_n(&segment->now_ns, &expected, std::max(next, now),
                                                false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                    s.Ring(again, next, true);
                    return {true, next, {}, {}};
                }
            }
        }
        s.Ring(threads, now, false);
        const std::int64_t realNow = RealMonotonicNs();
        if (epoch != lastEpoch || now != lastNow || threads.size() != lastCount) {
            lastEpoch = epoch;
            lastNow = now;
            lastCount = threads.size();
            lastProgress = realNow;
            pause = kFirstPauseNs;
        } else if (realNow - lastProgress > s.options.noProgressBoundNs) {
            StepResult failed;
            failed.nowNs = now;
            failed.why = std::string(all ? "every thread on the clock waits with no deadline"
                                         : "no thread on the clock made progress") +
                         " for " + std::to_string(s.options.noProgressBoundNs / 1'000'000) +
                         " ms of real time";
            failed.threads = s.Describe(threads);
            return failed;
        }
        Store(segment->keeper_waiting, 1u);
        vlxsim_clock_real_futex_wait(&segment->epoch, epoch, pause);
        Store(segment->keeper_waiting, 0u);
        pause = std::min(pause * 2, kLongestPauseNs);
    }
}

std::int64_t Timekeeper::RealMonotonicNs() {
    timespec now{};
    vlxsim_clock_real_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Timekeeper::RealSleepNs(std::int64_t ns) {
    if (ns <= 0) {
        return;
    }
    const timespec length{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
    vlxsim_clock_real_nanosleep(&length);
}

}  // namespace vlxsim::vclock
