#!/usr/bin/python3
"""Makes what the demo's camera, album, microphone, music services and
address book offer, at run time with ffmpeg (nothing is downloaded):

    demo-media.py WORK HOME

WORK/camera      the camera's capture source: a landscape picture, a portrait
                 stored on its side with the EXIF orientation 6 (shown
                 upright), a PNG and a short movie with sound
WORK/microphone.wav  what the microphone "hears": a tune of a few seconds,
                 read at real pace and again from the start
WORK/songs       the songs the music-search double offers for download
HOME/DCIM        the photo album (camera roll) with two pictures
HOME/MediaLibrary  the device's music library: a playlist of two songs
HOME/AddressBook two contacts with mail addresses

Prints one JSON object: the songs offered, {"file", "title", "artist"}."""

import json
import math
import os
import struct
import subprocess
import sys
import wave


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args], check=True)


def picture(path, source, size, extra_filter=""):
    """One frame of an ffmpeg test source as a JPEG or PNG."""
    chain = f"{source}=size={size}:rate=1"
    codec = "png" if path.endswith(".png") else "mjpeg"
    ffmpeg("-f", "lavfi", "-i", chain, "-frames:v", "1", *(["-vf", extra_filter] if extra_filter else []),
           "-c:v", codec, "-q:v", "3", "-f", "image2", "-update", "1", path)


def with_orientation(jpeg, orientation):
    """The JPEG with an EXIF block carrying only the orientation, right after
    its start marker (a big-endian TIFF with one IFD entry)."""
    if jpeg[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG")
    tiff = b"MM\x00\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1) + \
        struct.pack(">HHIHH", 0x0112, 3, 1, orientation, 0) + struct.pack(">I", 0)
    body = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(body) + 2) + body + jpeg[2:]


def tune(path, notes, rate=22050, note_s=0.45):
    """A mono 16-bit WAV playing the notes (Hz, 0 for a rest) one after
    another, each fading out so that the meters move."""
    frames = bytearray()
    n = int(rate * note_s)
    for f in notes:
        for i in range(n):
            v = 0.0 if f == 0 else math.sin(2 * math.pi * f * i / rate) * (1 - i / n) * 0.6
            frames += struct.pack("<h", int(v * 32767))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def song(path, title, artist, album, notes):
    """An MP3 of the notes with ID3v2.3 title, artist and album."""
    wav = path + ".wav"
    tune(wav, notes)
    ffmpeg("-i", wav, "-codec:a", "libmp3lame", "-b:a", "96k", "-id3v2_version", "3",
           "-metadata", f"title={title}", "-metadata", f"artist={artist}", "-metadata", f"album={album}", path)
    os.remove(wav)


def main():
    work, home = sys.argv[1], sys.argv[2]
    C, D, E, F, G, A, B, C2 = 262, 294, 330, 349, 392, 440, 494, 523

    camera = os.path.join(work, "camera")
    os.makedirs(camera, exist_ok=True)
    picture(os.path.join(camera, "garden.jpg"), "testsrc2", "640x480")
    # The portrait: colour bars 240 wide and 320 high, stored turned a
    # quarter anticlockwise (320 by 240); orientation 6 turns it back.
    sideways = os.path.join(work, "sideways.jpg")
    picture(sideways, "smptebars", "240x320", "transpose=2")
    with open(sideways, "rb") as f:
        data = with_orientation(f.read(), 6)
    os.remove(sideways)
    with open(os.path.join(camera, "portrait.jpg"), "wb") as f:
        f.write(data)
    picture(os.path.join(camera, "chart.png"), "rgbtestsrc", "320x240")
    # Four seconds with a tone, in what browsers and the app's reader play.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=15:duration=4",
           "-f", "lavfi", "-i", "sine=frequency=523:duration=4",
           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline", "-c:a", "aac", "-b:a", "64k",
           "-movflags", "+faststart", "-shortest", os.path.join(camera, "clip.mp4"))

    tune(os.path.join(work, "microphone.wav"), [C, E, G, C2, 0, G, E, C, 0, D, F, A, 0, B, G, D, 0, C] * 2)

    songs_dir = os.path.join(work, "songs")
    os.makedirs(songs_dir, exist_ok=True)
    offered = [
        ("Harbour-Lights.mp3", "Harbour Lights", "The Loopbacks", [C, E, G, E, C, 0, G, A, G, E] * 4),
        ("Morning-Relay.mp3", "Morning Relay", "Tunnel Address", [D, F, A, F, D, 0, A, B, A, F] * 4),
        ("Quiet-Namespace.mp3", "Quiet Namespace", "The Loopbacks", [E, G, B, G, E, 0, B, C2, B, G] * 4),
    ]
    for name, title, artist, notes in offered:
        song(os.path.join(songs_dir, name), title, artist, "Demo Songs", notes)

    album = os.path.join(home, "DCIM", "100APPLE")
    os.makedirs(os.path.join(album, ".MISC"), exist_ok=True)
    for i, source in enumerate(["mandelbrot", "testsrc"], 1):
        picture(os.path.join(album, f"IMG_{i:04d}.JPG"), source, "640x480")
        picture(os.path.join(album, ".MISC", f"IMG_{i:04d}.THM"), source, "160x120")

    library = os.path.join(home, "MediaLibrary")
    os.makedirs(library, exist_ok=True)
    song(os.path.join(library, "evening.mp3"), "Evening Frames", "Demo Band", "Library Songs", [G, E, C, 0, A, F, D] * 5)
    song(os.path.join(library, "walk.mp3"), "Walking Bass", "Demo Band", "Library Songs", [C, C, G, G, A, A, G, 0] * 4)
    with open(os.path.join(library, "Demo mix.m3u8"), "w") as f:
        f.write("#EXTM3U\n#PLAYLIST:Demo mix\n#EXTINF:16,Demo Band - Evening Frames\nevening.mp3\n"
                "#EXTINF:14,Demo Band - Walking Bass\nwalk.mp3\n")

    contacts = os.path.join(home, "AddressBook")
    os.makedirs(contacts, exist_ok=True)
    with open(os.path.join(contacts, "friends.vcf"), "w") as f:
        for given, family, mail in [("Ada", "Lindqvist", "ada@example.org"), ("Ben", "Okafor", "ben@example.net")]:
            f.write(f"BEGIN:VCARD\r\nVERSION:3.0\r\nN:{family};{given};;;\r\nFN:{given} {family}\r\n"
                    f"EMAIL;TYPE=INTERNET:{mail}\r\nEND:VCARD\r\n")

    print(json.dumps([{"file": n, "title": t, "artist": a} for n, t, a, _ in offered]))


if __name__ == "__main__":
    main()
