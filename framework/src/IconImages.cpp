#include "framework/src/IconImages.h"

#include <QBuffer>
#include <QImageReader>
#include <cstdint>

namespace {

constexpr qsizetype kDirectorySize = 6;
constexpr qsizetype kEntrySize = 16;
constexpr qsizetype kBitmapHeaderSize = 40;

// Little-endian fields of the file, read only where they lie inside it.
class Fields {
  public:
    explicit Fields(const QByteArray& file) : m_file(file) {}
    bool Has(qsizetype at, qsizetype size) const {
        return at >= 0 && size >= 0 && at <= m_file.size() && size <= m_file.size() - at;
    }
    unsigned Byte(qsizetype at) const { return static_cast<unsigned char>(m_file[at]); }
    unsigned Word(qsizetype at) const { return Byte(at) | Byte(at + 1) << 8; }
    std::uint32_t Long(qsizetype at) const {
        return Word(at) | static_cast<std::uint32_t>(Word(at + 2)) << 16;
    }

  private:
    const QByteArray& m_file;
};

// One image: a bitmap of 1, 4, 8 or 24 bits a pixel, rows from the bottom up, then its mask
// (a bit a pixel, set where the icon is transparent). Transparent pixels are left 0, as the ICO
// reader leaves them in its premultiplied images. The reader takes a bitmap of 24 bits as opaque
// and leaves its mask unread, and so does this: the same icon looks the same.
std::optional<QImage> DecodeBitmap(const Fields& fields, qsizetype at, qsizetype size,
                                   int entryWidth, int entryHeight) {
    if (size < kBitmapHeaderSize || !fields.Has(at, size) || fields.Long(at) != kBitmapHeaderSize) {
        return std::nullopt;
    }
    const auto width = static_cast<std::int32_t>(fields.Long(at + 4));
    const auto doubleHeight = static_cast<std::int32_t>(fields.Long(at + 8));
    const unsigned planes = fields.Word(at + 12);
    const unsigned bits = fields.Word(at + 14);
    const std::uint32_t compression = fields.Long(at + 16);
    const std::uint32_t colorsUsed = fields.Long(at + 32);
    if (width != entryWidth || doubleHeight != 2 * entryHeight || planes != 1 || compression != 0 ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 24)) {
        return std::nullopt;
    }
    // A true-colour bitmap may carry a palette too, for displays of fewer colours; it is left to
    // the reader, as is a palette longer than its bits can index.
    if (bits == 24 ? colorsUsed != 0 : colorsUsed > (1u << bits)) {
        return std::nullopt;
    }
    const int height = entryHeight;
    const qsizetype paletteSize = bits == 24 ? 0 : (colorsUsed != 0 ? colorsUsed : 1u << bits);
    const qsizetype paletteAt = at + kBitmapHeaderSize;
    const qsizetype colorRowBytes = (qsizetype{width} * bits + 31) / 32 * 4;
    const qsizetype maskRowBytes = (qsizetype{width} + 31) / 32 * 4;
    const qsizetype colorsAt = paletteAt + 4 * paletteSize;
    const qsizetype maskAt = colorsAt + colorRowBytes * height;
    if (maskAt + maskRowBytes * height > at + size) {
        return std::nullopt;
    }
    const auto paletteColor = [&](qsizetype index) {
        const qsizetype entry = paletteAt + 4 * index;
        return qRgb(fields.Byte(entry + 2), fields.Byte(entry + 1), fields.Byte(entry));
    };
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int row = 0; row < height; ++row) {
        const int y = height - 1 - row;
        const qsizetype colors = colorsAt + row * colorRowBytes;
        const qsizetype mask = maskAt + row * maskRowBytes;
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (bits == 24) {
                const qsizetype pixel = colors + 3 * qsizetype{x};
                line[x] = qRgb(fields.Byte(pixel + 2), fields.Byte(pixel + 1), fields.Byte(pixel));
                continue;
            }
            const unsigned perByte = 8 / bits;
            const unsigned shift = 8 - bits * (x % perByte + 1);
            const qsizetype index = fields.Byte(colors + x / perByte) >> shift & ((1u << bits) - 1);
            if (index >= paletteSize) {
                return std::nullopt;
            }
            const bool transparent = fields.Byte(mask + x / 8) & (0x80u >> (x % 8));
            line[x] = transparent ? 0 : paletteColor(index);
        }
    }
    image.setText(QStringLiteral("_q_icoOrigDepth"), QString::number(bits));
    return image;
}

}  // namespace

std::optional<std::vector<QImage>> DecodeIconBitmaps(const QByteArray& file) {
    const Fields fields(file);
    if (!fields.Has(0, kDirectorySize) || fields.Word(0) != 0 || fields.Word(2) != 1) {
        return std::nullopt;
    }
    const unsigned count = fields.Word(4);
    if (count == 0 || !fields.Has(kDirectorySize, count * kEntrySize)) {
        return std::nullopt;
    }
    std::vector<QImage> images;
    for (unsigned i = 0; i < count; ++i) {
        const qsizetype entry = kDirectorySize + i * kEntrySize;
        const int width = fields.Byte(entry) == 0 ? 256 : static_cast<int>(fields.Byte(entry));
        const int height =
            fields.Byte(entry + 1) == 0 ? 256 : static_cast<int>(fields.Byte(entry + 1));
        std::optional<QImage> image =
            DecodeBitmap(fields, fields.Long(entry + 12), fields.Long(entry + 8), width, height);
        if (!image) {
            return std::nullopt;
        }
        images.push_back(*std::move(image));
    }
    return images;
}

std::vector<QImage> IconImages(const QByteArray& file) {
    if (std::optional<std::vector<QImage>> decoded = DecodeIconBitmaps(file)) {
        return *std::move(decoded);
    }
    return IconImagesByReader(file);
}

std::vector<QImage> IconImagesByReader(const QByteArray& file) {
    QByteArray bytes = file;
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer, "ico");
    std::vector<QImage> images;
    for (QImage image = reader.read(); !image.isNull(); image = reader.read()) {
        images.push_back(image);
        if (!reader.jumpToNextImage()) {
            break;
        }
    }
    return images;
}
