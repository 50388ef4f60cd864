#include "vlxsim/cli/record/Record.h"

#include <stdio_ext.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "vlxsim/Decimal.h"
#include "vlxsim/Printable.h"
#include "vlxsim/cli/OutputFile.h"
#include "vlxsim/cli/StopSignals.h"
#include "vlxsim/cli/recording/Follower.h"
#include "vlxsim/cli/recording/Lines.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

using namespace recording;

const char kRecordHelp[] =
    "usage: vlxsim record -o FILE [--for SECONDS] [--slots LIST]\n"
    "       vlxsim record --history -o FILE [--slots LIST]\n"
    "Follows the backplane's events from now on, as every process writes them into\n"
    "the ring in the backplane file, until Ctrl+C, SIGTERM, SIGHUP, SIGQUIT or --for\n"
    "SECONDS, and writes them to FILE (a new or regular file; - for standard output)\n"
    "as JSON Lines, one event a line, in the order of their times. With --history\n"
    "it writes what the ring holds now and ends. --slots 0,3 keeps the events of\n"
    "those slots (and those of the whole backplane). A recorder that falls a whole\n"
    "ring behind writes a \"lost\" line with the count and says so here; one whose\n"
    "backplane file is replaced follows it to the new one. The format is in\n"
    "vlxsim(1).\n";

