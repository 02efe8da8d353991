#!/usr/bin/python3
"""Draws the small pictures the screens name (helper views, the main screen's
themes and network status), as PNG files beside this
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

# Themes 1 to 5: (row colour top, row colour bottom, selected, text-side accent, background top, bottom).
THEMES = {
    1: ((58, 58, 64), (30, 30, 34), (90, 110, 160), (200, 200, 210), (40, 40, 46), (8, 8, 10)),
    2: ((255, 255, 255), (228, 228, 232), (170, 200, 245), (90, 90, 96), (250, 250, 252), (210, 210, 216)),
    3: ((228, 244, 255), (190, 222, 245), (120, 180, 230), (40, 110, 170), (220, 240, 255), (150, 200, 235)),
    4: ((255, 214, 160), (245, 170, 80), (230, 120, 20), (120, 60, 0), (255, 236, 200), (240, 160, 60)),
    5: ((110, 40, 90), (70, 20, 60), (255, 153, 204), (255, 200, 230), (80, 20, 70), (20, 0, 20)),
}


def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))


def row(theme, top, bottom, selected, w=300, h=48, r=9):
    # A row of a grouped table: rounded at the top, the bottom or both.
    c1, c2, sel = THEMES[theme][0], THEMES[theme][1], THEMES[theme][2]

    def draw(x, y):
        cy = y
        if top and y < r:
            cy = r
        elif bottom and y > h - 1 - r:
            cy = h - 1 - r
        cx = min(max(x, r), w - 1 - r)
        if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
            return (0, 0, 0, 0)
        base = mix(sel, mix(sel, (255, 255, 255), 0.3), y / h) if selected else mix(c1, c2, y / h)
        if y == h - 1 and not bottom:
            base = mix(base, (0, 0, 0), 0.4)  # the line between rows
        return base + (255,)

    return draw


def indicator(theme):
    accent = THEMES[theme][3]

    def draw(x, y):
        # A chevron pointing right.
        on = abs((x - 6) - abs(y - 10)) <= 1 and 4 <= x <= 15
        return accent + (255,) if on else (0, 0, 0, 0)

    return draw


def gradient(top, bottom, h):
    return lambda x, y: mix(top, bottom, y / (h - 1)) + (255,)


def status(kind, level, wide=False, w=240, h=84):
    # The network picture: Wi-Fi arcs or carrier bars, lit up to level; a
    # cross without a network. The wide form has a lighter ground.
    ground = (34, 40, 52, 255) if not wide else (52, 60, 76, 255)
    lit = (120, 220, 120, 255) if kind == "wifi" else (120, 180, 250, 255)
    dim = (80, 90, 100, 255)

    def draw(x, y):
        if kind == "wifi":
            d = ((x - w / 2) ** 2 + (y - h + 10) ** 2) ** 0.5
            for i, radius in enumerate((14, 30, 46, 62)):
                if abs(d - radius) < 4 and y < h - 10:
                    return lit if i <= level else dim
            if d < 7:
                return lit
        elif kind == "3g":
            for i in range(4):
                x0 = w / 2 - 50 + i * 26
                if x0 <= x <= x0 + 16 and y >= h - 12 - (i + 1) * 15 and y <= h - 10:
                    return lit if i <= level else dim
        else:
            cx, cy = w / 2, h / 2
            if abs(abs(x - cx) - abs(y - cy)) < 4 and abs(x - cx) < 26:
                return (230, 80, 70, 255)
        return ground

    return draw


def logo(colour, w, h):
    def draw(x, y):
        d = ((x - w / 2) ** 2 + (y - h / 2) ** 2) ** 0.5
        return colour + (255,) if d < min(w, h) / 2 - 1 else (0, 0, 0, 0)

    return draw


def browser_picture(x, y, w=44, h=44):
    # A small browser window.
    if 4 <= x < w - 4 and 6 <= y < h - 6:
        if y < 13:
            return (120, 130, 150, 255)
        return (235, 240, 250, 255) if not (10 <= x <= 30 and 18 <= y <= 20) else (60, 120, 200, 255)
    return (0, 0, 0, 0)


def themed_pictures():
    for t in THEMES:
        pre = "0%d_" % t
        png(pre + "topAndBottomRow.png", 300, 60, row(t, True, True, False, h=60))
        png(pre + "topAndBottomRowSelected.png", 300, 60, row(t, True, True, True, h=60))
        png(pre + "topRow_48.png", 300, 48, row(t, True, False, False))
        png(pre + "bottomRow_48.png", 300, 48, row(t, False, True, False))
        if t != 5:  # theme 5 borrows the selected folder rows of theme 4
            png(pre + "topRow_48Selected.png", 300, 48, row(t, True, False, True))
            png(pre + "bottomRow_48Selected.png", 300, 48, row(t, False, True, True))
        png(pre + "indicator_48.png", 20, 20, indicator(t))
        png(pre + "gradientBackground.png", 32, 208, gradient(THEMES[t][4], THEMES[t][5], 208))


def status_pictures():
    for kind, prefix in (("3g", "3g"), ("wifi", "WiFi")):
        png(prefix + "01.png", 240, 84, status(kind, 0))
        png(prefix + "01w.png", 240, 84, status(kind, 0, wide=True))
        png(prefix + "02.png", 240, 84, status(kind, 1))
        png(prefix + "03.png", 240, 84, status(kind, 3))
    png("NoConnection.png", 240, 84, status("none", 0))
    png("NoConnectionw.png", 240, 84, status("none", 0, wide=True))
    png("Connection_on.png", 240, 84, status("wifi", 3))
    for i in (1, 2, 3):
        png("Connection_Work%d.png" % i, 240, 84, status("wifi", i - 1))
    png("Connection_off.png", 240, 84, status("none", 0))
    png("Background_Portrait.png", 48, 64, gradient((60, 64, 80), (10, 10, 16), 64))
    png("Background_Landscape.png", 64, 48, gradient((60, 64, 80), (10, 10, 16), 48))
    png("btn_Top.png", 30, 30, logo((200, 200, 210), 30, 30))
    png("bump_logo.png", 28, 28, logo((90, 200, 120), 28, 28))
    png("webcapture.png", 44, 44, browser_picture)


# The file list's icons: a base colour per kind, a folder's tab or a page's
# folded corner, and a letter-like mark for the file kinds.
FILE_ICONS = {
    "Folder": ("folder", (120, 170, 230)),
    "DocumentsFolder": ("folder", (110, 190, 140)),
    "MusicFolder": ("folder", (230, 120, 170)),
    "MovieFolder": ("folder", (160, 120, 220)),
    "PicturesFolder": ("folder", (240, 180, 80)),
    "ReceivedFolder": ("folder", (90, 200, 210)),
    "File": ("page", (200, 200, 205)),
    "txt": ("page", (235, 235, 240)),
    "pdf": ("page", (220, 80, 70)),
    "html": ("page", (240, 150, 60)),
    "zip": ("page", (150, 130, 100)),
    "jpg": ("page", (90, 170, 110)),
    "png": ("page", (90, 150, 200)),
    "gif": ("page", (170, 110, 190)),
    "mp3": ("page", (210, 90, 150)),
    "mp4": ("page", (120, 100, 200)),
}


def file_icon(shape, colour):
    edge = tuple(max(0, c - 70) for c in colour)

    def draw(x, y):
        if shape == "folder":
            tab = 3 <= x <= 14 and 5 <= y <= 9
            body = 2 <= x <= 29 and 9 <= y <= 27
            border = body and (x in (2, 29) or y in (9, 27))
            if border:
                return edge + (255,)
            return colour + (255,) if tab or body else (0, 0, 0, 0)
        inside = 6 <= x <= 25 and 2 <= y <= 29 and not (x > 19 and y < 2 + (x - 19))
        border = inside and (x in (6, 25) or y in (2, 29) or (x > 18 and y == 2 + (x - 19)))
        lines = 10 <= x <= 21 and y in (12, 16, 20, 24)
        if border or (inside and lines):
            return edge + (255,)
        return colour + (255,) if inside else (0, 0, 0, 0)

    return draw


def file_list_pictures():
    png("shake.png", 70, 64, phone(0))  # the shake screen's picture
    for name, (shape, colour) in FILE_ICONS.items():
        png(name + "_32x32.png", 32, 32, file_icon(shape, colour))
    for t in THEMES:
        pre = "0%d_" % t
        png(pre + "indicator.png", 20, 20, indicator(t))
        for place, top, bottom in (("topRow", True, False), ("middleRow", False, False), ("bottomRow", False, True)):
            for suffix, w in ((".png", 300), ("-iPad.png", 700)):
                png(pre + place + suffix, w, 60, row(t, top, bottom, False, w=w, h=60))
                if not (t == 2 and place == "bottomRow" and suffix == "-iPad.png"):
                    png(pre + place + "Selected" + suffix, w, 60, row(t, top, bottom, True, w=w, h=60))
        png(pre + "topAndBottomRow-iPad.png", 700, 60, row(t, True, True, False, w=700, h=60))
        if t != 5:
            png(pre + "topAndBottomRowSelected-iPad.png", 700, 60, row(t, True, True, True, w=700, h=60))
def note(x, y, s=32):
    # A quaver: a filled head, a stem and a flag.
    head = (x - 11) ** 2 + ((y - 23) * 1.4) ** 2 <= 36
    stem = 15 <= x <= 17 and 5 <= y <= 23
    flag = 17 <= x <= 24 and 5 <= y <= 10 and y - 5 <= (24 - x)
    return (40, 60, 110, 255) if head or stem or flag else (0, 0, 0, 0)


def list_lines(x, y, s=32):
    line = y in (8, 9, 15, 16, 22, 23) and 5 <= x <= 26
    return (50, 70, 120, 255) if line else (0, 0, 0, 0)


def music_pictures():
    png("music_32x32.png", 32, 32, note)
    png("play_list.png", 32, 32, list_lines)
    png("btn_PlayMusic.png", 30, 30, note)
    for t in THEMES:
        pre = "0%d_" % t
        for name, top, bottom in (("topRow", True, False), ("middleRow", False, False), ("bottomRow", False, True)):
            png(pre + name + ".png", 300, 60, row(t, top, bottom, False, h=60))
            png(pre + name + "Selected.png", 300, 60, row(t, top, bottom, True, h=60))
        png(pre + "indicator.png", 20, 20, indicator(t))
def recorder_pictures():
    # The recorder's toolbar buttons: a red dot, a triangle and a square,
    # white on clear as bar buttons are drawn.
    def record(x, y, s=28):
        c = (s - 1) / 2.0
        return (220, 40, 40, 255) if (x - c) ** 2 + (y - c) ** 2 <= (s * 0.4) ** 2 else (0, 0, 0, 0)

    def play(x, y, s=28):
        inside = 6 <= x <= 22 and abs(y - (s - 1) / 2.0) <= (x - 6) * -0.5 + 8
        return (255, 255, 255, 255) if inside else (0, 0, 0, 0)

    def stop(x, y):
        return (255, 255, 255, 255) if 7 <= x <= 20 and 7 <= y <= 20 else (0, 0, 0, 0)

    def bar(x, y, w=238):
        # Green to yellow to red across the meter.
        t = x / float(w - 1)
        r = int(255 * min(1.0, 2 * t))
        g = int(255 * min(1.0, 2 * (1 - t)))
        return (r, g, 40, 255)

    def broadcast(x, y, s=30):
        c = (s - 1) / 2.0
        d = ((x - c) ** 2 + (y - c) ** 2) ** 0.5
        return (230, 230, 235, 255) if d <= 4 or 8 <= d <= 10 or 13 <= d <= 14.5 else (0, 0, 0, 0)

    png("rec_record.png", 28, 28, record)
    png("rec_play.png", 28, 28, play)
    png("rec_stop.png", 28, 28, stop)
    png("soundbar_mono.png", 238, 45, bar)
    png("btn_Broadcast.png", 30, 30, broadcast)


def page_badge(x, y, w=80, h=24, r=10):
    # The PDF viewer's page-number plate: a dark pill; the 10-point ends are its caps.
    cx = min(max(x, r), w - 1 - r)
    cy = h // 2
    inside = (x - cx) ** 2 + ((y - cy) * (2 * r / float(h))) ** 2 <= r * r
    return (0, 0, 0, 150) if inside else (0, 0, 0, 0)


def slider_track(x, y, w=24, h=240):
    # The page slider's upright track: a thin rounded groove down the middle.
    half = 3
    cx = w // 2
    top, bottom = 4, h - 5
    cy = min(max(y, top + half), bottom - half)
    inside = (x - cx) ** 2 + (y - cy) ** 2 <= half * half
    if inside:
        return (255, 255, 255, 170)
    return (0, 0, 0, 60) if abs(x - cx) <= half + 2 and top <= y <= bottom else (0, 0, 0, 0)


def find_buttons(x, y, w=160, h=40, r=10):
    # The search strip behind its three buttons: a dark rounded panel with
    # a light ring where each button sits.
    cx = min(max(x, r), w - 1 - r)
    cy = min(max(y, r), h - 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    for i in range(3):
        d = ((x - (30 + 50 * i)) ** 2 + (y - h / 2) ** 2) ** 0.5
        if 13.5 <= d <= 15:
            return (220, 220, 225, 255)
    return (20, 20, 24, 190)


def pdf_pictures():
    png("page.png", 80, 24, page_badge)
    png("slider.png", 24, 240, slider_track)
    png("findSubbuttons.png", 160, 40, find_buttons)


def banner(r, g, b):
    # A flat panel with a lighter band: stands for a logo or photo.
    def pixel(x, y):
        band = 0.35 <= (y % 40) / 40.0 <= 0.65
        return (min(255, r + 60), min(255, g + 60), min(255, b + 60), 255) if band else (r, g, b, 255)
    return pixel


def info_pictures():
    png("InfoLogo.png", 280, 60, banner(40, 70, 120))
    png("QNLogo.png", 32, 32, banner(120, 60, 40))
    png("teamtarnwick.png", 280, 140, banner(60, 110, 70))
    png("public_pref_capture.png", 280, 120, banner(90, 90, 110))


def camera_button(x, y, s=100):
    # The camera screen's start button and tab picture: a camera body with a
    # lens and a flash.
    body = 12 <= x <= 87 and 30 <= y <= 79
    hump = 34 <= x <= 60 and 20 <= y <= 30
    d = ((x - 50) ** 2 + (y - 55) ** 2) ** 0.5
    if d <= 9:
        return (120, 170, 230, 255)
    if d <= 18:
        return (40, 44, 52, 255)
    if 70 <= x <= 80 and 36 <= y <= 42:
        return (250, 230, 140, 255)
    return (90, 96, 110, 255) if body or hump else (0, 0, 0, 0)


def photo_button(x, y, s=100):
    # The library button: a framed picture of a sun over a hill.
    frame = 10 <= x <= 89 and 18 <= y <= 81
    inner = 16 <= x <= 83 and 24 <= y <= 75
    if frame and not inner:
        return (235, 235, 240, 255)
    if not inner:
        return (0, 0, 0, 0)
    if (x - 64) ** 2 + (y - 38) ** 2 <= 49:
        return (250, 200, 60, 255)
    if y >= min(54 + 0.012 * (x - 32) ** 2, 60 + 0.015 * (x - 72) ** 2):  # two hills
        return (70, 150, 80, 255)
    return (140, 190, 240, 255)


def signup_logo(x, y, w=280, h=60, r=12):
    # The signup screen's heading: a blue plate with a white ring at its left.
    cx = min(max(x, r), w - 1 - r)
    cy = min(max(y, r), h - 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    d = ((x - 34) ** 2 + (y - h / 2) ** 2) ** 0.5
    if 14 <= d <= 20:
        return (255, 255, 255, 255)
    if 62 <= x <= 250 and y in range(22, 39) and (y - 22) % 8 < 3:
        return (210, 225, 245, 255)
    return mix((60, 110, 190), (30, 60, 120), y / float(h)) + (255,)


def camera_pictures():
    png("btn_Camera.png", 100, 100, camera_button)
    png("btn_Photo.png", 100, 100, photo_button)
    png("logo.png", 280, 60, signup_logo)


if __name__ == "__main__":
    png("dialogue.png", 48, 48, dialogue)
    png("check.png", 37, 37, check)
    png("Shake_L.png", 70, 64, phone(-1))
    png("Shake_R.png", 70, 64, phone(1))
    png("sound.png", 70, 64, speaker(True))
    png("sound_s.png", 70, 64, speaker(False))
    png("bn_Shake.png", 30, 30, shake_button)
    png("Unknown.png", 320, 160, unknown)
    themed_pictures()
    status_pictures()
    file_list_pictures()
    music_pictures()
    recorder_pictures()
    pdf_pictures()
    info_pictures()
    camera_pictures()
