#!/usr/bin/env python3
"""Draws the application icon and writes it as an .ico file with nine images (48, 32 and 16
pixels, each at 4, 8 and 24 bits per pixel) and, for the desktop's icon theme, as PNG files in
hicolor's layout (SIZExSIZE/apps/NAME.png), at the .ico's sizes and the larger ones that
launchers and software centres show.

    tools/make_icon.py ui/res/AppIcon.ico packaging/icons org.quillmere.Quillmere
"""
import math
import os
import struct
import sys
import zlib

BACKGROUND = (0x1F, 0x4E, 0x8C)
FACE = (0xF4, 0xF4, 0xF4)
HAND = (0xD0, 0x10, 0x10)
RIM = (0x10, 0x20, 0x40)

# The 16 colours of the classic 4-bit palette.
PALETTE_4 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
             (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
             (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
# 8-bit: the 216 colours of a 6 x 6 x 6 cube, then 40 greys.
PALETTE_8 = [(r * 51, g * 51, b * 51) for r in range(6) for g in range(6) for b in range(6)]
PALETTE_8 += [(round(i * 255 / 39),) * 3 for i in range(40)]

# The .ico's three sizes, then those that launchers and software centres ask the theme for.
THEME_SIZES = (16, 32, 48, 64, 128, 256)


def draw(size):
    """A watchdog's clock face on a rounded square; None where the icon is transparent."""
    pixels = []
    centre = (size - 1) / 2
    radius = size * 0.40
    corner = size * 0.18
    for y in range(size):
        row = []
        for x in range(size):
            # Rounded square outline.
            dx = max(abs(x - centre) - (centre - corner), 0)
            dy = max(abs(y - centre) - (centre - corner), 0)
            if math.hypot(dx, dy) > corner:
                row.append(None)
                continue
            colour = BACKGROUND
            distance = math.hypot(x - centre, y - centre)
            if distance <= radius:
                colour = FACE if distance < radius - max(1, size / 16) else RIM
                # Hands at ten to two: a short one up-left, a long red one up-right.
                for angle, length, hand_colour in ((-2.1, 0.55, RIM), (-1.0, 0.85, HAND)):
                    hx, hy = math.cos(angle), math.sin(angle)
                    along = (x - centre) * hx + (y - centre) * hy
                    across = abs(-(x - centre) * hy + (y - centre) * hx)
                    if 0 <= along <= radius * length and across <= max(0.6, size / 24):
                        colour = hand_colour
            row.append(colour)
        pixels.append(row)
    return pixels


def nearest(palette, colour):
    return min(range(len(palette)),
               key=lambda i: sum((a - b) ** 2 for a, b in zip(palette[i], colour)))


def padded(row_bytes):
    return row_bytes + b"\0" * (-len(row_bytes) % 4)


def image(size, bits):
    pixels = draw(size)
    palette = {4: PALETTE_4, 8: PALETTE_8}.get(bits, [])
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0,
                         len(palette), 0)
    colour_table = b"".join(struct.pack("BBBB", b, g, r, 0) for r, g, b in palette)
    xor_rows, and_rows = [], []
    for row in reversed(pixels):  # bottom-up
        solid = [p if p is not None else (0, 0, 0) for p in row]
        if bits == 24:
            data = b"".join(struct.pack("BBB", b, g, r) for r, g, b in solid)
        elif bits == 8:
            data = bytes(nearest(palette, p) for p in solid)
        else:
            indices = [nearest(palette, p) for p in solid]
            data = bytes((indices[i] << 4) | indices[i + 1] for i in range(0, size, 2))
        xor_rows.append(padded(data))
        mask = 0
        mask_bytes = bytearray()
        for x, p in enumerate(row):
            mask = (mask << 1) | (1 if p is None else 0)
            if x % 8 == 7:
                mask_bytes.append(mask)
                mask = 0
        and_rows.append(padded(bytes(mask_bytes)))
    return header + colour_table + b"".join(xor_rows) + b"".join(and_rows)


def png(size):
    """An RGBA PNG of the same drawing, transparent where the .ico's mask is."""
    rows = b"".join(
        b"\0" + b"".join(bytes(p + (255,)) if p is not None else bytes(4) for p in row)
        for row in draw(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def write_theme_icons(folder, name):
    for size in THEME_SIZES:
        directory = os.path.join(folder, f"{size}x{size}", "apps")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, name + ".png"), "wb") as out:
            out.write(png(size))


def write_ico(path):
    images = [(size, bits, image(size, bits)) for size in (48, 32, 16) for bits in (4, 8, 24)]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, bits, data in images:
        colours = 16 if bits == 4 else 0
        entries += struct.pack("<BBBBHHII", size, size, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    with open(path, "wb") as out:
        out.write(directory + entries + b"".join(data for _, _, data in images))


if __name__ == "__main__":
    write_ico(sys.argv[1] if len(sys.argv) > 1 else "ui/res/AppIcon.ico")
    if len(sys.argv) > 3:
        write_theme_icons(sys.argv[2], sys.argv[3])
