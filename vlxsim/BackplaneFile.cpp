#include "vlxsim/BackplaneFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "vlxsim/Futex.h"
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

// Why a file may not be used as the backplane, or "".
std::string FileIsWrong(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) {
        return KindOf(info.st_mode) + ", not a backplane file";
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

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder, opened without following a link, if it is one the backplane may live in.
int OpenFolder(const std::string& folder, std::string* refusal) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    if (fd < 0) {
        *refusal = lstat(folder.c_str(), &info) == 0
                       ? FolderIsWrong(folder, info)
                       : "its folder " + folder + ": " + std::strerror(errno);
        if (refusal->empty()) {
            *refusal = "its folder " + folder + ": " + std::strerror(errno);
        }
        return -1;
    }
    fstat(fd, &info);
    *refusal = FolderIsWrong(folder, info);
    if (!refusal->empty()) {
        close(fd);
        return -1;
    }
    return fd;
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

// Writes a fresh backplane under a temporary name in the folder, then renames it to `name`:
// over what is there when `replace`, and only where nothing is otherwise (false with EEXIST
// when another process was quicker).
bool WriteFresh(int folder, const std::string& name, const ModuleLayout& layout, bool replace) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = TemporaryName(name);
        fd = openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    }
    if (fd < 0) {
        return false;
    }
    const SharedState state = FreshState(layout);
    const bool written = fchmod(fd, 0600) == 0 &&
                         write(fd, &state, sizeof state) == static_cast<ssize_t>(sizeof state);
    close(fd);
    int renamed = -1;
    if (written) {
        renamed = renameat2(folder, temporary.c_str(), folder, name.c_str(),
                            replace ? 0 : RENAME_NOREPLACE);
    }
    const int error = errno;
    if (renamed != 0) {
        unlinkat(folder, temporary.c_str(), 0);
    }
    errno = error;
    return renamed == 0;
}

// Marks a backplane of our layout as replaced and wakes whoever waits on it.
void Retire(int fd) {
    void* mapping = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        return;
    }
    SharedState& old = *static_cast<SharedState*>(mapping);
    std::atomic_ref(old.retired).store(1, std::memory_order_release);
    futex::Bump(old.changes);
    munmap(mapping, sizeof(SharedState));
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

enum class Step { Done, Again };

// One try at opening the file at the path as it is now.
Step TryOpen(int folder, const std::string& path, const std::string& name,
             const ModuleLayout& layout, bool make, BackplaneFile* file) {
    struct stat seen {};
    if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            file->refusal = std::strerror(errno);
            return Step::Done;
        }
        if (!make) {
            file->absence = "no backplane yet";
            return Step::Done;
        }
        if (!WriteFresh(folder, name, layout, false) && errno != EEXIST) {
            file->refusal = std::string("cannot make it: ") + std::strerror(errno);
            return Step::Done;
        }
        return Step::Again;  // now open what is there
    }
    file->refusal = FileIsWrong(seen);
    if (!file->refusal.empty()) {
        return Step::Done;  // refused without opening: a device or FIFO is never opened
    }
    const int fd =
        openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return Step::Again;
        }
        file->refusal = std::strerror(errno);
        return Step::Done;
    }
    // From here on only the descriptor is trusted.
    struct stat info {};
    if (fstat(fd, &info) != 0 || !SameFile(info, seen)) {
        close(fd);
        return Step::Again;
    }
    file->refusal = FileIsWrong(info);
    if (!file->refusal.empty() || !LockFile(fd)) {
        if (file->refusal.empty()) {
            file->refusal = std::string("cannot lock it: ") + std::strerror(errno);
        }
        close(fd);
        return Step::Done;
    }
    SharedState header{};
    const ssize_t got = pread(fd, &header, sizeof header, 0);
    const auto finish = [&](Step step) {
        UnlockFile(fd);
        close(fd);
        return step;
    };
    if (got < static_cast<ssize_t>(sizeof header.magic) || header.magic != kMagic) {
        file->refusal = "a file without the backplane's magic, not a backplane file";
        return finish(Step::Done);
    }
    if (std::atomic_ref(header.retired).load() != 0) {
        return finish(Step::Again);  // replaced between our look and our open
    }
    const std::string stale = Staleness(header, info.st_size);
    if (!stale.empty() && !make) {
        file->absence = stale;
        return finish(Step::Done);
    }
    if (!stale.empty()) {
        struct stat now {};
        if (fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, info)) {
            return finish(Step::Again);  // another process replaced it first
        }
        if (info.st_size == static_cast<off_t>(sizeof(SharedState))) {
            Retire(fd);  // processes of this layout may have it mapped
        }
        if (!WriteFresh(folder, name, layout, true)) {
            file->refusal = std::string("cannot replace it: ") + std::strerror(errno);
            return finish(Step::Done);
        }
        std::fprintf(stderr, "vlxsim: %s: %s; replaced by a fresh backplane\n", path.c_str(),
                     stale.c_str());
        return finish(Step::Again);
    }
    void* mapping = mmap(nullptr, sizeof(SharedState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapping == MAP_FAILED) {
        file->refusal = std::string("cannot map it: ") + std::strerror(errno);
        return finish(Step::Done);
    }
    UnlockFile(fd);
    file->fd = fd;
    file->state = static_cast<SharedState*>(mapping);
    return Step::Done;
}

}  // namespace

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

BackplaneFile OpenBackplaneFile(const std::string& path, const ModuleLayout& freshLayout,
                                bool make) {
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
    const int folderFd = OpenFolder(folder, &file.refusal);
    if (folderFd < 0) {
        if (!make && errno == ENOENT) {
            file.refusal.clear();
            file.absence = "no backplane yet";
        }
        return file;
    }
    Step step = Step::Again;
    for (int attempt = 0; attempt < kOpenAttempts && step == Step::Again; ++attempt) {
        file.refusal.clear();
        step = TryOpen(folderFd, path, name, freshLayout, make, &file);
    }
    if (step == Step::Again) {
        file.refusal = "it keeps changing while it is opened";
    }
    close(folderFd);
    return file;
}

bool LockFile(int fd) {
    int result = 0;
    do {
        result = flock(fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

void UnlockFile(int fd) {
    flock(fd, LOCK_UN);
}

}  // namespace vlxsim
