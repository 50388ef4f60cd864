#include "vlxsim/BackplaneFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "vlxsim/Descriptor.h"
#include "vlxsim/FileCalls.h"
#include "vlxsim/Futex.h"
#include "vlxsim/Mappings.h"
#include "vlxsim/Printable.h"
#include "vlxsim/Watchdog.h"

namespace vlxsim {
namespace {

// How many times the path may change under us while we open it before we give up.
constexpr int kOpenAttempts = 8;

std::string Octal(mode_t mode) {
    char text[16];
    std::snprintf(text, sizeof text, "0%o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string KindOf(mode_t mode) {
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return S_ISREG(mode) ? "a regular file" : "not a regular file";
}

// Why a file may not be used as the backplane (or what `what` names), or "".
std::string FileIsWrong(const struct stat& info, const char* what = "a backplane file") {
    if (!S_ISREG(info.st_mode)) {
        return KindOf(info.st_mode) + ", not " + what;
    }
    if (info.st_uid != geteuid()) {
        return "a file of another user";
    }
    if (info.st_nlink != 1) {
        return "a file with " + std::to_string(info.st_nlink) + " links (hard links)";
    }
    if ((info.st_mode & 07777) != 0600) {
        return "a file of mode " + Octal(info.st_mode) + ", not 0600";
    }
    return "";
}

// Why a folder may not hold the backplane, or "".
std::string FolderIsWrong(const std::string& folder, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) {
        return "its folder " + folder + " is " + KindOf(info.st_mode);
    }
    if (info.st_uid != geteuid()) {
        return "its folder " + folder + " belongs to another user";
    }
    if ((info.st_mode & 077) != 0) {
        return "its folder " + folder + " is open to others (mode " + Octal(info.st_mode) +
               ", not 0700)";
    }
    return "";
}

FileIdentity IdentityOf(const struct stat& info) {
    return {info.st_dev, info.st_ino};
}

bool SameFile(const struct stat& a, const FileIdentity& b) {
    return a.st_dev == b.device && a.st_ino == b.inode;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return SameFile(a, IdentityOf(b));
}

std::string Failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The folder, opened without following a link, if it is one the backplane may live in.
Descriptor OpenFolder(const std::string& folder, std::string* refusal) {
    Descriptor fd(g_fileCalls.openat(AT_FDCWD, folder.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat info {};
    if (!fd) {
        const int error = errno;
        *refusal = lstat(folder.c_str(), &info) == 0 ? FolderIsWrong(folder, info) : "";
        if (refusal->empty()) {
            errno = error;
            *refusal = Failure("its folder " + folder);
        }
        errno = error;
        return fd;
    }
    if (g_fileCalls.fstat(fd.Get(), &info) != 0) {
        *refusal = Failure("its folder " + folder);
        return {};
    }
    *refusal = FolderIsWrong(folder, info);
    return refusal->empty() ? std::move(fd) : Descriptor();
}

SharedState FreshState(const ModuleLayout& layout) {
    SharedState state{};
    state.magic = kMagic;
    state.version = kLayoutVersion;
    state.size = sizeof(SharedState);
    std::strncpy(state.bootId, BootId().c_str(), sizeof state.bootId - 1);
    for (int slot = 0; slot < kSlots; ++slot) {
        watchdog::PowerOn(state.modules[slot], layout.present[slot], layout.channels[slot]);
    }
    return state;
}

std::string TemporaryName(const std::string& name) {
    static std::mt19937_64 random{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%012llx",
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    return "." + name + suffix;
}

// A fresh backplane written under a temporary name in the folder.
struct FreshFile {
    std::string name;  // empty when it could not be written (errno says why)
    FileIdentity identity;
};

FreshFile WriteFresh(int folder, const std::string& name, const ModuleLayout& layout) {
    FreshFile fresh;
    Descriptor fd;
    std::string temporary;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        temporary = TemporaryName(name);
        fd.Reset(g_fileCalls.openat(folder, temporary.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    }
    if (!fd) {
        return fresh;
    }
    const SharedState state = FreshState(layout);
    struct stat info {};
    errno = EIO;  // what a short write reports
    if (g_fileCalls.fchmod(fd.Get(), 0600) != 0 ||
        g_fileCalls.write(fd.Get(), &state, sizeof state) != static_cast<ssize_t>(sizeof state) ||
        g_fileCalls.fstat(fd.Get(), &info) != 0) {
        const int error = errno;
        g_fileCalls.unlinkat(folder, temporary.c_str(), 0);
        errno = error;
        return fresh;
    }
    fresh.name = temporary;
    fresh.identity = IdentityOf(info);
    return fresh;
}

// Removes the name from the folder only if it still names the file.
void RemoveIfSame(int folder, const std::string& name, const FileIdentity& file) {
    struct stat info {};
    if (g_fileCalls.fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(info, file)) {
        g_fileCalls.unlinkat(folder, name.c_str(), 0);
    }
}

}  // namespace

void WakeWaitersOn(int fd, SharedState& state) {
    struct stat info {};
    if (g_fileCalls.fstat(fd, &info) != 0) {
        return;
    }
    // Cut to nothing, its page is gone and the word cannot be reached; a file no path names
    // any more is seen by no one else, so it may be given its size back for the wake.
    if (info.st_size == 0 &&
        (info.st_nlink != 0 || g_fileCalls.ftruncate(fd, sizeof(SharedState)) != 0)) {
        return;
    }
    futex::Bump(state.changes);
}

namespace {

// Marks a replaced backplane as such and wakes whoever waits on it: the interrupt threads of the
// processes that have it mapped wait on its word.
void Retire(int fd) {
    void* mapping =
        g_fileCalls.mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        return;  // only a hint: the processes that have it mapped see its links go to 0
    }
    // Only this thread touches it, and it is unmapped only once no fault can be under way.
    const int guard = mappings::Guard(mapping, sizeof(SharedState));
    SharedState& old = *static_cast<SharedState*>(mapping);
    struct stat info {};
    if (g_fileCalls.fstat(fd, &info) == 0 && info.st_size > 0) {
        std::atomic_ref(old.retired).store(1, std::memory_order_release);
    }
    WakeWaitersOn(fd, old);
    mappings::Unguard(guard);
    g_fileCalls.munmap(mapping, sizeof(SharedState));
}

// Why a backplane file with the magic must be replaced, or "".
std::string Staleness(const SharedState& header, off_t fileSize) {
    if (fileSize != static_cast<off_t>(sizeof(SharedState)) || header.version != kLayoutVersion ||
        header.size != sizeof(SharedState)) {
        return "a backplane of another layout version";
    }
    if (std::strncmp(header.bootId, BootId().c_str(), sizeof header.bootId) != 0) {
        return "left by an earlier boot";
    }
    return "";
}

enum class Step { kDone, kAgain };

std::atomic_ref<std::uint64_t> Word(std::uint64_t& word) {
    return std::atomic_ref<std::uint64_t>(word);
}

void RecordSlotLockFiles(SharedState& state, const SlotLockFiles& files) {
    for (int slot = 0; slot < kSlots; ++slot) {
        LockFileRecord& record = state.slotLockFiles[slot];
        // Looked at first, so that opening a backplane whose record is right writes nothing.
        if (Word(record.inode).load(std::memory_order_relaxed) != files[slot].inode ||
            Word(record.device).load(std::memory_order_relaxed) != files[slot].device) {
            Word(record.device).store(files[slot].device, std::memory_order_relaxed);
            Word(record.inode).store(files[slot].inode, std::memory_order_relaxed);
        }
    }
}

constexpr const char* kNoMagic = "a file without the backplane's magic, not a backplane file";

// The checked folder the backplane is opened in, and its name there.
struct Place {
    int folder;
    const std::string& folderPath;
    const std::string& name;
};

// Opens the slot's lock file in the folder, making it when it is missing; refuses anything but
// a file of the user's own with one link and mode 0600, and opens nothing else.
Descriptor OpenSlotLock(int folder, const std::string& folderPath, const std::string& name,
                        FileIdentity* identity, std::string* refusal) {
    const std::string where = "its lock file " + folderPath + "/" + name + ": ";
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        struct stat seen {};
        if (g_fileCalls.fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                *refusal = Failure(where + "cannot look at it");
                return {};
            }
            Descriptor made(g_fileCalls.openat(
                folder, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!made && errno == EEXIST) {
                continue;  // another process was quicker: look at what it made
            }
            struct stat info {};
            if (!made || g_fileCalls.fchmod(made.Get(), 0600) != 0 ||
                g_fileCalls.fstat(made.Get(), &info) != 0) {
                *refusal = Failure(where + "cannot make it");
                return {};
            }
            *identity = IdentityOf(info);
            return made;
        }
        *refusal = FileIsWrong(seen, "a lock file");
        if (!refusal->empty()) {
            *refusal = where + *refusal;
            return {};  // refused without opening
        }
        Descriptor fd(g_fileCalls.openat(
            folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
        struct stat info {};
        if (fd && g_fileCalls.fstat(fd.Get(), &info) == 0 && SameFile(info, seen) &&
            FileIsWrong(info, "a lock file").empty()) {
            *identity = IdentityOf(info);
            return fd;
        }
    }
    *refusal = where + "it keeps changing while it is opened";
    return {};
}

// The slots' lock files while the backplane is opened: opened once, kept through the tries.
struct OpenLocks {
    SlotLocks fds = BackplaneFile::MissingSlotLocks();
    SlotLockFiles files{};
};

// The file at the path, open, with every slot locked, and what it held when the locks were
// taken.
struct Candidate {
    explicit Candidate(const SlotLocks& slotLocks) : locks(slotLocks) {}
    ~Candidate() {
        if (locked) {
            UnlockSlots(locks, kEverySlot);
        }
    }
    const SlotLocks& locks;
    bool locked = false;
    Descriptor fd;
    struct stat info {};
    SharedState header{};
    ssize_t got = 0;  // bytes of the header read
};

// Opens what the path names, if it is a file the backplane may be, with the slots' lock files
// opened (made when missing) if they are not yet, and reads its header; with `lockEverySlot`,
// under every slot's lock.
Step OpenAndCheck(const Place& place, bool make, const ModuleLayout& layout,
                  const FileIdentity* spoiled, bool lockEverySlot, OpenLocks* locks,
                  Candidate* candidate, BackplaneFile* file) {
    const int folder = place.folder;
    const std::string& name = place.name;
    struct stat seen {};
    if (g_fileCalls.fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            file->refusal = std::strerror(errno);
            return Step::kDone;
        }
        if (!make) {
            file->absence = "no backplane yet";
            return Step::kDone;
        }
        const FreshFile fresh = WriteFresh(folder, name, layout);
        if (fresh.name.empty()) {
            file->refusal = Failure("cannot make it");
            return Step::kDone;
        }
        if (g_fileCalls.renameat2(folder, fresh.name.c_str(), folder, name.c_str(),
                                  RENAME_NOREPLACE) != 0) {
            const int error = errno;
            RemoveIfSame(folder, fresh.name, fresh.identity);
            if (error != EEXIST) {  // EEXIST: another process was quicker
                errno = error;
                file->refusal = Failure("cannot make it");
                return Step::kDone;
            }
        }
        return Step::kAgain;  // now open what is there
    }
    file->refusal = FileIsWrong(seen);
    if (!file->refusal.empty()) {
        return Step::kDone;  // refused without opening: a device or FIFO is never opened
    }
    Descriptor fd(g_fileCalls.openat(folder, name.c_str(),
                                     O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (!fd) {
        if (errno == ENOENT) {
            return Step::kAgain;
        }
        file->refusal = std::strerror(errno);
        return Step::kDone;
    }
    // From here on only the descriptor is trusted.
    struct stat info {};
    if (g_fileCalls.fstat(fd.Get(), &info) != 0 || !SameFile(info, seen)) {
        return Step::kAgain;
    }
    file->refusal = FileIsWrong(info);
    if (!file->refusal.empty()) {
        return Step::kDone;
    }
    // A file of the user's own that is no backplane is refused before anything is made beside
    // it; the one this process had mapped is replaced whatever it holds.
    std::uint32_t magic = 0;
    if ((spoiled == nullptr || !SameFile(info, *spoiled)) &&
        (g_fileCalls.pread(fd.Get(), &magic, sizeof magic, 0) != sizeof magic || magic != kMagic)) {
        file->refusal = kNoMagic;
        return Step::kDone;
    }
    if (locks->fds[0] < 0) {
        for (int slot = 0; slot < kSlots; ++slot) {
            locks->fds[slot] = OpenSlotLock(folder, place.folderPath, SlotLockName(name, slot),
                                            &locks->files[slot], &file->refusal)
                                   .Release();
            if (locks->fds[slot] < 0) {
                CloseSlotLocks(locks->fds);
                *locks = OpenLocks();
                return Step::kDone;
            }
        }
    }
    int busy = -1;
    if (lockEverySlot && !LockSlots(candidate->locks, kEverySlot, &busy)) {
        file->busy = errno == EWOULDBLOCK;
        file->refusal = file->busy ? "locked by " + LockHolder(busy) + " for over " +
                                         std::to_string(kLockPatience.count()) + " ms"
                                   : Failure("cannot lock it");
        return Step::kDone;
    }
    candidate->locked = lockEverySlot;
    candidate->fd = std::move(fd);
    // What it is now that no other process of ours works on it: it may have been replaced or
    // cut while we waited.
    if (g_fileCalls.fstat(candidate->fd.Get(), &candidate->info) != 0) {
        file->refusal = Failure("cannot look at it");
        return Step::kDone;
    }
    if (candidate->info.st_nlink == 0) {
        return Step::kAgain;
    }
    candidate->got =
        g_fileCalls.pread(candidate->fd.Get(), &candidate->header, sizeof candidate->header, 0);
    return Step::kDone;
}

// What the locked file is: the backplane to use, one to replace (why), or no backplane at all.
struct Verdict {
    enum Kind { kSound, kStale, kForeign } kind;
    std::string why;
};

Verdict Classify(const Candidate& candidate, const FileIdentity* spoiled) {
    const bool ours = spoiled != nullptr && SameFile(candidate.info, *spoiled);
    const bool magic = candidate.got >= static_cast<ssize_t>(sizeof candidate.header.magic) &&
                       candidate.header.magic == kMagic;
    const bool whole = candidate.got == static_cast<ssize_t>(sizeof candidate.header);
    if (!magic || !whole) {
        if (ours) {
            return {Verdict::kStale, "cut short or rewritten by another program"};
        }
        if (!magic) {
            return {Verdict::kForeign, kNoMagic};
        }
    }
    const std::string stale = Staleness(candidate.header, candidate.info.st_size);
    return {stale.empty() ? Verdict::kSound : Verdict::kStale, stale};
}

// Puts a fresh backplane where the checked file is. The fresh one is exchanged with whatever
// the path names, and kept there only if what came out is the file that was checked; anything
// else is put back as it was. Again when replaced or when the path changed meanwhile.
Step Replace(int folder, const std::string& path, const std::string& name,
             const ModuleLayout& layout, const Candidate& checked, const std::string& why,
             BackplaneFile* file) {
    const FreshFile fresh = WriteFresh(folder, name, layout);
    if (fresh.name.empty()) {
        file->refusal = Failure("cannot replace it");
        return Step::kDone;
    }
    if (g_fileCalls.renameat2(folder, fresh.name.c_str(), folder, name.c_str(), RENAME_EXCHANGE) !=
        0) {
        file->refusal = Failure("cannot replace it");
        RemoveIfSame(folder, fresh.name, fresh.identity);
        return Step::kDone;
    }
    // The temporary name now holds what came out. Whatever is not ours goes back, until that
    // name holds the checked file (replaced) or the fresh one (the path changed meanwhile).
    for (int exchange = 0; exchange < kOpenAttempts; ++exchange) {
        struct stat out {};
        if (g_fileCalls.fstatat(folder, fresh.name.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0) {
            break;
        }
        if (SameFile(out, checked.info) || SameFile(out, fresh.identity)) {
            g_fileCalls.unlinkat(folder, fresh.name.c_str(), 0);
            if (SameFile(out, checked.info)) {
                Retire(checked.fd.Get());
                std::fprintf(stderr, "vlxsim: %s: %s; replaced by a fresh backplane\n",
                             Printable(path).c_str(), Printable(why).c_str());
            }
            return Step::kAgain;
        }
        if (g_fileCalls.renameat2(folder, fresh.name.c_str(), folder, name.c_str(),
                                  RENAME_EXCHANGE) != 0) {
            break;
        }
    }
    file->refusal = "another program keeps moving files to it while it is replaced";
    return Step::kDone;
}

// One try at opening the file at the path as it is now.
Step TryOpen(const Place& place, const std::string& path, const ModuleLayout& layout, bool make,
             const FileIdentity* spoiled, OpenLocks* locks, BackplaneFile* file) {
    // A sound backplane is mapped without waiting for any slot, so that a process stopped
    // while it holds one keeps no other from opening it: its header changes only by
    // replacement, and every call looks at the file again under its slot's lock. Only a
    // backplane to replace is looked at again under every slot's lock.
    std::optional<Candidate> candidate;
    Verdict verdict{Verdict::kStale, ""};
    for (const bool lockEverySlot : {false, true}) {
        if (lockEverySlot && (verdict.kind != Verdict::kStale || !make)) {
            break;
        }
        candidate.emplace(locks->fds);
        if (OpenAndCheck(place, make, layout, spoiled, lockEverySlot, locks, &*candidate, file) ==
            Step::kAgain) {
            return Step::kAgain;
        }
        if (!candidate->fd || !file->refusal.empty() || !file->absence.empty()) {
            return Step::kDone;
        }
        verdict = Classify(*candidate, spoiled);
        if (verdict.kind == Verdict::kForeign) {
            file->refusal = verdict.why;
            return Step::kDone;
        }
    }
    if (verdict.kind == Verdict::kStale) {
        if (!make) {
            file->absence = verdict.why;
            return Step::kDone;
        }
        return Replace(place.folder, path, place.name, layout, *candidate, verdict.why, file);
    }
    void* mapping = g_fileCalls.mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE,
                                     MAP_SHARED, candidate->fd.Get(), 0);
    if (mapping == MAP_FAILED) {
        file->refusal = Failure("cannot map it");
        return Step::kDone;
    }
    file->identity = IdentityOf(candidate->info);
    file->fd = candidate->fd.Release();
    file->state = static_cast<SharedState*>(mapping);
    // From its first touch: the file may be cut at any moment by a program that ignores the locks.
    file->guard = mappings::Guard(mapping, sizeof(SharedState));
    // Before any call of ours: a process still on lock files that are no longer at the paths
    // sees it at its next call, and opens these.
    RecordSlotLockFiles(*file->state, locks->files);
    return Step::kDone;
}

bool HeaderIsSound(SharedState& state) {
    const auto word = [](std::uint32_t& field) {
        return std::atomic_ref(field).load(std::memory_order_relaxed);
    };
    return word(state.magic) == kMagic && word(state.version) == kLayoutVersion &&
           word(state.size) == sizeof(SharedState);
}

}  // namespace

std::int64_t MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

const std::string& BootId() {
    // Never freed: a thread may still open the backplane while the process exits.
    static const std::string* const id = [] {
        std::ifstream file("/proc/sys/kernel/random/boot_id");
        auto* line = new std::string;
        std::getline(file, *line);
        return line;
    }();
    return *id;
}

std::string DefaultBackplanePath(bool make) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    const bool haveRuntime =
        runtime != nullptr && *runtime == '/' && stat(runtime, &info) == 0 && S_ISDIR(info.st_mode);
    const std::string folder =
        haveRuntime ? std::string(runtime) + "/vlxsim" : "/tmp/vlxsim-" + std::to_string(geteuid());
    if (make) {
        mkdir(folder.c_str(), 0700);  // whatever is there is checked when the file is opened
    }
    return folder + "/backplane";
}

std::string SharedBackplanePath(bool make) {
    const char* named = std::getenv("VLXSIM_BACKPLANE");
    return named != nullptr && *named != 0 ? named : DefaultBackplanePath(make);
}

BackplaneFile OpenBackplaneFile(const std::string& path, const ModuleLayout& freshLayout, bool make,
                                const FileIdentity* spoiled) {
    BackplaneFile file;
    const std::size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
        struct stat info {};
        file.refusal = lstat(path.c_str(), &info) == 0 ? KindOf(info.st_mode) + ", not a file"
                                                       : "not a file name";
        return file;
    }
    const Descriptor folderFd = OpenFolder(folder, &file.refusal);
    if (!folderFd) {
        if (!make && errno == ENOENT) {
            file.refusal.clear();
            file.absence = "no backplane yet";
        }
        return file;
    }
    // Made and opened only once a file at the path looks like a backplane.
    OpenLocks locks;
    const Place place{folderFd.Get(), folder, name};
    Step step = Step::kAgain;
    for (int attempt = 0; attempt < kOpenAttempts && step == Step::kAgain; ++attempt) {
        file.refusal.clear();
        step = TryOpen(place, path, freshLayout, make, spoiled, &locks, &file);
    }
    if (step == Step::kAgain) {
        file.refusal = "it keeps changing while it is opened";
    }
    if (file.state != nullptr) {
        file.slotLocks = locks.fds;
        file.slotLockFiles = locks.files;
    } else {
        CloseSlotLocks(locks.fds);
    }
    return file;
}

MappedFile CheckMappedFileAfterLook(const struct stat& info, SharedState& state,
                                    const std::string& path,
                                    std::atomic<std::int64_t>* unsoundSinceNs) {
    if (info.st_nlink == 0) {
        return MappedFile::kReplaced;  // renamed over or removed
    }
    if (info.st_size != static_cast<off_t>(sizeof(SharedState))) {
        return MappedFile::kSpoiled;  // the mapping would fault past the file's end
    }
    const bool sound = HeaderIsSound(state);
    if (sound && unsoundSinceNs->load(std::memory_order_relaxed) != 0) {
        unsoundSinceNs->store(0, std::memory_order_relaxed);
    }
    if (sound && std::atomic_ref(state.retired).load(std::memory_order_acquire) == 0) {
        return MappedFile::kSound;
    }
    // Only the path tells whether it was replaced: a word in the file is just a hint.
    struct stat named {};
    if (g_fileCalls.fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(named, info)) {
        return MappedFile::kReplaced;
    }
    if (sound) {
        return MappedFile::kSound;
    }
    const std::int64_t now = MonotonicNs();
    std::int64_t since = 0;
    if (unsoundSinceNs->compare_exchange_strong(since, now)) {
        since = now;  // the first call to find it wrong
    }
    const bool patient =
        now - since < std::chrono::duration_cast<std::chrono::nanoseconds>(kHeaderPatience).count();
    return patient ? MappedFile::kUnknown : MappedFile::kSpoiled;
}

namespace {

// The kernel's wait has no bound, so the lock is tried without waiting, again and again, at
// first often (holds are short) and then every two milliseconds, until the deadline, which is
// set from the clock only once a first try has failed (*deadlineNs 0 until then).
bool LockBy(int fd, std::int64_t patienceNs, std::int64_t* deadlineNs) {
    long pauseNs = 10'000;
    for (;;) {
        if (g_fileCalls.flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        const std::int64_t now = MonotonicNs();
        if (*deadlineNs == 0) {
            *deadlineNs = now + patienceNs;
        }
        if (now >= *deadlineNs) {
            errno = EWOULDBLOCK;
            return false;
        }
        const timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
        pauseNs = std::min(pauseNs * 2, 2'000'000L);
    }
}

int FirstSlot(int slot) {
    return slot == kEverySlot ? 0 : slot;
}

int EndSlot(int slot) {
    return slot == kEverySlot ? kSlots : slot + 1;
}

}  // namespace

bool LockSlotsInTurn(const SlotLocks& locks, int slot, int* busy,
                     std::chrono::milliseconds patience) {
    const std::int64_t patienceNs = patience.count() * 1'000'000;
    std::int64_t deadline = 0;  // one for every slot's lock, from the first that is held
    for (int s = FirstSlot(slot); s < EndSlot(slot); ++s) {
        if (!LockBy(locks[s], patienceNs, &deadline)) {
            const int error = errno;
            *busy = locks[s];
            for (int taken = FirstSlot(slot); taken < s; ++taken) {
                g_fileCalls.flock(locks[taken], LOCK_UN);
            }
            errno = error;
            return false;
        }
    }
    return true;
}

void UnlockEverySlot(const SlotLocks& locks) {
    for (int s = kSlots - 1; s >= 0; --s) {
        g_fileCalls.flock(locks[s], LOCK_UN);
    }
}

bool SlotLockFilesRecorded(SharedState& state, const SlotLockFiles& files, int slot) {
    for (int s = FirstSlot(slot); s < EndSlot(slot); ++s) {
        LockFileRecord& record = state.slotLockFiles[s];
        if (Word(record.inode).load(std::memory_order_relaxed) != files[s].inode ||
            Word(record.device).load(std::memory_order_relaxed) != files[s].device) {
            return false;
        }
    }
    return true;
}

void CloseSlotLocks(const SlotLocks& locks) {
    for (const int fd : locks) {
        if (fd >= 0) {
            g_fileCalls.close(fd);
        }
    }
}

std::string SlotLockName(const std::string& backplaneName, int slot) {
    return backplaneName + ".slot" + std::to_string(slot);
}

std::string LockHolder(int fd) {
    struct stat info {};
    if (g_fileCalls.fstat(fd, &info) == 0) {
        char file[64];
        std::snprintf(file, sizeof file, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                      static_cast<unsigned long long>(info.st_ino));
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has "->".
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            std::istringstream words(line);
            std::string number, kind, advisory, mode, pid, where;
            if (words >> number >> kind >> advisory >> mode >> pid >> where && kind != "->" &&
                where == file) {
                return "process " + pid;
            }
        }
    }
    return "another process";
}

}  // namespace vlxsim
