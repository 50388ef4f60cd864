/*
 * Has one icon file decoded by the framework's own decoder and by the reader, and boils the
 * comparison down to one flag with the counts beside it. The full lists are compared first, then
 * the images an icon keeps, then the icons built of them. The flag only goes from true to false,
 * and once it is false the later comparisons are skipped.
 */
#include "framework/testing/IconCheck.h"

#include <QByteArray>
#include <QIcon>
#include <QPixmap>

#include "framework/src/IconImages.h"

namespace {

// QImage's own == looks at neither the text nor the resolution, so both are compared by hand.
bool SameImage(const QImage& a, const QImage& b) {
    const QString depthKey = QStringLiteral("_q_icoOrigDepth");
    return a.size() == b.size() && a.format() == b.format() && a == b &&
           a.text(depthKey) == b.text(depthKey) && a.dotsPerMeterX() == b.dotsPerMeterX() &&
           a.dotsPerMeterY() == b.dotsPerMeterY();
}

QIcon IconOf(const std::vector<QImage>& images) {
    QIcon icon;
    for (const QImage& image : images) {
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// The same sizes, each drawn alike.
bool SameIcon(const QIcon& a, const QIcon& b) {
    if (a.availableSizes() != b.availableSizes()) {
        return false;
    }
    for (const QSize& size : a.availableSizes()) {
        if (a.pixmap(size).toImage() != b.pixmap(size).toImage()) {
            return false;
        }
    }
    return true;
}

}  // namespace

IconDecoding DecodeIconBesideReader(const unsigned char* data, std::size_t size) {
    // No copy is made: the bytes at `data` must stay as they are until this function returns.
    const QByteArray file =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<std::vector<QImage>> decoded = DecodeIconBitmaps(file);
    const std::vector<QImage> byReader = IconImagesByReader(file);
    // A file the framework declines counts as the same so far; only the loaded images can still
    // make it differ.
    bool same = decoded.has_value() ? decoded->size() == byReader.size() : true;
    for (std::size_t i = 0; same && decoded.has_value() && i < decoded->size(); ++i) {
        same = SameImage((*decoded)[i], byReader[i]);
    }
    const std::vector<QImage> keptOfReaders = KeptByIcon(byReader);
    const std::vector<QImage> loaded = IconImages(file);
    same = same && loaded.size() == keptOfReaders.size();
    for (std::size_t i = 0; same && i < loaded.size(); ++i) {
        same = SameImage(loaded[i], keptOfReaders[i]);
    }
    same = same && SameIcon(IconOf(loaded), IconOf(byReader));
    return {decoded.has_value(), static_cast<int>(byReader.size()), static_cast<int>(loaded.size()),
            same};
}
