#!/usr/bin/env python3
"""Draws the updater's icon and writes src/app/icons/updater.ico.

Two images, as the Windows resources expect them: 32x32 and 16x16, each 8 bits
per pixel with a 256-colour palette and a 1-bit transparency mask. The motif
is our own: a downward arrow onto a bar (an update arriving) on a blue tile.
Each size is drawn at 4x and reduced, so the small one stays crisp.

Usage: scripts/make_icons.py [output.ico]
"""
import struct
import sys
from pathlib import Path

TILE_TOP = (40, 110, 200)
TILE_BOTTOM = (18, 52, 120)
ARROW = (255, 255, 255)
BAR = (255, 200, 40)
SUPERSAMPLE = 4


def inside_rounded_square(x, y, size, radius):
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def shape_at(u, v):
    """What covers the point (u, v) of the unit square: None, 'tile', 'arrow' or 'bar'."""
    if not inside_rounded_square(u, v, 1.0, 0.2):
        return None
    if 0.22 <= u <= 0.78 and 0.76 <= v <= 0.86:
        return "bar"
    if 0.40 <= u <= 0.60 and 0.14 <= v <= 0.44:
        return "arrow"  # the shaft
    if 0.44 <= v <= 0.70 and abs(u - 0.5) <= (0.70 - v) * 1.15:
        return "arrow"  # the head
    return "tile"


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def render(size):
    """RGB rows (top first) and a coverage row set (True: opaque)."""
    pixels, opaque = [], []
    n = size * SUPERSAMPLE
    for y in range(size):
        row, mask_row = [], []
        for x in range(size):
            total = [0, 0, 0]
            covered = 0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    u = (x * SUPERSAMPLE + sx + 0.5) / n
                    v = (y * SUPERSAMPLE + sy + 0.5) / n
                    what = shape_at(u, v)
                    if what is None:
                        continue
                    covered += 1
                    colour = {"tile": mix(TILE_TOP, TILE_BOTTOM, v), "arrow": ARROW, "bar": BAR}[what]
                    for i in range(3):
                        total[i] += colour[i]
            if covered * 2 >= SUPERSAMPLE * SUPERSAMPLE:
                row.append(tuple(round(c / covered) for c in total))
                mask_row.append(True)
            else:
                row.append((0, 0, 0))
                mask_row.append(False)
        pixels.append(row)
        opaque.append(mask_row)
    return pixels, opaque


def build_palette(images):
    """Up to 256 colours: every colour used, merged to the nearest when there are more."""
    counts = {}
    for pixels, _ in images:
        for row in pixels:
            for colour in row:
                counts[colour] = counts.get(colour, 0) + 1
    palette = [c for c, _ in sorted(counts.items(), key=lambda item: -item[1])][:256]
    while len(palette) < 256:
        palette.append((0, 0, 0))
    return palette


def nearest(palette, colour, cache):
    if colour not in cache:
        cache[colour] = min(range(256), key=lambda i: sum((palette[i][k] - colour[k]) ** 2 for k in range(3)))
    return cache[colour]


def bitmap(size, pixels, opaque, palette):
    """The icon image: BITMAPINFOHEADER, palette, 8-bit XOR rows, 1-bit AND rows (bottom first)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, 0, 0, 0, 0, 0)
    colours = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    cache = {}
    xor_rows = []
    and_rows = []
    and_stride = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        xor = bytes(nearest(palette, pixels[y][x], cache) if opaque[y][x] else 0 for x in range(size))
        xor_rows.append(xor + b"\0" * ((-len(xor)) % 4))
        bits = bytearray(and_stride)
        for x in range(size):
            if not opaque[y][x]:
                bits[x // 8] |= 0x80 >> (x % 8)
        and_rows.append(bytes(bits))
    return header + colours + b"".join(xor_rows) + b"".join(and_rows)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "src/app/icons/updater.ico"
    sizes = [32, 16]
    images = [render(size) for size in sizes]
    palette = build_palette(images)
    blobs = [bitmap(size, *image, palette) for size, image in zip(sizes, images)]
    directory = struct.pack("<HHH", 0, 1, len(blobs))
    offset = 6 + 16 * len(blobs)
    for size, blob in zip(sizes, blobs):
        directory += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(blob), offset)
        offset += len(blob)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(directory + b"".join(blobs))
    print(f"{out}: " + ", ".join(f"{s}x{s} ({len(b)} bytes)" for s, b in zip(sizes, blobs)))


if __name__ == "__main__":
    main()
