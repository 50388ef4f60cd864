#include "framework/src/CommandLine.h"

#include <cstdio>
#include <cstring>

#include "framework/DialogTemplate.h"
#include "framework/src/WideText.h"
#include "vlxsim/Printable.h"

namespace {

constexpr UINT kVersionBlockId = 1;

// The window system's own options that it takes, with one dash or two, only with their value as
// the next argument, whatever the platform. Those it takes as -NAME=VALUE too (-style, -stylesheet,
// -qmljsdebugger) are passed as written, as are all the others: the window system says which it
// takes by taking them.
const char* const kOptionsWithValueNext[] = {
    "platform",        "platformpluginpath", "platformtheme", "plugin",
    "qwindowgeometry", "qwindowtitle",       "qwindowicon",   "session"};

// The option's name without its dashes, or null when the argument is no option.
const char* OptionName(const char* argument) {
    if (argument[0] != '-' || argument[1] == '\0') {
        return nullptr;
    }
    return argument + (argument[1] == '-' ? 2 : 1);
}

bool TakesValueNext(const std::string& name) {
    for (const char* option : kOptionsWithValueNext) {
        if (name == option) {
            return true;
        }
    }
    return false;
}

std::string Narrow(LPCTSTR text) {
    // Yields UTF-8, which is what toStdString produces.
    return FromWide(text).toStdString();
}

void PrintHelp(const std::string& program, const AfxVersionResource* version) {
    std::printf("Usage: %s [--help] [--version] [Qt's options]\n", program.c_str());
    if (version != nullptr && version->fileDescription != nullptr && *version->fileDescription) {
        std::printf("%s.\n", Narrow(version->fileDescription).c_str());
    }
    std::printf(
        "\n"
        "The window opens on the display that DISPLAY (or WAYLAND_DISPLAY) names, or on the\n"
        "platform that -platform NAME or QT_QPA_PLATFORM names.\n"
        "\n"
        "Options:\n"
        "  -h, --help     print this help and exit, wherever it stands on the line\n"
        "      --version  print the version and exit\n"
        "\n"
        "Qt's own options, such as -platform offscreen or -style=fusion, are taken by Qt;\n"
        "anything Qt leaves is refused.\n");
}

}  // namespace

WindowSystemCommandLine::WindowSystemCommandLine(int argc, char** argv) {
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        const char* const name = i > 0 ? OptionName(argv[i]) : nullptr;
        const char* const equals = name != nullptr ? std::strchr(name, '=') : nullptr;
        if (equals != nullptr && TakesValueNext(std::string(name, equals))) {
            m_arguments.emplace_back("-" + std::string(name, equals));
            m_arguments.emplace_back(equals + 1);
            m_written.insert(m_written.end(), 2, argv[i]);
            continue;
        }
        m_arguments.emplace_back(argv[i]);
        m_written.emplace_back(argv[i]);
    }
    for (std::string& argument : m_arguments) {
        m_pointers.push_back(argument.data());
    }
    m_pointers.push_back(nullptr);
    m_argc = static_cast<int>(m_arguments.size());
}

std::string WindowSystemCommandLine::PlatformNamed() const {
    // As the window system reads it: each option of the list takes the next argument along.
    std::string platform;
    for (std::size_t i = 1; i < m_arguments.size(); ++i) {
        const char* const name = OptionName(m_arguments[i].c_str());
        if (name == nullptr || !TakesValueNext(name) || i + 1 == m_arguments.size()) {
            continue;
        }
        ++i;
        if (std::strcmp(name, "platform") == 0) {
            platform = m_arguments[i];
        }
    }
    return platform;
}

std::string WindowSystemCommandLine::AsWritten(const char* argument) const {
    for (std::size_t i = 0; i < m_arguments.size(); ++i) {
        if (m_arguments[i].c_str() == argument) {
            return m_written[i];
        }
    }
    return argument;
}

std::optional<int> AnswerInformationOptions(const WindowSystemCommandLine& commandLine,
                                            const std::string& program) {
    bool help = false;
    bool version = false;
    for (int i = 1; i < commandLine.Count(); ++i) {
        const char* const argument = commandLine.At(i);
        help = help || std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
        version = version || std::strcmp(argument, "--version") == 0;
    }
    const AfxVersionResource* resource = AfxFindVersionResource(kVersionBlockId);
    if (help) {
        PrintHelp(program, resource);
        return 0;
    }
    if (version) {
        const std::string number =
            resource != nullptr ? Narrow(resource->productVersion) : std::string("unknown");
        std::printf("%s %s\n", program.c_str(), number.c_str());
        return 0;
    }
    return std::nullopt;
}

std::optional<int> RefuseArgumentsLeft(const WindowSystemCommandLine& commandLine,
                                       const std::string& program) {
    if (commandLine.Count() < 2) {
        return std::nullopt;
    }
    const std::string written = commandLine.AsWritten(commandLine.At(1));
    const char* const what = written[0] == '-' ? "no option" : "takes no argument, not";
    std::fprintf(stderr, "%s: %s \"%s\" (%s --help lists the options).\n", program.c_str(), what,
                 vlxsim::Printable(written).c_str(), program.c_str());
    return 2;
}
