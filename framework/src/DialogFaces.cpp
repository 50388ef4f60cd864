#include "framework/src/DialogFaces.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QRawFont>
#include <QStringList>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

const QString kLetters = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
const QString kCondensedFace = QStringLiteral("DejaVu Sans Condensed");

// The classic faces' base units at 8 points and 96 dpi, which their layouts were made in.
constexpr double kClassicCx = 6;
constexpr double kClassicCy = 13;
constexpr int kClassicPixels = 11;

QString g_notice;

// A sans-serif text face, as its OS/2 table classes it: IBM family class 8, or a PANOSE
// family kind of Latin text with a sans-serif style (11 to 15).
bool IsSansSerif(const QFont& font) {
    const QByteArray os2 = QRawFont::fromFont(font).fontTable("OS/2");
    if (os2.size() < 34) {
        return false;
    }
    const auto byte = [&](int at) { return static_cast<unsigned char>(os2[at]); };
    return byte(30) == 8 || (byte(32) == 2 && byte(33) >= 11 && byte(33) <= 15);
}

// How far a face's base units at the classic size are from the classic ones.
double DistanceFromClassicUnits(const QFont& font) {
    const QFontMetricsF metrics(font);
    return std::abs(metrics.horizontalAdvance(kLetters) / 52 - kClassicCx) +
           std::abs(metrics.height() - kClassicCy);
}

// Among the installed faces of normal pitch that are no alias of another, the one whose base
// units come closest to the classic ones, sans-serif faces first.
std::optional<QString> ClosestFace() {
    std::optional<QString> best;
    bool bestIsSans = false;
    double bestDistance = 0;
    for (const QString& family : QFontDatabase::families(QFontDatabase::Latin)) {
        QFont font(family);
        font.setPixelSize(kClassicPixels);
        if (QFontDatabase::isPrivateFamily(family) || QFontDatabase::isFixedPitch(family) ||
            QFontInfo(font).family() != family) {
            continue;
        }
        const bool sans = IsSansSerif(font);
        const double distance = DistanceFromClassicUnits(font);
        if (!best || (sans && !bestIsSans) || (sans == bestIsSans && distance < bestDistance)) {
            best = family;
            bestIsSans = sans;
            bestDistance = distance;
        }
    }
    return best;
}

QString StandInForClassicFaces() {
    // Looked up among the installed families as they are: asking whether the family exists would
    // first have fontconfig resolve its name as an alias, which costs start-up a match of its own.
    if (QFontDatabase::families().contains(kCondensedFace, Qt::CaseInsensitive)) {
        return kCondensedFace;
    }
    const QString face = ClosestFace().value_or(QFontInfo(QFont()).family());
    QFont font(face);
    font.setPixelSize(kClassicPixels);
    const DialogBaseUnits units = BaseUnitsOf(font);
    g_notice = QStringLiteral(
                   "%1: %2 is not installed (Debian: fonts-dejavu-extra); dialogs use %3, whose "
                   "base units are %4 by %5 where their layouts want 6 by 13.")
                   .arg(QCoreApplication::applicationName(), kCondensedFace, face)
                   .arg(units.cx)
                   .arg(units.cy);
    std::fprintf(stderr, "%s\n", g_notice.toLocal8Bit().constData());
    return face;
}

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font) {
    const QFontMetrics metrics(font);
    return {(metrics.horizontalAdvance(kLetters) + 26) / 52, metrics.height()};
}

QString SubstituteFace(const QString& face) {
    static const QStringList classicFaces = {"MS Sans Serif", "MS Shell Dlg", "MS Shell Dlg 2"};
    if (!classicFaces.contains(face, Qt::CaseInsensitive)) {
        return face;
    }
    static const QString standIn = StandInForClassicFaces();
    return standIn;
}

QString StandInFaceNotice() {
    return g_notice;
}