namespace {

// How often at most a recorder that is woken by nothing looks whether the backplane file at its
// path is still the one it reads: a file replaced has the other processes move to the new one.
constexpr std::int64_t kFileLookMs = 500;
// A wait that returns at once with nothing to read says a ring's count is damaged; the recorder
// then looks this often instead of waiting on the rings.
constexpr std::int64_t kDamagedRingLookMs = 20;

std::int64_t Now(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Options {
    std::string output;
    std::optional<std::int64_t> forSeconds;
    bool slots[VLXSIM_SLOTS] = {true, true, true, true, true, true, true, true};
    bool history = false;
};

bool ParseSlots(const std::string& text, bool (&slots)[VLXSIM_SLOTS]) {
    std::fill(std::begin(slots), std::end(slots), false);
    std::size_t position = 0;
    while (true) {
        const std::size_t comma = text.find(',', position);
        const std::optional<std::int64_t> slot = ParseDecimal(
            std::string_view(text).substr(position, comma - position), 0, VLXSIM_SLOTS - 1);
        if (!slot) {
            return false;
        }
        slots[*slot] = true;
        if (comma == std::string::npos) {
            return true;
        }
        position = comma + 1;
    }
}

std::optional<Options> ParseOptions(const Given& given) {
    Options options;
    options.history = given.Has("history");
    options.output = given.Value("output");
    if (given.Has("for")) {
        options.forSeconds = ParseDecimal(given.Value("for"), 1, 1'000'000'000);
        if (!options.forSeconds) {
            Error(2, "record: --for takes whole seconds, not \"" + Printable(given.Value("for")) +
                         "\"");
            return std::nullopt;
        }
    }
    if (given.Has("slots") && !ParseSlots(given.Value("slots"), options.slots)) {
        Error(2, "record: --slots takes slots 0 to 7, comma separated, not \"" +
                     Printable(given.Value("slots")) + "\"");
        return std::nullopt;
    }
    if (options.output.empty()) {
        Error(2, "record: -o FILE is needed (vlxsim record --help)");
        return std::nullopt;
    }
    if (options.history && options.forSeconds) {
        Error(2, "record: --history writes what the ring holds now; --for is for following it");
        return std::nullopt;
    }
    return options;
}

// A stop signal ends the recording with its end line: the helper's thread takes it, and wakes
// the wait for events, which looks at this word.
int g_stop = 0;

void StopTheWait() {
    std::atomic_ref(g_stop).store(1, std::memory_order_seq_cst);
    vlxsim_EventsWake();
}

bool Stopped() {
    return std::atomic_ref(g_stop).load(std::memory_order_seq_cst) != 0;
}

class Recording {
  public:
    Recording(std::FILE* file, const Options& options)
        : m_file(file),
          m_options(options),
          m_follower(
              Clock::kMonotonic, [this](const std::string& line) { Put(line); }, options.slots) {
        // Said at most once a second on standard error: the file has every count.
        m_follower.onLost = [this](std::uint64_t lostSoFar) {
            const std::int64_t now = Now(CLOCK_MONOTONIC);
            if (now - m_lostToldNs >= 1'000'000'000) {
                std::fprintf(stderr,
                             "vlxsim: record: fell a whole ring behind; %" PRIu64
                             " events lost so far\n",
                             lostSoFar);
                m_lostToldNs = now;
            }
        };
    }

    // The first error writing the file (0: none).
    int WriteError() const { return m_writeError; }

    bool Start() {
        if (m_options.history) {
            NoticeDueExpiries();
        }
        if (!m_follower.Start(m_options.history)) {
            return false;
        }
        const std::int64_t now = Now(CLOCK_MONOTONIC);
        const std::int64_t wall = Now(CLOCK_REALTIME);
        std::int64_t startNs = now;
        if (m_options.history) {
            const vlxsim_EventCursor held = m_follower.Cursor();
            m_follower.ReadAll();
            startNs = WholeSince(held, now);
        }
        m_follower.SetStartNs(startNs);
        m_path = vlxsim_BackplanePath();
        m_fileSeen = PathNames();
        Put(StartLine(m_path, wall - (now - startNs)));
        Flush();
        return true;
    }

    // Where the history starts: at the oldest event held, unless a ring has been round (its
    // oldest events overwritten); then where every ring holds all it had, so that a busy slot's
    // last seconds are not drawn as a sliver beside a quiet ring's old events, which are left
    // out. `held` is where the rings' events began as the history was taken.
    std::int64_t WholeSince(const vlxsim_EventCursor& held, std::int64_t now) {
        std::int64_t oldest = now, whole = INT64_MIN;
        std::int64_t oldestOf[VLXSIM_EVENT_RINGS];
        std::fill(std::begin(oldestOf), std::end(oldestOf), INT64_MAX);
        std::vector<vlxsim_Event>& pending = m_follower.Pending();
        for (const vlxsim_Event& event : pending) {
            oldest = std::min(oldest, event.timeNs);
            if (event.ring >= 0 && event.ring < VLXSIM_EVENT_RINGS) {
                oldestOf[event.ring] = std::min(oldestOf[event.ring], event.timeNs);
            }
        }
        for (int ring = 0; ring < VLXSIM_EVENT_RINGS; ++ring) {
            if (held.next[ring] > 0 && oldestOf[ring] != INT64_MAX) {
                whole = std::max(whole, oldestOf[ring]);
            }
        }
        if (whole == INT64_MIN) {
            return oldest;
        }
        const auto before =
            std::remove_if(pending.begin(), pending.end(),
                           [whole](const vlxsim_Event& event) { return event.timeNs < whole; });
        const auto leftOut = static_cast<long>(pending.end() - before);
        pending.erase(before, pending.end());
        if (leftOut > 0) {
            std::fprintf(stderr,
                         "vlxsim: record: %ld older events of quieter rings left out: the "
                         "history is whole from %s s ago\n",
                         leftOut, SecondsText(now - whole).c_str());
        }
        return whole;
    }

    // A watchdog whose deadline passed while no process touched its module has not run out
    // yet: its expiry is written when one next does. Looking at each module now makes it run
    // out (as `vlxsim status` would), so that the history ends with the expiry it led up to.
    void NoticeDueExpiries() const {
        for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
            if (!m_options.slots[slot]) {
                continue;
            }
            vlxsim_ModuleState state{};
            vlxsim_ReadModule(slot, &state);
        }
    }

    void End() {
        m_follower.End();
        Flush();
        if (m_follower.LostKept() > 0) {
            std::fprintf(stderr, "vlxsim: record: %" PRIu64 " events lost in all\n",
                         m_follower.LostKept());
        }
        const std::uint64_t damaged = m_damagedAll + m_follower.Cursor().damaged;
        if (damaged > 0) {
            std::fprintf(stderr, "vlxsim: record: %" PRIu64 " damaged entries skipped\n", damaged);
        }
        if (m_follower.Untrue() > 0) {
            std::fprintf(stderr,
                         "vlxsim: record: %" PRIu64
                         " events or counts that cannot be true skipped (a time after now, "
                         "a process id or value no call writes, a ring's count pushed on)\n",
                         m_follower.Untrue());
        }
    }

    bool Follow() {
        const std::int64_t end = m_options.forSeconds
                                     ? m_follower.StartNs() + *m_options.forSeconds * 1'000'000'000
                                     : INT64_MAX;
        bool wokenAtOnce = false;
        while (!Stopped() && m_writeError == 0) {
            // A file cut short under the recorder can no longer be read: the other processes
            // replace it at their next call, and the recorder moves to the new one as they do.
            const bool read = m_follower.ReadAll();
            if (!FollowReplacement(!read)) {
                return false;
            }
            const std::int64_t now = Now(CLOCK_MONOTONIC);
            m_follower.Write(now - kReorderNs);
            Flush();
            if (now >= end) {
                break;
            }
            std::int64_t waitMs = std::min<std::int64_t>((end - now) / 1'000'000 + 1, kFileLookMs);
            if (!m_follower.Pending().empty()) {
                waitMs = std::min<std::int64_t>(waitMs, kReorderNs / 1'000'000);
            }
            if (wokenAtOnce && m_follower.ReadNothing()) {
                // The rings said there was something to read, and there was nothing: a damaged
                // count, which would wake the wait at once for ever. Looked at now and then.
                if (!m_toldDamagedRing) {
                    std::fprintf(stderr,
                                 "vlxsim: record: a ring's count says it holds events it does "
                                 "not; its events are looked for every %" PRId64 " ms\n",
                                 kDamagedRingLookMs);
                    m_toldDamagedRing = true;
                }
                const std::int64_t sleepMs = std::min(waitMs, kDamagedRingLookMs);
                const timespec pause{0, static_cast<long>(sleepMs * 1'000'000)};
                nanosleep(&pause, nullptr);
                wokenAtOnce = false;
                continue;
            }
            const std::int64_t waitedFrom = Now(CLOCK_MONOTONIC);
            vlxsim_EventsWait(&m_follower.Cursor(), waitMs, &g_stop);
            wokenAtOnce = Now(CLOCK_MONOTONIC) - waitedFrom < 1'000'000 && waitMs > 1;
        }
        return m_follower.ReadAll();
    }

  private:
    struct FileId {
        dev_t device = 0;
        ino_t inode = 0;
        bool operator==(const FileId&) const = default;
    };

    // The file at the backplane's path now (none: nothing there, or a private backplane).
    std::optional<FileId> PathNames() const {
        struct stat named {};
        if (m_path.empty() || lstat(m_path.c_str(), &named) != 0) {
            return std::nullopt;
        }
        return FileId{named.st_dev, named.st_ino};
    }

    // When the path no longer names the file read so far (renamed over or removed), or that
    // file can no longer be read (`unreadable`: cut short in place), the rest of its events are
    // written, then a line that says so, and the recording goes on in the file at the path, as
    // every process that uses the backplane moves to it (one that was removed or cut is made
    // anew). False when the new file cannot be used.
    bool FollowReplacement(bool unreadable) {
        if (m_path.empty()) {
            return !unreadable;
        }
        if (!unreadable && PathNames() == m_fileSeen) {
            return true;
        }
        m_follower.Write(INT64_MAX);
        Flush();
        vlxsim_EventCursor& cursor = m_follower.Cursor();
        m_damagedAll += cursor.damaged;
        const std::int64_t noticedNs = Now(CLOCK_MONOTONIC);
        if (unreadable) {
            // A call looks at the file as every process's call does, and a file cut short is
            // replaced then, in one line, with the process moved to the new one; opened afresh,
            // a file cut to nothing would be refused as not a backplane file.
            vlxsim_ModuleState state{};
            vlxsim_ReadModule(0, &state);
        }
        if ((!unreadable || !vlxsim_EventsStart(&cursor, 1)) &&
            (vlxsim_UseBackplaneFile(m_path.c_str()) == 0 || !vlxsim_EventsStart(&cursor, 1))) {
            return false;
        }
        m_fileSeen = PathNames();
        m_follower.NewFile();
        // What the new file's ring holds is what happened in it since the other processes moved
        // to it; anything older than what was written, or than the recording (a file renamed
        // over the path may have been used long before), is from before, and is left out.
        if (!m_follower.ReadAll()) {
            return false;
        }
        const std::int64_t writtenNs = m_follower.WrittenNs(), startNs = m_follower.StartNs();
        std::erase_if(m_follower.Pending(), [&](const vlxsim_Event& event) {
            return event.timeNs <= writtenNs || event.timeNs < startNs;
        });
        std::int64_t atNs = noticedNs;
        for (const vlxsim_Event& event : m_follower.Pending()) {
            atNs = std::min(atNs, event.timeNs);
        }
        atNs = std::max(atNs, writtenNs);
        Put(ReplacedLine(atNs - startNs, m_path));
        m_follower.SetWrittenNs(atNs);
        Flush();
        std::fprintf(stderr, "vlxsim: record: %s was %s; recording the new backplane\n",
                     Printable(m_path).c_str(), unreadable ? "cut short" : "replaced");
        return true;
    }

    void Put(const std::string& line) {
        if (m_writeError == 0 && std::fputs(line.c_str(), m_file) < 0) {
            m_writeError = errno != 0 ? errno : EIO;
        }
    }

    void Flush() {
        if (m_writeError == 0 && std::fflush(m_file) != 0) {
            m_writeError = errno != 0 ? errno : EIO;
        }
    }

    std::FILE* m_file;
    const Options& m_options;
    Follower m_follower;
    bool m_toldDamagedRing = false;
    std::int64_t m_lostToldNs = INT64_MIN / 2;
    std::string m_path;
    std::optional<FileId> m_fileSeen;
    // What the cursors of files read before this one skipped.
    std::uint64_t m_damagedAll = 0;
    int m_writeError = 0;
};

}  // namespace

Outcome Record(const Given& given) {
    const std::optional<Options> options = ParseOptions(given);
    if (!options) {
        return {2};
    }
    if (!BackplaneReady()) {
        return {1};
    }
    std::string refusal;
    std::FILE* file = OpenInPlace(options->output, vlxsim_BackplanePath(), &refusal);
    if (file == nullptr) {
        return Error(1, "record: " + Printable(options->output) + ": " + Printable(refusal));
    }
    if (!options->history) {
        stop_signals::TakeOnThread(StopTheWait);
    }
    Recording recording(file, *options);
    if (!recording.Start()) {
        return Error(1, "record: the backplane's events cannot be read");
    }
    const bool read = options->history || recording.Follow();
    recording.End();
    int writeError = recording.WriteError();
    if (file != stdout && std::fclose(file) != 0 && writeError == 0) {
        writeError = errno;
    }
    if (writeError != 0) {
        if (file == stdout) {
            // Said here, with the file's name: what is left in the buffer would only fail again
            // as the command ends and be said a second time.
            __fpurge(stdout);
            std::clearerr(stdout);
        }
        return Error(1, "record: " + Printable(options->output) + ": " + std::strerror(writeError));
    }
    if (!read) {
        return Error(1, "record: the backplane's events can no longer be read");
    }
    return {0};
}

}  // namespace vlxsim::cli
