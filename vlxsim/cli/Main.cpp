// vlxsim: watches and steers the simulated backplane that the I/O library shares.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "vlxsim/Printable.h"
#include "vlxsim/cli/Verbs.h"
#include "vlxsim/vlxsim.h"

namespace vlxsim::cli {
namespace {

// What was printed must have reached standard output: a full disk or a reader gone is told in
// one line and status 1, as the shell's tools do, not lost in silence.
int Finish(int exitStatus, int writeErrorStatus = 1) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        const int error = errno != 0 ? errno : EIO;
        std::fprintf(stderr, "vlxsim: write error on standard output: %s\n", std::strerror(error));
        return writeErrorStatus;
    }
    return exitStatus;
}

int PrintVersion() {
    std::printf("vlxsim %s\n", VLXSIM_VERSION);
    return Finish(0);
}

// A command's --help or --version, wherever among its words, before anything else.
bool HelpAsked(const Verb& verb, const Arguments& args, int* exitStatus) {
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::fputs(verb.help, stdout);
            if (verb.moreHelp != nullptr) {
                std::fputs(verb.moreHelp().c_str(), stdout);
            }
            *exitStatus = Finish(0);
            return true;
        }
        if (arg == "--version") {
            *exitStatus = PrintVersion();
            return true;
        }
    }
    return false;
}

int Main(const std::string& name, const Arguments& args) {
    if (name == "--help" || name == "-h" || name == "help") {
        std::fputs(Usage().c_str(), stdout);
        return Finish(0);
    }
    if (name == "--version") {
        return PrintVersion();
    }
    if (name == "--complete") {  // for the shell's completion, which asks with the words typed
        std::fputs(Completion(args).c_str(), stdout);
        return Finish(0);
    }
    const Verb* verb = FindVerb(name);
    if (verb == nullptr) {
        std::fprintf(stderr, "vlxsim: no command \"%s\" (vlxsim --help lists them)\n",
                     Printable(name).c_str());
        return 2;
    }
    int exitStatus = 0;
    if (HelpAsked(*verb, args, &exitStatus)) {
        return exitStatus;
    }
    // Each command makes the backplane, where it needs one, once its arguments are good.
    return Finish(Dispatch(*verb, args).exitStatus, verb->writeErrorStatus);
}

}  // namespace
}  // namespace vlxsim::cli

int main(int argc, char** argv) {
    // The command works on this machine's backplane whatever VLXSDK_TARGET says (`vlxsim serve`
    // would otherwise send its clients' requests on to the device named there).
    vlxsim_UseTarget("local");
    // A reader that went away shows as a write error (EPIPE) to report, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fputs(vlxsim::cli::Usage().c_str(), stderr);
        return 2;
    }
    return vlxsim::cli::Main(argv[1], vlxsim::cli::Arguments(argv + 2, argv + argc));
}
