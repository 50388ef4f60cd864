/*
 * Reads the command line before any window opens and decides whether the program should run at
 * all. AnswerInformationOptions walks the arguments from left to right, steps over those that
 * belong to Qt, and lets the first remaining one settle the outcome: help, version or an error.
 * The program's description and version number come from its version resource, and the output
 * allows for there being none.
 */
#include "framework/src/CommandLine.h"

#include <cstdio>
#include <cstring>

#include "framework/DialogTemplate.h"
#include "framework/src/WideText.h"
#include "vlxsim/Printable.h"

namespace {

constexpr UINT kVersionBlockId = 1;

// The window system's own options, which Qt takes out of the command line when it starts (with
// one dash or two): those after which the next argument is their value, and the rest.
const char* const kWindowSystemOptionsWithValue[] = {"platform",        "platformpluginpath",
                                                     "platformtheme",   "plugin",
                                                     "qwindowgeometry", "qwindowicon",
                                                     "qwindowtitle",    "display",
                                                     "geometry",        "name",
                                                     "title",           "style",
                                                     "stylesheet",      "session",
                                                     "qmljsdebugger"};
const char* const kWindowSystemFlags[] = {"reverse", "sync", "nograb", "dograb", "widgetcount"};

// 2 with the argument taken, 1 when it is a window-system flag, 0 when it is none of theirs.
int WindowSystemArguments(const char* argument) {
    if (argument[0] != '-') {
        return 0;
    }
    // One or two leading dashes are dropped, so "-style" and "--style" both compare as "style" and
    // yield 2. A lone "-" leaves an empty name, which matches nothing.
    const char* const name = argument + (argument[1] == '-' ? 2 : 1);
    for (const char* option : kWindowSystemOptionsWithValue) {
        if (std::strcmp(name, option) == 0) {
            return 2;
        }
    }
    for (const char* flag : kWindowSystemFlags) {
        if (std::strcmp(name, flag) == 0) {
            return 1;
        }
    }
    return 0;
}

std::string Narrow(LPCTSTR text) {
    // Yields UTF-8, which is what toStdString produces.
    return FromWide(text).toStdString();
}

void PrintHelp(const std::string& program, const AfxVersionResource* version) {
    std::printf("Usage: %s [--help] [--version]\n", program.c_str());
    // The description line is left out when the resource, its text pointer or the text itself is
    // missing.
    if (version != nullptr && version->fileDescription != nullptr && *version->fileDescription) {
        std::printf("%s.\n", Narrow(version->fileDescription).c_str());
    }
    std::printf(
        "\n"
        "The window opens on the display that DISPLAY (or WAYLAND_DISPLAY) names.\n"
        "\n"
        "Options:\n"
        "  -h, --help     print this help and exit\n"
        "      --version  print the version and exit\n");
}

}  // namespace

std::optional<int> AnswerInformationOptions(int argc, char** argv, const std::string& program) {
    const AfxVersionResource* version = AfxFindVersionResource(kVersionBlockId);
    // Starts at 1 to pass over the program's name. Since the first deciding argument returns,
    // "--help x" prints the help while "x --help" is an error.
    for (int i = 1; i < argc; ++i) {
        if (const int taken = WindowSystemArguments(argv[i])) {
            // The loop's own step covers the option, so only its value is added here: for "-style
            // fusion" at 1 and 2, i becomes 2 and the next pass looks at 3. If the value is
            // missing at the end, i passes argc and the loop just ends.
            i += taken - 1;
            continue;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp(program, version);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            const std::string number =
                version != nullptr ? Narrow(version->productVersion) : std::string("unknown");
            std::printf("%s %s\n", program.c_str(), number.c_str());
            return 0;
        }
        // Anything else is a mistake, said before any window opens.
        const char* const what = argv[i][0] == '-' ? "no option" : "takes no argument, not";
        // "-x" is reported as no option "-x", while a word such as "x" reads takes no argument,
        // not "x".
        std::fprintf(stderr, "%s: %s \"%s\" (%s --help lists the options).\n", program.c_str(),
                     what, vlxsim::Printable(argv[i]).c_str(), program.c_str());
        return 2;
    }
    // Reached when there were no arguments or only the window system's.
    return std::nullopt;
}
