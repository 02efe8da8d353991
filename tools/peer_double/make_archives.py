#!/usr/bin/python3
"""Writes keyed archives for the proximity tests into a folder, one file per
case: well-formed ones made with plistlib (keyed-archiver shape, references as
plistlib.UID) and crafted binary property lists that a strict reader must
refuse (a reference cycle, deep nesting, shared references that multiply,
more than 64 KiB, values of other kinds).

usage: make_archives.py FOLDER"""

import os
import plistlib
import struct
import sys


def keyed(entries, classname="NSDictionary", value_uids=None):
    keys = list(entries.keys())
    values = list(entries.values())
    n = len(keys)
    objects = ["$null"]
    root = {
        "NS.keys": [plistlib.UID(2 + i) for i in range(n)],
        "NS.objects": value_uids or [plistlib.UID(2 + n + i) for i in range(n)],
        "$class": plistlib.UID(2 + 2 * n),
    }
    objects.append(root)
    objects += keys + values
    objects.append({"$classname": classname, "$classes": [classname, "NSObject"]})
    return plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver",
                           "$top": {"root": plistlib.UID(1)}, "$objects": objects},
                          fmt=plistlib.FMT_BINARY)


def raw_bplist(objects, top=0):
    """objects: encoded bodies, references one byte each."""
    out = bytearray(b"bplist00")
    offsets = []
    for o in objects:
        offsets.append(len(out))
        out += o
    table = len(out)
    for off in offsets:
        out += struct.pack(">H", off)
    out += bytes(6) + bytes([2, 1]) + struct.pack(">QQQ", len(objects), top, table)
    return bytes(out)


def cases():
    c = {}
    c["both_keys"] = keyed({"MyURL": "http://a.example/my.txt", "TarnwickURL": "http://b.example/photo.JPG"})
    c["tarnwick_only"] = keyed({"TarnwickURL": "https://host.example/dir/pic.jpeg"})
    c["my_only"] = keyed({"MyURL": "http://a.example/mine"})
    c["javascript"] = keyed({"TarnwickURL": "javascript:alert(1)//x.png"})
    c["japanese"] = keyed({"TarnwickURL": "http://h.example/\u5199\u771f.png"})
    c["mutable_class"] = keyed({"TarnwickURL": "http://h.example/a.gif"}, classname="NSMutableDictionary")
    c["not_a_dictionary"] = keyed({"TarnwickURL": "http://h.example/a.gif"}, classname="NSArray")
    # A value that is a number, not a text.
    c["number_value"] = plistlib.dumps({"$version": 100000, "$archiver": "NSKeyedArchiver",
                                        "$top": {"root": plistlib.UID(1)},
                                        "$objects": ["$null", {"NS.keys": [plistlib.UID(2)],
                                                               "NS.objects": [plistlib.UID(3)],
                                                               "$class": plistlib.UID(4)},
                                                     "TarnwickURL", 42,
                                                     {"$classname": "NSDictionary", "$classes": ["NSDictionary"]}]},
                                       fmt=plistlib.FMT_BINARY)
    # A reference out of the objects.
    c["uid_out_of_range"] = keyed({"TarnwickURL": "http://h.example/a.gif"}, value_uids=[plistlib.UID(99)])
    c["plain_dictionary"] = plistlib.dumps({"TarnwickURL": "http://h.example/a.gif"}, fmt=plistlib.FMT_BINARY)
    c["xml_form"] = plistlib.dumps({"TarnwickURL": "http://h.example/a.gif"})
    # More than 64 KiB.
    c["oversize"] = keyed({"TarnwickURL": "http://h.example/" + "a" * (64 * 1024)})
    # An array that holds itself.
    c["cycle_self"] = raw_bplist([b"\xa1\x00"])
    # Two arrays that hold each other.
    c["cycle_pair"] = raw_bplist([b"\xa1\x01", b"\xa1\x00"])
    # Forty arrays, each inside the next.
    c["deep"] = raw_bplist([bytes([0xA1, i + 1]) for i in range(40)] + [b"\x50"])
    # Twelve arrays, each holding the next three times: 3^12 leaves from 13
    # objects, shallow enough for the depth bound.
    c["shared_blowup"] = raw_bplist([bytes([0xA3, i + 1, i + 1, i + 1]) for i in range(12)] + [b"\x50"])
    # An offset table pointing past the objects.
    bad = bytearray(raw_bplist([b"\x50"]))
    bad[-32 - 2:-32] = struct.pack(">H", 0xFFF0)
    c["bad_offset"] = bytes(bad)
    c["truncated"] = c["tarnwick_only"][:-40]
    return c


def main():
    folder = sys.argv[1]
    for name, data in cases().items():
        with open(os.path.join(folder, name + ".plist"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
