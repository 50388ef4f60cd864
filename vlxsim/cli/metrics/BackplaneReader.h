#pragma once
// The backplane as `vlxsim metrics` reads it: without making anything (no file, lock file or
// folder), as `vlxsim status` makes none. While there is none to read (a missing folder, a FIFO
// at the path, no file yet) or the library refuses it, the server keeps serving, with
// vlxsim_backplane_usable 0 and no module's series, rather than exit and be restarted again and
// again; it says why once, and looks again before a scrape once something at the path or in its
// folder has changed.

#include <sys/stat.h>

#include <string>

namespace vlxsim::cli {

class BackplaneReader {
  public:
    BackplaneReader();  // reads it now
    // Not thread-safe: one thread at a time (the metrics server's, once it has started).
    void LookAgainIfChanged();
    bool There() const { return m_there; }
    std::string Path() const { return m_path; }

  private:
    struct Seen {
        int fileError, folderError;
        struct stat file, folder;
    };
    static Seen Look(const std::string& path);
    static bool Same(const Seen& a, const Seen& b);
    void Read(const char* path);

    std::string m_path;
    bool m_there = false;
    Seen m_seen{};
    std::string m_said;  // why there was none, as last said
};

}  // namespace vlxsim::cli
