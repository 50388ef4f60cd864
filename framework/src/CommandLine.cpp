#include "framework/src/CommandLine.h"

#include <cstdio>
#include <cstring>

#include "framework/DialogTemplate.h"
#include "framework/src/WideText.h"

namespace {

constexpr UINT kVersionBlockId = 1;

std::string Narrow(LPCTSTR text) {
    return FromWide(text).toStdString();
}

void PrintHelp(const std::string& program, const AfxVersionResource* version) {
    std::printf("Usage: %s [--help] [--version]\n", program.c_str());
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
    for (int i = 1; i < argc; ++i) {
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
    }
    return std::nullopt;
}
