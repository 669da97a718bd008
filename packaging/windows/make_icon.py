#!/usr/bin/env python3
"""Writes the client's Windows icon from its pixel description.

    python3 make_icon.py icon.txt quorvel.ico

The description (icon.txt) is a square of characters, one per pixel, with
"colour X RRGGBB" lines naming the colour of each character other than "."
(transparent); "#" starts a comment line. The icon holds the picture at
16, 32 and 48 pixels as 32-bit bitmaps and at 256 pixels as PNG, the form
Windows takes for its largest size, each scaled up without smoothing. The
same description gives the same bytes. Python standard library only.
"""

import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)


def read_description(path):
    colours = {".": (0, 0, 0, 0)}
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("colour "):
                _, char, rgb = line.split()
                colours[char] = (int(rgb[0:2], 16), int(rgb[2:4], 16), int(rgb[4:6], 16), 255)
                continue
            rows.append(line)
    size = len(rows)
    if size == 0 or any(len(row) != size for row in rows):
        raise SystemExit(f"{path}: the picture must be a square of characters")
    unknown = {c for row in rows for c in row} - colours.keys()
    if unknown:
        raise SystemExit(f"{path}: no colour for {''.join(sorted(unknown))}")
    return [[colours[c] for c in row] for row in rows]


def scaled(pixels, size):
    """The picture at `size` pixels, each source pixel a square block."""
    source = len(pixels)
    if size % source:
        raise SystemExit(f"{size} is not a multiple of the picture's {source} pixels")
    factor = size // source
    return [[pixels[y // factor][x // factor] for x in range(size)] for y in range(size)]


def bitmap(picture):
    """A 32-bit icon bitmap: the header, the colours bottom row first (BGRA),
    then the 1-bit mask (set where transparent), rows padded to 4 bytes."""
    size = len(picture)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colours = b"".join(bytes((b, g, r, a)) for row in reversed(picture) for (r, g, b, a) in row)
    mask_row = (size + 31) // 32 * 4
    mask = b""
    for row in reversed(picture):
        bits = bytearray(mask_row)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + colours + mask


def png(picture):
    size = len(picture)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in picture)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon(pixels):
    images = [png(scaled(pixels, s)) if s >= 256 else bitmap(scaled(pixels, s)) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        side = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main(argv):
    if len(argv) != 3:
        print("usage: make_icon.py DESCRIPTION OUTPUT.ico", file=sys.stderr)
        return 2
    data = icon(read_description(argv[1]))
    with open(argv[2], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
