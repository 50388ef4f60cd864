#include "vlxsim/cli/Record.h"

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
#include "vlxsim/cli/RecordingLines.h"
#include "vlxsim/cli/StopSignals.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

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

// Events are written once they are this old, so that one whose writer published it a little
// after a later one in another ring still comes in the order of their times.
constexpr std::int64_t kReorderNs = 20'000'000;
constexpr int kBatch = 1024;
// How often at most a recorder that is woken by nothing looks whether the backplane file at its
// path is still the one it reads: a file replaced has the other processes move to the new one.
constexpr std::int64_t kFileLookMs = 500;
// An event is stamped before it is published, so none read can be later than the reader's
// clock read after it; a little slack for clocks read on different cores.
constexpr std::int64_t kFutureSlackNs = 1'000'000;
// The fewest nanoseconds a ring's writer takes for an event, far below what any does: a ring
// whose count says more were lost than this allows since the last read is damaged, not outrun.
constexpr std::int64_t kLeastNsPerEvent = 10;
constexpr std::uint64_t kLostSlack = 4096;  // beyond a whole ring of each, for the first read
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
    Recording(std::FILE* file, const Options& options) : m_file(file), m_options(options) {}

    // The first error writing the file (0: none).
    int WriteError() const { return m_writeError; }

    bool Start() {
        if (m_options.history) {
            NoticeDueExpiries();
        }
        if (!vlxsim_EventsStart(&m_cursor, m_options.history ? 1 : 0)) {
            return false;
        }
        const std::int64_t now = Now(CLOCK_MONOTONIC);
        m_lastReadNs = now;
        const std::int64_t wall = Now(CLOCK_REALTIME);
        m_startNs = now;
        if (m_options.history) {
            const vlxsim_EventCursor held = m_cursor;
            ReadAll();
            m_startNs = WholeSince(held, now);
        }
        m_path = vlxsim_BackplanePath();
        m_fileSeen = PathNames();
        Put(StartLine(m_path, wall - (now - m_startNs)));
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
        for (const vlxsim_Event& event : m_pending) {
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
            std::remove_if(m_pending.begin(), m_pending.end(),
                           [whole](const vlxsim_Event& event) { return event.timeNs < whole; });
        const auto leftOut = static_cast<long>(m_pending.end() - before);
        m_pending.erase(before, m_pending.end());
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

    // Reads until the rings have nothing more for now; false when the backplane is gone. What
    // cannot be true (a time before the clock's start or after now, a value the library never
    // writes, a count of lost events beyond what the writers could have written) is skipped
    // and counted, never written.
    bool ReadAll() {
        vlxsim_Event batch[kBatch];
        m_readNothing = true;
        for (;;) {
            const std::uint64_t damagedBefore = m_cursor.damaged;
            const int count = vlxsim_EventsRead(&m_cursor, batch, kBatch);
            if (count < 0) {
                return false;
            }
            const std::int64_t now = Now(CLOCK_MONOTONIC);
            for (int i = 0; i < count; ++i) {
                const vlxsim_Event& event = batch[i];
                if (!CanBeTrue(event) || event.timeNs < 0 || event.timeNs > now + kFutureSlackNs) {
                    ++m_untrue;
                } else if (event.slot < 0 || m_options.slots[event.slot]) {
                    m_pending.push_back(event);
                }
            }
            if (m_cursor.lost > m_lostSeen) {
                const std::uint64_t lost = m_cursor.lost - m_lostSeen;
                const std::int64_t since = std::max<std::int64_t>(now - m_lastReadNs, 0);
                // Within what export takes too, however long the recorder was stopped.
                const std::uint64_t most = std::min<std::uint64_t>(
                    VLXSIM_EVENT_RINGS *
                        (static_cast<std::uint64_t>(since / kLeastNsPerEvent) + kLostSlack),
                    static_cast<std::uint64_t>(kMostMagnitude));
                if (lost <= most) {
                    m_lostNew += lost;
                    m_lostKept += lost;
                } else {
                    ++m_untrue;  // a count pushed forward by another program
                }
                m_lostSeen = m_cursor.lost;
                m_readNothing = false;
            }
            m_readNothing = m_readNothing && count == 0 && m_cursor.damaged == damagedBefore;
            m_lastReadNs = now;
            if (count < kBatch) {
                return true;
            }
        }
    }

    // Writes the events older than `beforeNs`, in the order of their times.
    void Write(std::int64_t beforeNs) {
        std::sort(m_pending.begin(), m_pending.end(),
                  [](const vlxsim_Event& a, const vlxsim_Event& b) {
                      return a.timeNs != b.timeNs ? a.timeNs < b.timeNs
                             : a.ring != b.ring   ? a.ring < b.ring
                                                  : a.sequence < b.sequence;
                  });
        // Events stamped before the recording began (a call that read the clock just before
        // the start) are not the recording's.
        std::size_t written = 0;
        while (written < m_pending.size() && m_pending[written].timeNs < m_startNs) {
            ++written;
        }
        if (m_lostNew > 0) {
            const std::int64_t t =
                written < m_pending.size() ? m_pending[written].timeNs : Now(CLOCK_MONOTONIC);
            Put(LostLine(std::max(t, m_startNs) - m_startNs, m_lostNew));
            // Said at most once a second on standard error: the file has every count.
            const std::int64_t now = Now(CLOCK_MONOTONIC);
            if (now - m_lostToldNs >= 1'000'000'000) {
                std::fprintf(stderr,
                             "vlxsim: record: fell a whole ring behind; %" PRIu64
                             " events lost so far\n",
                             m_lostKept);
                m_lostToldNs = now;
            }
            m_lostNew = 0;
        }
        for (; written < m_pending.size() && m_pending[written].timeNs < beforeNs; ++written) {
            Put(EventLine(m_pending[written], m_startNs));
            m_writtenNs = m_pending[written].timeNs;
        }
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<long>(written));
        Flush();
    }

    void End() {
        Write(INT64_MAX);
        Put(EndLine(Now(CLOCK_MONOTONIC) - m_startNs, m_lostKept));
        Flush();
        if (m_lostKept > 0) {
            std::fprintf(stderr, "vlxsim: record: %" PRIu64 " events lost in all\n", m_lostKept);
        }
        if (m_damagedAll + m_cursor.damaged > 0) {
            std::fprintf(stderr, "vlxsim: record: %" PRIu64 " damaged entries skipped\n",
                         m_damagedAll + m_cursor.damaged);
        }
        if (m_untrue > 0) {
            std::fprintf(stderr,
                         "vlxsim: record: %" PRIu64
                         " events or counts that cannot be true skipped (a time after now, "
                         "a process id or value no call writes, a ring's count pushed on)\n",
                         m_untrue);
        }
    }

    bool Follow() {
        const std::int64_t end =
            m_options.forSeconds ? m_startNs + *m_options.forSeconds * 1'000'000'000 : INT64_MAX;
        bool wokenAtOnce = false;
        while (!Stopped() && m_writeError == 0) {
            // A file cut short under the recorder can no longer be read: the other processes
            // replace it at their next call, and the recorder moves to the new one as they do.
            const bool read = ReadAll();
            if (!FollowReplacement(!read)) {
                return false;
            }
            const std::int64_t now = Now(CLOCK_MONOTONIC);
            Write(now - kReorderNs);
            if (now >= end) {
                break;
            }
            std::int64_t waitMs = std::min<std::int64_t>((end - now) / 1'000'000 + 1, kFileLookMs);
            if (!m_pending.empty()) {
                waitMs = std::min<std::int64_t>(waitMs, kReorderNs / 1'000'000);
            }
            if (wokenAtOnce && m_readNothing) {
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
            vlxsim_EventsWait(&m_cursor, waitMs, &g_stop);
            wokenAtOnce = Now(CLOCK_MONOTONIC) - waitedFrom < 1'000'000 && waitMs > 1;
        }
        return ReadAll();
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
        Write(INT64_MAX);
        m_damagedAll += m_cursor.damaged;
        const std::int64_t noticedNs = Now(CLOCK_MONOTONIC);
        if (unreadable) {
            // A call looks at the file as every process's call does, and a file cut short is
            // replaced then, in one line, with the process moved to the new one; opened afresh,
            // a file cut to nothing would be refused as not a backplane file.
            vlxsim_ModuleState state{};
            vlxsim_ReadModule(0, &state);
        }
        if ((!unreadable || !vlxsim_EventsStart(&m_cursor, 1)) &&
            (vlxsim_UseBackplaneFile(m_path.c_str()) == 0 || !vlxsim_EventsStart(&m_cursor, 1))) {
            return false;
        }
        m_fileSeen = PathNames();
        m_lostSeen = 0;
        // What the new file's ring holds is what happened in it since the other processes moved
        // to it; anything older than what was written, or than the recording (a file renamed
        // over the path may have been used long before), is from before, and is left out.
        if (!ReadAll()) {
            return false;
        }
        std::erase_if(m_pending, [this](const vlxsim_Event& event) {
            return event.timeNs <= m_writtenNs || event.timeNs < m_startNs;
        });
        std::int64_t atNs = noticedNs;
        for (const vlxsim_Event& event : m_pending) {
            atNs = std::min(atNs, event.timeNs);
        }
        atNs = std::max(atNs, m_writtenNs);
        Put(ReplacedLine(atNs - m_startNs, m_path));
        m_writtenNs = atNs;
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
    vlxsim_EventCursor m_cursor{};
    std::vector<vlxsim_Event> m_pending;
    std::int64_t m_startNs = 0;
    std::uint64_t m_lostSeen = 0;  // the cursor's count of lost events, taken into account
    std::uint64_t m_lostNew = 0;   // lost, and not yet written in a "lost" line
    std::uint64_t m_lostKept = 0;  // lost in the whole recording
    std::uint64_t m_untrue = 0;    // events and counts skipped as untrue
    std::int64_t m_lastReadNs = 0;
    bool m_readNothing = false;  // the last ReadAll found no event, loss or damage
    bool m_toldDamagedRing = false;
    std::int64_t m_lostToldNs = INT64_MIN / 2;
    std::int64_t m_writtenNs = INT64_MIN;  // the time of the last event written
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
