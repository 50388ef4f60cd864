#pragma once
// Where the files the commands write may go, and how they are written: `vlxsim export`,
// `vlxsim record`, and `vlxsim run`'s JUnit file and recordings share one policy.
//
// - The backplane's own files (the backplane file and its lock files, by device and inode,
//   through any link or name, or by their path where none is there yet) are never written.
// - An existing file that is not a regular file (a FIFO, a device, a folder) is refused as it
//   is: nothing is opened, cut or replaced.
// - A symbolic link is written through, as cp and sort -o do: the link is kept and the file it
//   names is replaced.
// - An existing file keeps its permissions; a new one gets those the umask leaves of 0666.
// - The file is written whole or not at all: under a temporary name in the same folder, put in
//   place by a rename once written (OutputFile). Only a recording that is followed as it grows
//   is written in place (OpenInPlace).

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace vlxsim::cli {

// Which of the backplane's own files `file` is, or "" for none: "the backplane file PATH" or
// "the backplane's lock file PATH".
std::string BackplaneFileIn(const struct stat& file, const std::string& backplane);

// The shared backplane's path, as the library finds it (VLXSIM_BACKPLANE, or the user's
// runtime folder), whether or not a file is there and whichever backplane this process uses: a
// scenario on a private backplane still may not write over the one other processes use.
std::string SharedBackplanePath();

class OutputFile {
  public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();  // a temporary file never put in place is removed

    // Makes the temporary file for PATH. `notThis`, when given, is a file PATH may not be (the
    // input). False with `why` (the reason alone, without the path) when refused or failed.
    bool Open(const std::string& path, const std::string& backplane, std::string* why,
              const struct stat* notThis = nullptr);
    // The temporary file, open to write.
    std::FILE* Stream() const { return m_stream; }
    const std::string& TemporaryPath() const { return m_temporary; }
    // Writes out what is buffered and puts the file in place of PATH's target; false with `why`
    // when the writing failed (the temporary file is then removed, PATH left as it was).
    bool Commit(std::string* why);
    // Removes the temporary file now.
    void Abandon();

  private:
    std::string m_target;     // PATH with its links followed
    std::string m_temporary;  // "" once put in place or removed
    std::FILE* m_stream = nullptr;
    std::string m_backplane;
};

// Removes every temporary file of this process not yet put in place, for a process about to end
// without unwinding (after a stop it could not wait for).
void RemoveTemporaryFiles();
// Forgets them, for a forked child: they are its parent's to put in place or remove.
void ForgetTemporaryFiles();

// Opens PATH ("-": standard output) to be written in place as it grows, under the same policy:
// an old regular file is emptied only once it is open and known to be none of the backplane's
// files. Null when refused, with `why` saying why.
std::FILE* OpenInPlace(const std::string& path, const std::string& backplane, std::string* why);

}  // namespace vlxsim::cli
