#pragma once
// The images of an icon file (.ico). Where they are plain bitmaps with a transparency mask, as a
// program's icon usually is, they are decoded here: the window system's ICO reader is a plugin,
// whose loading costs start-up more than the decoding.

#include <QByteArray>
#include <QImage>
#include <optional>
#include <vector>

// The file's images in its order, as the ICO reader gives them but with each bitmap's mask applied
// (the reader leaves a 24-bit bitmap's unread); nothing when the file holds an image that this does
// not decode (a PNG, 16 or 32 bits a pixel, a compressed bitmap) or is not a sound icon file.
std::optional<std::vector<QImage>> DecodeIconBitmaps(const QByteArray& file);

// The file's images that an icon made of them all keeps: the last of each size, in the place of the
// first of that size, since an icon given a second image of a size puts it in the first's place.
// Decoded here where they can be (each bitmap that can be, where the file holds others), else by
// the ICO reader; the others are not decoded.
std::vector<QImage> IconImages(const QByteArray& file);

// Of the images, those an icon made of them all keeps.
std::vector<QImage> KeptByIcon(const std::vector<QImage>& images);

// The file's images as the ICO reader gives them.
std::vector<QImage> IconImagesByReader(const QByteArray& file);
