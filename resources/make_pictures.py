#!/usr/bin/python3
"""Draws the small pictures the helper views name, as PNG files beside this
script. Standard library only: the PNGs are written by hand with zlib."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def png(path, width, height, pixel):
    rows = b""
    for y in range(height):
        rows += b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(os.path.join(HERE, path), "wb") as f:
        f.write(data)


def dialogue(x, y, w=48, h=48, r=11):
    # A dark, rounded, half-transparent panel; the 11-point corners are its caps.
    cx = min(max(x, r), w - 1 - r)
    cy = min(max(y, r), h - 1 - r)
    inside = (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return (20, 20, 24, 200) if inside else (0, 0, 0, 0)


def check(x, y, s=37):
    # A white tick: two strokes.
    def near(ax, ay, bx, by):
        dx, dy = bx - ax, by - ay
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / float(dx * dx + dy * dy)))
        px, py = ax + t * dx, ay + t * dy
        return (x - px) ** 2 + (y - py) ** 2 <= 9

    return (255, 255, 255, 255) if near(7, 19, 15, 28) or near(15, 28, 31, 9) else (0, 0, 0, 0)


def phone(tilt):
    # A phone outline leaning left or right, for the shake badge.
    def draw(x, y, w=70, h=64):
        sx = x - (tilt * (h - y)) // 8
        inside = 22 <= sx <= 48 and 6 <= y <= 58
        edge = inside and (sx in (22, 23, 47, 48) or y in (6, 7, 57, 58))
        screen = 26 <= sx <= 44 and 12 <= y <= 48
        if edge:
            return (240, 240, 240, 255)
        if screen:
            return (90, 160, 230, 255)
        return (0, 0, 0, 0)

    return draw


def speaker(big):
    def draw(x, y, w=70, h=64):
        body = 14 <= x <= 30 and 24 <= y <= 40
        cone = 30 <= x <= 42 and abs(y - 32) <= (x - 22)
        waves = big and any(abs(((x - 40) ** 2 + (y - 32) ** 2) ** 0.5 - r) < 1.5 for r in (12, 18)) and x > 44
        return (240, 240, 240, 255) if body or cone or waves else (0, 0, 0, 0)

    return draw


def shake_button(x, y):
    # The viewers' menu button: a small phone between two shake marks.
    phone_edge = 11 <= x <= 18 and 5 <= y <= 24 and (x in (11, 18) or y in (5, 24))
    marks = y in range(9, 21, 4) and (x in (5, 6) or x in (23, 24))
    return (255, 255, 255, 255) if phone_edge or marks else (0, 0, 0, 0)


def unknown(x, y):
    # A grey page with a folded corner and a question mark's dot.
    page = 110 <= x <= 210 and 20 <= y <= 140 and not (x > 190 and y < 20 + (x - 190))
    dot = (x - 160) ** 2 + (y - 110) ** 2 <= 36
    ring = abs(((x - 160) ** 2 + (y - 70) ** 2) ** 0.5 - 18) < 4 and not (y > 70 and x < 160)
    if dot or ring:
        return (60, 60, 70, 255)
    return (200, 200, 205, 255) if page else (0, 0, 0, 0)


if __name__ == "__main__":
    png("dialogue.png", 48, 48, dialogue)
    png("check.png", 37, 37, check)
    png("Shake_L.png", 70, 64, phone(-1))
    png("Shake_R.png", 70, 64, phone(1))
    png("sound.png", 70, 64, speaker(True))
    png("sound_s.png", 70, 64, speaker(False))
    png("bn_Shake.png", 30, 30, shake_button)
    png("Unknown.png", 320, 160, unknown)
