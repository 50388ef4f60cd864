/*
 * Finds out whether there is a backplane to read and, while there is none, asks the library again
 * only when the lstat results for the path or its folder differ from the stored ones. The
 * constructor makes the first attempt and LookAgainIfChanged the later ones, both through Read,
 * which renews the path, the outcome and the stored results. Once a backplane is there, no further
 * look is taken.
 */
#include "vlxsim/cli/metrics/BackplaneReader.h"

#include <cerrno>
#include <cstdio>

#include "vlxsim/Printable.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

namespace {

// vlxsim_ReadBackplaneFile: refused (the library has said why), a backplane to read.
constexpr int kRefused = 0, kThere = 1;

// The status is zeroed first so that two failed looks compare equal in SameStatus. lstat does not
// follow links: a symbolic link at the path is judged as itself.
int LstatError(const std::string& path, struct stat* status) {
    *status = {};
    return lstat(path.c_str(), status) == 0 ? 0 : errno;
}

bool SameStatus(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode &&
           a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string Folder(const std::string& path) {
    // "/run/a" gives "/run", "/a" gives "/" and a bare "a" gives ".".
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

BackplaneReader::BackplaneReader() {
    Read(nullptr);
}

void BackplaneReader::LookAgainIfChanged() {
    if (m_there || m_path.empty()) {
        return;
    }
    if (Same(Look(m_path), m_seen)) {
        return;
    }
    Read(m_path.c_str());
}

void BackplaneReader::Read(const char* path) {
    // The argument may point into m_path, so it must be used before m_path is assigned below.
    const int found = vlxsim_ReadBackplaneFile(path);
    m_path = vlxsim_BackplanePath();
    m_seen = Look(m_path);
    // Refused only because a slot was held at the look (said by the library as a stall): the
    // backplane is there, and its slots are read one by one, the held one left out.
    m_there = found == kThere || (found == kRefused && vlxsim_BackplaneUsable() != 0);
    // A refusal has been explained by the library already; clearing m_said lets a later reason be
    // printed even if it was printed before.
    if (m_there || found == kRefused) {
        m_said.clear();
        return;
    }
    // The folder comes first because without it the lstat of the file fails too.
    const std::string why = m_seen.folderError != 0
                                ? "its folder " + Folder(m_path) + " is not there"
                            : m_seen.fileError != 0         ? "no backplane there yet"
                            : !S_ISREG(m_seen.file.st_mode) ? "not a regular file"
                                                            : "not a backplane this library reads";
    if (why != m_said) {
        std::fprintf(stderr,
                     "vlxsim metrics: %s: %s; serving vlxsim_backplane_usable 0 until there is "
                     "one\n",
                     Printable(m_path).c_str(), why.c_str());
        m_said = why;
    }
}

BackplaneReader::Seen BackplaneReader::Look(const std::string& path) {
    Seen seen{};
    seen.fileError = LstatError(path, &seen.file);
    seen.folderError = LstatError(Folder(path), &seen.folder);
    return seen;
}

bool BackplaneReader::Same(const Seen& a, const Seen& b) {
    return a.fileError == b.fileError && a.folderError == b.folderError &&
           SameStatus(a.file, b.file) && SameStatus(a.folder, b.folder);
}

}  // namespace vlxsim::cli
