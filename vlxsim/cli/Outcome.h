#pragma once
// What every command of the vlxsim program takes and gives, and how it says no.

#include <string>
#include <vector>

namespace vlxsim::cli {

struct Outcome {
    int exitStatus;  // 0 done, 1 refused by the backplane, 2 bad arguments
};

using Arguments = std::vector<std::string>;

// Prints "vlxsim: WHAT" on standard error and gives the status.
Outcome Error(int exitStatus, const std::string& what);

// Whether the backplane can be used, made if there is none yet; when not, the library has said
// why in one line. A command asks once its arguments are known good, so that a mistyped one
// leaves nothing behind.
bool BackplaneReady();

}  // namespace vlxsim::cli
