#include "framework/src/IconImages.h"

#include <QBuffer>
#include <QImageReader>
#include <algorithm>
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
    const char* Data() const { return m_file.constData(); }
    unsigned Word(qsizetype at) const { return Byte(at) | Byte(at + 1) << 8; }
    std::uint32_t Long(qsizetype at) const {
        return Word(at) | static_cast<std::uint32_t>(Word(at + 2)) << 16;
    }

  private:
    const QByteArray& m_file;
};

// One image: a bitmap of 1, 4, 8 or 24 bits a pixel, rows from the bottom up, then its mask
// (a bit a pixel, set where the icon is transparent). Transparent pixels are left 0, as the ICO
// reader leaves them in its premultiplied images. The mask is applied at every depth: it is all
// the transparency a bitmap without an alpha channel has (the reader leaves it unread for 24 bits,
// which gives such an icon opaque black corners). With `pixels` false the bitmap is only checked,
// and a null image stands for it.
std::optional<QImage> DecodeBitmap(const Fields& fields, qsizetype at, qsizetype size,
                                   int entryWidth, int entryHeight, bool pixels) {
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
    if (!pixels) {
        return QImage();
    }
    // Every field below lies inside the file, as checked above; rows are read straight from it.
    const auto* bytes = reinterpret_cast<const unsigned char*>(fields.Data());
    QRgb palette[256];
    for (qsizetype index = 0; index < paletteSize; ++index) {
        const unsigned char* entry = bytes + paletteAt + 4 * index;
        palette[index] = qRgb(entry[2], entry[1], entry[0]);
    }
    const unsigned indexMask = (1u << bits) - 1;
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    for (int row = 0; row < height; ++row) {
        const unsigned char* colors = bytes + colorsAt + row * colorRowBytes;
        const unsigned char* mask = bytes + maskAt + row * maskRowBytes;
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(height - 1 - row));
        if (bits == 24) {
            for (int x = 0; x < width; ++x, colors += 3) {
                const bool transparent = mask[x / 8] & (0x80u >> (x % 8));
                line[x] = transparent ? 0 : qRgb(colors[2], colors[1], colors[0]);
            }
            continue;
        }
        // The pixels of a byte from its highest bits down.
        for (int x = 0; x < width; ++x) {
            const unsigned bitAt = static_cast<unsigned>(x) * bits;
            const unsigned index = colors[bitAt / 8] >> (8 - bits - bitAt % 8) & indexMask;
            if (index >= paletteSize) {
                return std::nullopt;
            }
            const bool transparent = mask[x / 8] & (0x80u >> (x % 8));
            line[x] = transparent ? 0 : palette[index];
        }
    }
    image.setText(QStringLiteral("_q_icoOrigDepth"), QString::number(bits));
    return image;
}

// The directory's entries: where each image lies and the size it says.
struct Entry {
    qsizetype at;
    qsizetype size;
    int width;
    int height;
};

std::optional<std::vector<Entry>> Directory(const Fields& fields) {
    if (!fields.Has(0, kDirectorySize) || fields.Word(0) != 0 || fields.Word(2) != 1) {
        return std::nullopt;
    }
    const unsigned count = fields.Word(4);
    if (count == 0 || !fields.Has(kDirectorySize, count * kEntrySize)) {
        return std::nullopt;
    }
    std::vector<Entry> entries;
    for (unsigned i = 0; i < count; ++i) {
        const qsizetype entry = kDirectorySize + i * kEntrySize;
        const int width = fields.Byte(entry) == 0 ? 256 : static_cast<int>(fields.Byte(entry));
        const int height =
            fields.Byte(entry + 1) == 0 ? 256 : static_cast<int>(fields.Byte(entry + 1));
        entries.push_back({fields.Long(entry + 12), fields.Long(entry + 8), width, height});
    }
    return entries;
}

// The file's images, or with `keptOnly` those an icon keeps, each in the place of the first image
// of its size; the others are checked but not decoded.
std::optional<std::vector<QImage>> DecodeBitmaps(const QByteArray& file, bool keptOnly) {
    const Fields fields(file);
    const std::optional<std::vector<Entry>> entries = Directory(fields);
    if (!entries) {
        return std::nullopt;
    }
    const auto sameSize = [](const Entry& a, const Entry& b) {
        return a.width == b.width && a.height == b.height;
    };
    std::vector<QImage> images;
    for (auto entry = entries->begin(); entry != entries->end(); ++entry) {
        auto decoded = entry;
        if (keptOnly) {
            const auto isSame = [&](const Entry& other) { return sameSize(other, *entry); };
            if (!DecodeBitmap(fields, entry->at, entry->size, entry->width, entry->height, false)) {
                return std::nullopt;
            }
            if (std::find_if(entries->begin(), entry, isSame) != entry) {
                continue;  // in the place of an image of its size before it
            }
            decoded = std::find_if(entries->rbegin(), entries->rend(), isSame).base() - 1;
        }
        std::optional<QImage> image =
            DecodeBitmap(fields, decoded->at, decoded->size, decoded->width, decoded->height, true);
        if (!image) {
            return std::nullopt;
        }
        images.push_back(*std::move(image));
    }
    return images;
}

}  // namespace

std::optional<std::vector<QImage>> DecodeIconBitmaps(const QByteArray& file) {
    return DecodeBitmaps(file, false);
}

std::vector<QImage> IconImages(const QByteArray& file) {
    if (std::optional<std::vector<QImage>> decoded = DecodeBitmaps(file, true)) {
        return *std::move(decoded);
    }
    // The reader's images, but for the bitmaps decoded here, so that a bitmap of 24 bits keeps its
    // mask beside an image left to the reader. The reader gives the file's images in its order,
    // up to the first it cannot read.
    std::vector<QImage> images = IconImagesByReader(file);
    const Fields fields(file);
    if (const std::optional<std::vector<Entry>> entries = Directory(fields)) {
        for (std::size_t i = 0; i < images.size() && i < entries->size(); ++i) {
            const Entry& entry = (*entries)[i];
            if (std::optional<QImage> own =
                    DecodeBitmap(fields, entry.at, entry.size, entry.width, entry.height, true)) {
                images[i] = *std::move(own);
            }
        }
    }
    return KeptByIcon(images);
}

std::vector<QImage> KeptByIcon(const std::vector<QImage>& images) {
    std::vector<QImage> kept;
    for (auto image = images.begin(); image != images.end(); ++image) {
        const auto isSame = [&](const QImage& other) { return other.size() == image->size(); };
        if (std::find_if(images.begin(), image, isSame) == image) {
            kept.push_back(*std::find_if(images.rbegin(), images.rend(), isSame));
        }
    }
    return kept;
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
