#include "framework/testing/IconCheck.h"

#include <QByteArray>

#include "framework/src/IconImages.h"

namespace {

bool SameImage(const QImage& a, const QImage& b) {
    const QString depthKey = QStringLiteral("_q_icoOrigDepth");
    return a.size() == b.size() && a.format() == b.format() && a == b &&
           a.text(depthKey) == b.text(depthKey) && a.dotsPerMeterX() == b.dotsPerMeterX() &&
           a.dotsPerMeterY() == b.dotsPerMeterY();
}

}  // namespace

IconDecoding DecodeIconBesideReader(const unsigned char* data, std::size_t size) {
    const QByteArray file =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<std::vector<QImage>> decoded = DecodeIconBitmaps(file);
    const std::vector<QImage> byReader = IconImagesByReader(file);
    const std::vector<QImage> loaded = IconImages(file);
    bool same = loaded.size() == byReader.size();
    for (std::size_t i = 0; same && i < loaded.size(); ++i) {
        same = SameImage(loaded[i], byReader[i]);
    }
    return {decoded.has_value(), static_cast<int>(byReader.size()), same};
}
