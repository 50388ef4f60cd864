/*
 * Learns which fonts Qt looks up by listening to its log: FontsLoadedWhile switches on debug
 * output of the matching category, and RecordFontMatch parses each request into a local vector
 * reached through g_loads. The other functions read or swap application fonts around a test's
 * work, or set the property that the test desktop theme watches. The handler's globals serve one
 * collection at a time, so calls to FontsLoadedWhile must not nest or overlap.
 */
#include "framework/testing/FontLoads.h"

#include <QApplication>
#include <QFont>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QVariant>
#include <mutex>

#include "framework/src/WideText.h"

namespace {

// The font database says, in its debug category, what it matches for each font its cache lacks.
constexpr const char* kMatchCategory = "qt.text.font.match";

std::mutex g_loadsMutex;  // the font system may report from threads of its own
std::vector<LoadedFont>* g_loads = nullptr;
QtMessageHandler g_passOn = nullptr;

// Swallows the match category's messages even when they do not parse; the rest go on to the
// handler installed before.
void RecordFontMatch(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (qstrcmp(context.category, kMatchCategory) != 0) {
        g_passOn(type, context, text);
        return;
    }
    // The dot has to match newlines, as the request is spread over lines. "family: DejaVu Sans ["
    // with a later "pixelSize: 15" yields "DejaVu Sans" and 15.
    static const QRegularExpression request(
        QStringLiteral("^QFontDatabasePrivate::match\\s+request:\\s+family: (.*?) \\[.*"
                       "pixelSize: (\\d+)"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch found = request.match(text);
    if (!found.hasMatch()) {
        return;
    }
    std::lock_guard lock(g_loadsMutex);
    if (g_loads != nullptr) {
        g_loads->push_back({ToWide(found.captured(1)), found.captured(2).toInt()});
    }
}

}  // namespace

std::vector<LoadedFont> FontsLoadedWhile(const std::function<void()>& work) {
    std::vector<LoadedFont> loads;
    {
        std::lock_guard lock(g_loadsMutex);
        g_loads = &loads;
    }
    g_passOn = qInstallMessageHandler(RecordFontMatch);
    QLoggingCategory::setFilterRules(QStringLiteral("%1.debug=true").arg(kMatchCategory));
    work();
    // Switched off while the recorder is still installed, so that no match message reaches the
    // restored handler.
    QLoggingCategory::setFilterRules(QStringLiteral("%1.debug=false").arg(kMatchCategory));
    qInstallMessageHandler(g_passOn);
    // The vector is a local, so the pointer to it is cleared under the lock before it goes away.
    std::lock_guard lock(g_loadsMutex);
    g_loads = nullptr;
    return loads;
}

void WithApplicationFontPixelSize(int pixelSize, const std::function<void()>& work) {
    const QFont before = QApplication::font();
    QFont font = before;
    font.setPixelSize(pixelSize);
    QApplication::setFont(font);
    work();
    QApplication::setFont(before);
}

namespace {
constexpr const char* kMessageBoxText = "QMessageBoxLabel";  // the class of a message box's text
}  // namespace

void WithMessageBoxFontPixelSize(int pixelSize, const std::function<void()>& work) {
    const QFont before = QApplication::font(kMessageBoxText);
    QFont font = before;
    font.setPixelSize(pixelSize);
    QApplication::setFont(font, kMessageBoxText);
    work();
    QApplication::setFont(before, kMessageBoxText);
}

int MessageBoxFontPixelSize() {
    // Qt gives -1 for a font whose size was set in points.
    return QApplication::font(kMessageBoxText).pixelSize();
}

int ApplicationFontPixelSize() {
    return QApplication::font().pixelSize();
}

void ChangeDesktopFont(int pixelSize) {
    qApp->setProperty("testDesktopFontPixels", pixelSize);
}
