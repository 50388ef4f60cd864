#pragma once
// The file `vlxsim record` writes: opened so that nothing is cut before it is known to be a file
// the recording may take the place of.

#include <cstdio>
#include <string>

namespace vlxsim::cli {

// Opens PATH ("-": standard output) for a recording of the backplane in `backplane`. An old
// regular file is emptied only once it is open and known to be neither the backplane file nor
// one of its lock files; anything else that is not a regular file (a FIFO, a device, a folder)
// is refused as it is. Null when refused, with `refusal` saying why.
std::FILE* OpenRecordOutput(const std::string& path, const std::string& backplane,
                            std::string* refusal);

}  // namespace vlxsim::cli
