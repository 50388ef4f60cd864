#pragma once
// The framework's decoding of an icon file beside the window system's own ICO reader, for tests.

#include <cstddef>

struct IconDecoding {
    bool decodedByFramework;  // false where the framework leaves the file to the reader
    int images;               // as the reader finds them
    bool sameAsReader;        // the same images in the same order: size, format, pixels, depth
};

IconDecoding DecodeIconBesideReader(const unsigned char* data, std::size_t size);
