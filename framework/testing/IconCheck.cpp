/*
 * Decodes one icon file with the framework's code and with the window system's reader, and reports
 * whether both agree. DecodeIconBesideReader compares the full image lists first, then the images
 * a program's icon keeps, then the icons built from them, and a failed step skips the later
 * comparisons. Images of 24 bits get a looser pixel comparison, and their transparency is checked
 * separately against the reader's images of fewer bits.
 */
#include "framework/testing/IconCheck.h"

#include <QByteArray>
#include <QIcon>
#include <QPixmap>
#include <algorithm>

#include "framework/src/IconImages.h"

namespace {

const QString kDepthKey = QStringLiteral("_q_icoOrigDepth");

// Gives 0 when the image carries no depth text or one that is not a number.
int Bits(const QImage& image) {
    return image.text(kDepthKey).toInt();
}

// The same pixels, but that `masked` may be transparent (alpha 0) where `reader` is not: the reader
// leaves a 24-bit bitmap's mask unread.
bool SameButMasked(const QImage& masked, const QImage& reader) {
    if (masked.size() != reader.size()) {
        return false;
    }
    // Rows are read as 32-bit QRgb values below, so the masked image must have a 32-bit format.
    QImage expected = reader.convertToFormat(masked.format());
    for (int y = 0; y < masked.height(); ++y) {
        const auto* own = reinterpret_cast<const QRgb*>(masked.constScanLine(y));
        auto* line = reinterpret_cast<QRgb*>(expected.scanLine(y));
        for (int x = 0; x < masked.width(); ++x) {
            if (qAlpha(own[x]) == 0) {
                // The whole pixel becomes 0, so a transparent pixel that still holds colour bits,
                // such as 0x00FF0000, makes the images differ.
                line[x] = 0;
            }
        }
    }
    return masked == expected;
}

bool SamePixels(const QImage& own, const QImage& reader) {
    return Bits(own) == 24 ? SameButMasked(own, reader) : own == reader;
}

// The framework's image goes first: its depth picks the comparison, and only its extra transparent
// pixels are forgiven.
bool SameImage(const QImage& a, const QImage& b) {
    return a.size() == b.size() && a.format() == b.format() && SamePixels(a, b) &&
           a.text(kDepthKey) == b.text(kDepthKey) && a.dotsPerMeterX() == b.dotsPerMeterX() &&
           a.dotsPerMeterY() == b.dotsPerMeterY();
}

QIcon IconOf(const std::vector<QImage>& images) {
    QIcon icon;
    for (const QImage& image : images) {
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

// The same sizes, each drawn alike but for the reader's unread masks.
bool SameIcon(const QIcon& loaded, const QIcon& reader) {
    if (loaded.availableSizes() != reader.availableSizes()) {
        return false;
    }
    for (const QSize& size : loaded.availableSizes()) {
        if (!SameButMasked(loaded.pixmap(size).toImage(), reader.pixmap(size).toImage())) {
            return false;
        }
    }
    return true;
}

// One entry per pixel, row by row: in an image 4 wide, x 1 and y 2 is entry 9. Two results can be
// compared only for images of equal size.
std::vector<bool> TransparentPixels(const QImage& image) {
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    std::vector<bool> transparent;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            transparent.push_back(qAlpha(argb.pixel(x, y)) == 0);
        }
    }
    return transparent;
}

}  // namespace

IconDecoding DecodeIconBesideReader(const unsigned char* data, std::size_t size) {
    // The array refers to the caller's bytes without copying them, so they must stay valid until
    // this function returns.
    const QByteArray file =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const std::optional<std::vector<QImage>> decoded = DecodeIconBitmaps(file);
    const std::vector<QImage> byReader = IconImagesByReader(file);
    // Without a framework decoding there is nothing to compare yet, so the result starts true.
    // Otherwise the counts must match before the loop may index both lists.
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

    IconDecoding decoding{decoded.has_value(),
                          static_cast<int>(byReader.size()),
                          static_cast<int>(loaded.size()),
                          same,
                          {},
                          0};
    for (const QImage& image : loaded) {
        const std::vector<bool> transparent = TransparentPixels(image);
        decoding.loaded.push_back(
            {image.width(), image.height(), Bits(image),
             static_cast<int>(std::count(transparent.begin(), transparent.end(), true))});
        if (Bits(image) != 24) {
            continue;
        }
        int compared = 0;
        bool alike = true;
        // Searches all the reader's images, because those loaded keep just one of each size.
        for (const QImage& other : byReader) {
            if (other.size() == image.size() && Bits(other) < 24) {
                ++compared;
                alike = alike && TransparentPixels(other) == transparent;
            }
        }
        // Adds at most one per image: matching 4-bit and 8-bit images of its size still count
        // once, and an image without such a counterpart adds nothing.
        decoding.trueColourMaskedAsReadersPaletted += compared > 0 && alike ? 1 : 0;
    }
    return decoding;
}
