#include "vlxsim/vclock/Timekeeper.h"

#include <dirent.h>
#include <dlfcn.h>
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
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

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

// In a tree built with a sanitizer, the interposer needs the sanitizer's runtime, preloaded with
// it: AddressSanitizer's ahead of it (it must come first of all); ThreadSanitizer's after it, so
// that the interposer's condition waits, which the runtime's own look up by version, are taken.
struct SanitizerRuntime {
    std::string path;
    bool first = false;
};

SanitizerRuntime Sanitizer() {
    SanitizerRuntime runtime;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
    void* entry = dlsym(RTLD_DEFAULT, "__asan_init");
    runtime.first = true;
#else
    void* entry = dlsym(RTLD_DEFAULT, "__tsan_init");
#endif
    Dl_info info{};
    if (entry != nullptr && dladdr(entry, &info) != 0 && info.dli_fname != nullptr) {
        runtime.path = info.dli_fname;
    }
#endif
    return runtime;
}

}  // namespace

struct Timekeeper::State {
    std::string path;
    ClockOptions options;
    vclock_segment* segment = nullptr;
    bool attached = false;
    std::map<int, std::int64_t> lastRing;  // by thread: when it was last rung (real)
    std::uint64_t steps = 0;
    int selfPid = getpid();
    int callerTid = 0;  // the thread taking the step

    // The /proc files and folders of the threads on the clock, kept open from look to look:
    // read again from their start, each gives the kernel's view anew at one system call's cost.
    struct Open {
        int fd = -1;
        std::uint64_t look = 0;  // the last look that used it
    };
    mutable std::map<std::string, Open> files;
    mutable std::uint64_t looks = 0;

    std::string Read(const std::string& file) const {
        Open& open = files[file];
        open.look = looks;
        if (open.fd < 0) {
            open.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (open.fd < 0) {
                files.erase(file);
                return {};
            }
        }
        char buffer[1024];
        const ssize_t got = pread(open.fd, buffer, sizeof buffer, 0);
        if (got < 0) {  // gone (an empty file, a thread's children when it has none, is not)
            close(open.fd);
            files.erase(file);
            return {};
        }
        return std::string(buffer, static_cast<std::size_t>(got));
    }

