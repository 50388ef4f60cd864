/*
 * Gives commands their refusal message on standard error and their check of the backplane.
 */
#include "vlxsim/cli/Outcome.h"

#include <cstdio>

#include "vlxsim/Printable.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {

Outcome Error(int exitStatus, const std::string& what) {
    std::fprintf(stderr, "vlxsim: %s\n", Printable(what).c_str());  // one line, whatever it names
    // Passed through unchanged, so the caller picks 1 or 2.
    return {exitStatus};
}

bool BackplaneReady() {
    return vlxsim_BackplaneUsable() != 0;
}

}  // namespace vlxsim::cli
