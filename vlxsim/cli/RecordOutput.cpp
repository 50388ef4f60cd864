#include "vlxsim/cli/RecordOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

bool SameFile(const struct stat& file, const std::string& path) {
    struct stat named {};
    return stat(path.c_str(), &named) == 0 && named.st_dev == file.st_dev &&
           named.st_ino == file.st_ino;
}

// Which of the backplane's own files `file` is (through any link or name), or "".
std::string BackplaneFileIn(const struct stat& file, const std::string& backplane) {
    if (backplane.empty()) {
        return "";
    }
    if (SameFile(file, backplane)) {
        return "the backplane file " + backplane;
    }
    for (int slot = 0; slot < VLXSIM_SLOTS; ++slot) {
        const std::string lockFile = backplane + ".slot" + std::to_string(slot);
        if (SameFile(file, lockFile)) {
            return "the backplane's lock file " + lockFile;
        }
    }
    return "";
}

std::string Refused(const std::string& why) {
    return why + "; nothing was written to it";
}

}  // namespace

std::FILE* OpenRecordOutput(const std::string& path, const std::string& backplane,
                            std::string* refusal) {
    struct stat opened {};
    if (path == "-") {
        // The shell has opened it, and cut it with `>`; with `>>` it would still be written to.
        if (fstat(STDOUT_FILENO, &opened) == 0 && S_ISREG(opened.st_mode)) {
            if (const std::string own = BackplaneFileIn(opened, backplane); !own.empty()) {
                *refusal = "standard output is " + own;
                return nullptr;
            }
        }
        return stdout;
    }
    // Looked at before it is opened, as opening a device or a FIFO may itself do something.
    struct stat named {};
    if (stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
        *refusal = Refused(std::string(KindOf(named.st_mode)) + ", not a regular file");
        return nullptr;
    }
    // Neither cut nor blocked at the open: what it is is known only once it is open.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *refusal = std::strerror(errno);
        return nullptr;
    }
    std::string why;
    if (fstat(fd, &opened) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(opened.st_mode)) {
        why = Refused(std::string(KindOf(opened.st_mode)) + ", not a regular file");
    } else if (const std::string own = BackplaneFileIn(opened, backplane); !own.empty()) {
        why = Refused("it is " + own);
    } else if (fcntl(fd, F_SETFL, 0) != 0 || ftruncate(fd, 0) != 0) {
        why = std::strerror(errno);
    }
    std::FILE* file = why.empty() ? fdopen(fd, "w") : nullptr;
    if (file == nullptr) {
        *refusal = why.empty() ? std::strerror(errno) : why;
        close(fd);
    }
    return file;
}

}  // namespace vlxsim::cli
