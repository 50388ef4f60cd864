#pragma once
// The framework's decoding of an icon file beside the window system's own ICO reader, for tests.

#include <cstddef>

struct IconDecoding {
    bool decodedByFramework;  // false where the framework leaves the file to the reader
    int images;               // as the reader finds them
    int imagesLoaded;         // those a program's icon is made of: the last of each size
    // The same images as the reader's in the same order (size, format, pixels, depth), both all
    // of them and those an icon keeps, and an icon of those loaded the same as one of all the
    // reader's.
    bool sameAsReader;
};

IconDecoding DecodeIconBesideReader(const unsigned char* data, std::size_t size);
