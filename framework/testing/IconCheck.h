#pragma once
// The framework's decoding of an icon file beside the window system's own ICO reader, for tests.

#include <cstddef>
#include <vector>

struct LoadedIconImage {
    int width;
    int height;
    int bits;         // the depth the file gives it
    int transparent;  // pixels of alpha 0
};

struct IconDecoding {
    bool decodedByFramework;  // false where the framework leaves the file to the reader
    int images;               // as the reader finds them
    int imagesLoaded;         // those a program's icon is made of: the last of each size
    // The same images as the reader's in the same order (size, format, pixels, depth), both all
    // of them and those an icon keeps, and an icon of those loaded the same as one of all the
    // reader's. The reader leaves a 24-bit bitmap's mask unread: such an image is the same where
    // the framework's is opaque, and the framework's is transparent nowhere else than fully.
    bool sameAsReader;
    std::vector<LoadedIconImage> loaded;  // the images of the program's icon, in its order
    // Of the images loaded, those of 24 bits whose transparent pixels are exactly those of every
    // image of fewer bits and the same size, as the reader decodes it (with its mask) — and
    // there is at least one such image to compare with.
    int trueColourMaskedAsReadersPaletted;
};

IconDecoding DecodeIconBesideReader(const unsigned char* data, std::size_t size);
