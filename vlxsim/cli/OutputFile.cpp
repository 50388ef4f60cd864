#include "vlxsim/cli/OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

std::string Refused(const std::string& why) {
    return why + "; nothing was written to it";
}

std::string NotRegular(mode_t mode) {
    return Refused(std::string(KindOf(mode)) + ", not a regular file");
}

bool SameFile(const struct stat& file, const std::string& path) {
    struct stat named {};
    return stat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev &&
           named.st_ino == file.st_ino;
}

std::string LockFileOf(const std::string& backplane, int slot) {
    return backplane + ".slot" + std::to_string(slot);
}

// The path with its folders' links followed, for telling two names of a file not made yet
// apart.
std::filesystem::path Canonical(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error ? std::filesystem::absolute(path, error).lexically_normal() : canonical;
}

// Which of the backplane's files `path` would be were it made now, or "".
std::string BackplaneNamed(const std::string& path, const std::string& backplane) {
    if (backplane.empty()) {
        return "";
    }
    const std::filesystem::path named = Canonical(path);
    if (named == Canonical(backplane)) {
        return "the backplane file " + backplane;
    }
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        if (named == Canonical(LockFileOf(backplane, slot))) {
            return "the backplane's lock file " + LockFileOf(backplane, slot);
        }
    }
    return "";
}

// The file a path names once its symbolic links are followed, as the kernel follows them.
bool FollowLinks(const std::string& path, std::string* file, std::string* why) {
    constexpr int kMostLinks = 40;
    std::filesystem::path current = path;
    for (int links = 0; links <= kMostLinks; ++links) {
        std::error_code error;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, error))) {
            *file = current.string();
            return true;
        }
        const std::filesystem::path target = std::filesystem::read_symlink(current, error);
        if (error) {
            *why = error.message();
            return false;
        }
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    *why = std::strerror(ELOOP);
    return false;
}

// Why the file at `target` (links followed) may not be written, or "".
std::string RefusalOf(const std::string& target, const std::string& backplane,
                      const struct stat* notThis, struct stat* existing, bool* exists) {
    *exists = stat(target.c_str(), existing) == 0;
    if (!*exists) {
        const std::string own = BackplaneNamed(target, backplane);
        return own.empty() ? "" : Refused("it is " + own);
    }
    if (notThis != nullptr && existing->st_dev == notThis->st_dev &&
        existing->st_ino == notThis->st_ino) {
        return "is the recording itself";
    }
    if (!S_ISREG(existing->st_mode)) {
        return NotRegular(existing->st_mode);
    }
    const std::string own = BackplaneFileIn(*existing, backplane);
    return own.empty() ? "" : Refused("it is " + own);
}

mode_t NewFileMode() {
    const mode_t mask = umask(022);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::string BackplaneFileIn(const struct stat& file, const std::string& backplane) {
    if (backplane.empty()) {
        return "";
    }
    if (SameFile(file, backplane)) {
        return "the backplane file " + backplane;
    }
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        if (SameFile(file, LockFileOf(backplane, slot))) {
            return "the backplane's lock file " + LockFileOf(backplane, slot);
        }
    }
    return "";
}

std::string SharedBackplanePath() {
    return vlxsim_SharedBackplanePath();
}

namespace {
// The temporary files not yet put in place, for a process that must end at once to remove.
std::mutex g_temporariesMutex;
std::set<std::string> g_temporaries;

void Track(const std::string& temporary) {
    const std::lock_guard lock(g_temporariesMutex);
    g_temporaries.insert(temporary);
}

void Untrack(const std::string& temporary) {
    const std::lock_guard lock(g_temporariesMutex);
    g_temporaries.erase(temporary);
}
}  // namespace

void RemoveTemporaryFiles() {
    const std::lock_guard lock(g_temporariesMutex);
    for (const std::string& temporary : g_temporaries) {
        unlink(temporary.c_str());
    }
    g_temporaries.clear();
}

void ForgetTemporaryFiles() {
    const std::lock_guard lock(g_temporariesMutex);
    g_temporaries.clear();
}

OutputFile::~OutputFile() {
    Abandon();
}

