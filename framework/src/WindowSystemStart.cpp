#include "framework/src/WindowSystemStart.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kWhatToDo =
    "start it in a desktop session, or set DISPLAY to a running X server";

bool Named(const char* variable) {
    const char* const value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// A platform named on the command line counts as one named in the environment: either may be
// one that needs no display.
bool DisplayNamed(const WindowSystemCommandLine& commandLine) {
    return !commandLine.PlatformNamed().empty() || Named("QT_QPA_PLATFORM") || Named("DISPLAY") ||
           Named("WAYLAND_DISPLAY");
}

// What the window system says while it opens the display: held back, and passed on once it has
// opened it; if it cannot, its own fatal message would end the process with an abort.
struct HeldMessage {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
std::mutex g_heldMutex;  // the window system may speak from threads of its own
std::vector<HeldMessage> g_held;
std::string g_program;

void HoldWhileOpening(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    std::lock_guard lock(g_heldMutex);
    if (type != QtFatalMsg) {
        g_held.push_back(
            {type, context.file, context.function, context.category, context.line, text});
        return;
    }
    // The first thing said names the cause ("could not connect to display :5"); the fatal
    // message only adds advice on reinstalling.
    const QString cause = g_held.empty() ? text.section(QLatin1Char('\n'), 0, 0) : g_held[0].text;
    std::fprintf(stderr, "%s: the display cannot be opened (%s): %s.\n", g_program.c_str(),
                 cause.toLocal8Bit().constData(), kWhatToDo);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace

std::unique_ptr<ApplicationHost> OpenWindowSystem(WindowSystemCommandLine& commandLine,
                                                  const std::string& program) {
    if (!DisplayNamed(commandLine)) {
        std::fprintf(stderr, "%s: no display is available: %s.\n", program.c_str(), kWhatToDo);
        return nullptr;
    }
    g_program = program;
    const QtMessageHandler passOn = qInstallMessageHandler(HoldWhileOpening);
    auto host = std::make_unique<ApplicationHost>(commandLine.Argc(), commandLine.Argv());
    qInstallMessageHandler(passOn);
    std::lock_guard lock(g_heldMutex);
    for (const HeldMessage& held : g_held) {
        const QMessageLogContext context(held.file.constData(), held.line,
                                         held.function.constData(), held.category.constData());
        passOn(held.type, context, held.text);
    }
    g_held.clear();
    return host;
}