    // A folder's numbered entries, in one system call when they fit its buffer, as a thread's
    // few tasks do.
    std::vector<int> List(const std::string& folder) const {
        Open& open = files[folder];
        open.look = looks;
        if (open.fd < 0) {
            open.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (open.fd < 0) {
                files.erase(folder);
                return {};
            }
        } else {
            lseek(open.fd, 0, SEEK_SET);
        }
        std::vector<int> numbers;
        alignas(8) char buffer[16384];
        for (;;) {
            const long got = syscall(SYS_getdents64, open.fd, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            for (long at = 0; at < got;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                char* end = nullptr;
                const long n = std::strtol(entry->d_name, &end, 10);
                if (end != entry->d_name && *end == '\0' && n > 0) {
                    numbers.push_back(static_cast<int>(n));
                }
                at += entry->d_reclen;
            }
            if (static_cast<std::size_t>(got) + 2 * sizeof(dirent64) < sizeof buffer) {
                break;  // room to spare: the folder is read to its end
            }
        }
        return numbers;
    }

    // What the last look did not use is closed.
    void Sweep() const {
        for (auto it = files.begin(); it != files.end();) {
            if (it->second.look != looks) {
                if (it->second.fd >= 0) {
                    close(it->second.fd);
                }
                it = files.erase(it);
            } else {
                ++it;
            }
        }
    }

    ~State() {
        ++looks;
        Sweep();
    }

    // A thread on the clock as one look saw it.
    struct Thread {
        int pid;
        int tid;
        char state;             // the kernel's: R, S, D, T, ...
        const vclock_row* row;  // null: a thread with no row (it never made a call here)
        std::int64_t deadline;  // its row's, when it waits in an interposed call
        bool waiting;           // the row says so
        std::uint32_t wakeBy;
        std::string runs;           // how many times it has run (schedstat's third field)
        bool held = false;          // due, and waiting for its turn (the row's held)
        std::uint64_t started = 0;  // when it started, in clock ticks since boot (stat's 22nd)
    };

    // Every thread of every process on the clock: the processes of the rows, those watched, and
    // their descendants; this process's own threads only once it is attached, and never the
    // calling thread.
    std::vector<Thread> Look() const {
        ++looks;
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
        const int self = selfPid;
        const int caller = callerTid;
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
            for (const int tid : List(base)) {
                const std::string task = base + std::to_string(tid);
                std::string children = Read(task + "/children");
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
                const std::string stat = Read(task + "/stat");
                const std::size_t close = stat.rfind(')');
                if (close == std::string::npos || close + 2 >= stat.size()) {
                    continue;  // gone meanwhile
                }
                char state = stat[close + 2];
                if (state == 'Z' || state == 'X' || state == 'x') {
                    continue;
                }
                if (Exiting(stat, close)) {
                    state = 'R';  // on its way out, and about to wake its parent: not waiting
                }
                Thread thread{pid, tid, state, row, INT64_MAX, false, 0, {}};
                thread.started = StartTime(stat, close);
                const std::string schedstat = Read(task + "/schedstat");
                const std::size_t last = Trimmed(schedstat).rfind(' ');
                thread.runs =
                    last == std::string::npos ? schedstat : Trimmed(schedstat.substr(last + 1));
                if (row != nullptr && Load(row->state) == VCLOCK_WAITING) {
                    thread.waiting = true;
                    thread.deadline = Load(row->deadline_ns);
                    thread.wakeBy = Load(row->wake_by);
                    thread.held = Load(row->held) != 0;
                }
                threads.push_back(thread);
            }
        }
        Sweep();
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

    // The thread's flags (stat's ninth field) say it exits: in the kernel it may sleep a moment
    // on its way out, before its parent is told.
    // The stat line's start time (its 22nd field; the 20th after the name's closing parenthesis).
    static std::uint64_t StartTime(const std::string& stat, std::size_t close) {
        const char* cursor = stat.c_str() + close + 1;
        for (int field = 0; field < 19 && *cursor != '\0'; ++field) {
            cursor = std::strchr(cursor + 1, ' ');
            if (cursor == nullptr) {
                return 0;
            }
        }
        return std::strtoull(cursor, nullptr, 10);
    }

    static bool Exiting(const std::string& stat, std::size_t close) {
        constexpr unsigned long kExiting = 0x4;  // PF_EXITING
        const char* cursor = stat.c_str() + close + 2;
        for (int field = 3; field < 9 && *cursor != '\0'; ++field) {
            cursor = std::strchr(cursor, ' ');
            if (cursor == nullptr) {
                return false;
            }
            ++cursor;
        }
        return (std::strtoul(cursor, nullptr, 10) & kExiting) != 0;
    }

    // Waiting for an event: an uninterruptible sleep ('D': a page read from a disk, a vfork) ends
    // by itself.
    static bool Asleep(char state) { return state == 'S' || state == 'I'; }

    bool Due(const Thread& thread, std::int64_t now) const {
        return thread.waiting && thread.deadline <= now && !thread.held;
    }

    // Whether the thread waits for something that cannot come before the clock moves.
    bool Waits(const Thread& thread, std::int64_t now) const {
        return Asleep(thread.state) && !Due(thread, now);
    }

    // Wakes the threads whose deadline has come: a sleeper by its row's word, a condition's
    // waiter through its process's waker (the jump word, bumped at each jump too), the rest by
    // the ring signal (again, when a ring has not been answered for a while).
    void Ring(const std::vector<Thread>& threads, std::int64_t now, bool jumped) {
        bool wakeWord = jumped;
        const std::int64_t realNow = RealMonotonicNs();
        for (const Thread& thread : threads) {
            if (!Due(thread, now)) {
                continue;
            }
            if (thread.wakeBy == VCLOCK_BY_JUMP) {
                auto* row = const_cast<vclock_row*>(thread.row);
                __atomic_add_fetch(&row->wake, 1u, __ATOMIC_ACQ_REL);
                syscall(SYS_futex, &row->wake, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
                continue;
            }
            if (thread.wakeBy == VCLOCK_BY_BROADCAST) {
                wakeWord = true;  // the process's waker
                continue;
            }
            auto& last = lastRing[thread.tid];
            if (!jumped && realNow - last < kRingAgainNs) {
                continue;
            }
            last = realNow;
            auto* row = const_cast<vclock_row*>(thread.row);
            LockRow(row);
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

    bool Settle(std::int64_t stopAt, bool needDeadline, std::int64_t* next, StepResult* failed,
                std::vector<Thread>* seen);
    bool TakeTurns(std::vector<Thread> due, std::int64_t now, StepResult* failed);
    // Gives the held threads their turn at once (the clock did not move, or a step gave up).
    void Release(std::vector<Thread> held);

    // As the interposer takes it (Interposer.c: row_lock): a lock held past a second was left by
    // a process that ended holding it, and is taken over.
    static void LockRow(vclock_row* row) {
        std::int64_t since = 0;
        for (unsigned tries = 0; __atomic_exchange_n(&row->lock, 1u, __ATOMIC_ACQUIRE); ++tries) {
            if ((tries & 1023u) == 1023u) {
                const std::int64_t now = RealMonotonicNs();
                if (since == 0) {
                    since = now;
                } else if (now - since > 1'000'000'000) {
                    return;
                }
            }
            sched_yield();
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
    // A program may start in another folder: the path it preloads is a whole one.
    if (char* whole = realpath(state->options.interposerPath.c_str(), nullptr)) {
        state->options.interposerPath = whole;
        std::free(whole);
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
    if (const SanitizerRuntime runtime = Sanitizer(); !runtime.path.empty()) {
        preload = runtime.first ? runtime.path + ":" + preload : preload + ":" + runtime.path;
    }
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

// Waits until every thread on the clock waits (two looks agree, nothing having moved between
// them), until the clock reaches `stopAt` (moved by busy readers), or, with no progress for the
// bound, gives up: false, with `failed` filled. With `needDeadline`, every thread waiting with
// no deadline and no `stopAt` counts as no progress: nothing can happen.
bool Timekeeper::State::Settle(std::int64_t stopAt, bool needDeadline, std::int64_t* next,
                               StepResult* failed, std::vector<Thread>* seen) {
    std::int64_t lastProgress = RealMonotonicNs();
    std::uint32_t lastEpoch = Load(segment->epoch);
    std::int64_t lastNow = Load(segment->now_ns);
    std::size_t lastCount = SIZE_MAX;
    std::int64_t pause = kFirstPauseNs;
    for (;;) {
        const std::int64_t now = Load(segment->now_ns);
        *next = stopAt;
        if (now >= stopAt) {
            return true;
        }
        const std::uint32_t epoch = Load(segment->epoch);
        const std::vector<Thread> threads = Look();
        bool all = true;
        for (const Thread& thread : threads) {
            all = all && Waits(thread, now);
            if (thread.waiting) {
                *next = std::min(*next, thread.deadline);
            }
        }
        if (all && (!needDeadline || *next != INT64_MAX)) {
            // A second look, so that a thread woken just as the first was taken is seen.
            const std::vector<Thread> again = Look();
            // Both looks see the same threads, none of which ran between them.
            bool still = again.size() == threads.size();
            for (std::size_t i = 0; still && i < again.size(); ++i) {
                still = Waits(again[i], now) && again[i].tid == threads[i].tid &&
                        again[i].runs == threads[i].runs;
            }
            if (still && Load(segment->epoch) == epoch && Load(segment->now_ns) == now) {
                *seen = again;
                return true;
            }
        }
        Ring(threads, now, false);
        const std::int64_t realNow = RealMonotonicNs();
        if (epoch != lastEpoch || now != lastNow || threads.size() != lastCount) {
            lastEpoch = epoch;
            lastNow = now;
            lastCount = threads.size();
            lastProgress = realNow;
            pause = kFirstPauseNs;
        } else if (realNow - lastProgress > options.noProgressBoundNs) {
            failed->ok = false;
            failed->nowNs = now;
            failed->why = std::string(all ? "every thread on the clock waits, with no deadline,"
                                          : "no thread on the clock made progress") +
                          " for " + std::to_string(options.noProgressBoundNs / 1'000'000) +
                          " ms of real time";
            failed->threads = Describe(threads);
            return false;
        }
        Store(segment->keeper_waiting, 1u);
        vlxsim_clock_real_futex_wait(&segment->epoch, epoch, pause);
        Store(segment->keeper_waiting, 0u);
        pause = std::min(pause * 2, kLongestPauseNs);
    }
}

// The threads due at the moment run one at a time, each until every thread waits again: first
// the processes in the order they started, and in each its threads in the order they started, so
// that threads that meet at one moment (on a lock, on a flag) meet the same way every run.
bool Timekeeper::State::TakeTurns(std::vector<Thread> due, std::int64_t now, StepResult* failed) {
    std::map<int, std::uint64_t> processStarted;
    for (const Thread& thread : due.size() > 1 ? due : std::vector<Thread>{}) {
        processStarted.emplace(thread.pid, thread.started);
    }
    for (auto& [pid, started] : processStarted) {
        const std::string stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
        if (const std::size_t close = stat.rfind(')'); close != std::string::npos) {
            started = StartTime(stat, close);
        }
    }
    std::sort(due.begin(), due.end(), [&](const Thread& a, const Thread& b) {
        return std::tuple(processStarted[a.pid], a.pid, a.started, a.tid) <
               std::tuple(processStarted[b.pid], b.pid, b.started, b.tid);
    });
    // Rung once at the jump, however many are due, for the threads that wait with no row.
    Ring({}, now, true);
    for (std::size_t i = 0; i < due.size(); ++i) {
        Thread& thread = due[i];
        Store(const_cast<vclock_row*>(thread.row)->held, 0u);
        thread.held = false;
        Ring({thread}, now, true);
        std::vector<Thread> seen;
        std::int64_t ignored = 0;
        // What happens at the new moment happens before the step returns.
        if (!Settle(std::max(now + 1, Load(segment->now_ns) + 1), false, &ignored, failed, &seen)) {
            Release(
                std::vector<Thread>(due.begin() + static_cast<std::ptrdiff_t>(i) + 1, due.end()));
            return false;
        }
    }
    return true;
}

void Timekeeper::State::Release(std::vector<Thread> held) {
    for (Thread& thread : held) {
        Store(const_cast<vclock_row*>(thread.row)->held, 0u);
        thread.held = false;
    }
    Ring(held, Load(segment->now_ns), true);
}

StepResult Timekeeper::Step(std::int64_t limitNs, std::int64_t deadlineNs) {
    State& s = *m_state;
    const std::int64_t target = std::min(limitNs, deadlineNs);
    StepResult result;
    std::int64_t next = target;
    if (s.steps++ % 64 == 0) {
        s.Reclaim();
    }
    s.callerTid = static_cast<int>(gettid());
    std::vector<State::Thread> seen;
    // A moment reached already: the threads settle at the clock as it is.
    if (!s.Settle(std::max(target, NowNs() + 1), true, &next, &result, &seen)) {
        return result;
    }
    std::int64_t now = NowNs();
    if (now < next && next <= target) {
        // Every thread waits: the clock jumps to the earliest moment something can happen. The
        // threads due then are held until their turn, so that none runs at the moment before
        // the one ahead of it waits again.
        std::vector<State::Thread> due;
        for (State::Thread& thread : seen) {
            if (s.Due(thread, next) && thread.row != nullptr) {
                Store(const_cast<vclock_row*>(thread.row)->held, 1u);
                thread.held = true;
                due.push_back(thread);
            }
        }
        if (__atomic_compare_exchange_n(&s.segment->now_ns, &now, next, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            if (!s.TakeTurns(std::move(due), next, &result)) {
                return result;
            }
        } else {
            s.Release(due);
        }
    }
    result.ok = true;
    result.nowNs = NowNs();
    return result;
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