void OutputFile::Abandon() {
    if (m_stream != nullptr) {
        std::fclose(m_stream);
        m_stream = nullptr;
    }
    if (!m_temporary.empty()) {
        unlink(m_temporary.c_str());
        Untrack(m_temporary);
        m_temporary.clear();
    }
}

bool OutputFile::Open(const std::string& path, const std::string& backplane, std::string* why,
                      const struct stat* notThis) {
    Abandon();
    m_backplane = backplane;
    if (!FollowLinks(path, &m_target, why)) {
        return false;
    }
    struct stat existing {};
    bool exists = false;
    if (*why = RefusalOf(m_target, backplane, notThis, &existing, &exists); !why->empty()) {
        return false;
    }
    std::string name = m_target + ".XXXXXX.part";
    const int fd = mkostemps(name.data(), 5, O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    m_temporary = name;
    Track(m_temporary);
    // A file that was there keeps its permissions, as a file edited in place would.
    const mode_t mode = exists ? existing.st_mode & 07777 : NewFileMode();
    if (fchmod(fd, mode) != 0 || (m_stream = fdopen(fd, "w")) == nullptr) {
        *why = std::strerror(errno);
        close(fd);
        Abandon();
        return false;
    }
    return true;
}

bool OutputFile::Commit(std::string* why) {
    if (m_temporary.empty()) {
        *why = "nothing was made";
        return false;
    }
    errno = 0;
    const bool written = std::fflush(m_stream) == 0 && std::ferror(m_stream) == 0;
    const int writeError = errno;
    const bool closed = std::fclose(m_stream) == 0;
    m_stream = nullptr;
    if (!written || !closed) {
        *why = writeError != 0 ? std::strerror(writeError)
               : errno != 0    ? std::strerror(errno)
                               : "a write failed";
        Abandon();
        return false;
    }
    // Looked at again as it is put in place: a link or another file may have been put there
    // meanwhile.
    struct stat existing {};
    bool exists = false;
    struct stat named {};
    if (lstat(m_target.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
        *why = Refused("it became a symbolic link while it was written");
        Abandon();
        return false;
    }
    if (*why = RefusalOf(m_target, m_backplane, nullptr, &existing, &exists); !why->empty()) {
        Abandon();
        return false;
    }
    if (rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        *why = std::strerror(errno);
        Abandon();
        return false;
    }
    Untrack(m_temporary);
    m_temporary.clear();
    return true;
}

std::FILE* OpenInPlace(const std::string& path, const std::string& backplane, std::string* why) {
    struct stat opened {};
    if (path == "-") {
        // The shell has opened it, and cut it with `>`; with `>>` it would still be written to.
        if (fstat(STDOUT_FILENO, &opened) == 0 && S_ISREG(opened.st_mode)) {
            if (const std::string own = BackplaneFileIn(opened, backplane); !own.empty()) {
                *why = "standard output is " + own;
                return nullptr;
            }
        }
        return stdout;
    }
    // Looked at before it is opened, as opening a device or a FIFO may itself do something.
    struct stat named {};
    if (stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        *why = NotRegular(named.st_mode);
        return nullptr;
    }
    if (stat(path.c_str(), &named) != 0) {
        // Not there yet: it must not be made where the backplane's files belong.
        std::string target;
        if (FollowLinks(path, &target, why)) {
            if (const std::string own = BackplaneNamed(target, backplane); !own.empty()) {
                *why = Refused("it is " + own);
                return nullptr;
            }
        }
    }
    // Neither cut nor blocked at the open: what it is is known only once it is open.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    std::string refusal;
    if (fstat(fd, &opened) != 0) {
        refusal = std::strerror(errno);
    } else if (!S_ISREG(opened.st_mode)) {
        refusal = NotRegular(opened.st_mode);
    } else if (const std::string own = BackplaneFileIn(opened, backplane); !own.empty()) {
        refusal = Refused("it is " + own);
    } else if (fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, 0) != 0) {
        refusal = std::strerror(errno);
    }
    std::FILE* file = refusal.empty() ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        *why = refusal.empty() ? std::strerror(errno) : refusal;
        close(fd);
    }
    return file;
}

}  // namespace vlxsim::cli
