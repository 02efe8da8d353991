#!/usr/bin/python3
"""A peer that connects to a device's peer session and sends one scripted
transfer, well formed or not, then leaves. Frames: a four-byte big-endian
length, then a kind byte ("H" hello, "A" accept, "R" refuse, "D" data) and the
body; the data of a file transfer are the app's messages ("N" name, "S" size,
"D" a piece). Prints JSON events: {"event": "accepted"}, {"event": "done"}.

Scenarios beside the scripted transfers:
  silent_first       first opens a connection that never says hello and waits
                     for the device to close it ({"event": "silent", "closed":
                     true}), then connects properly and sends a good file;
  stall_after_piece  sends a name, a size of 4096 and one piece of 1024 bytes,
                     then goes quiet with the connection open until the device
                     ends it ({"event": "ended_by_device", "ended": true});
  slow_reader        sends nothing; reads what the device sends through a small
                     receive buffer, slowly, writes each whole file into FOLDER
                     ({"event": "file", "name", "size"}) or reports a stream
                     that breaks the framing ({"event": "garbage", "why"}),
                     until the device ends the connection.

usage: misbehaving_peer.py PORT SCENARIO [FOLDER]"""

import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit  # noqa: E402


def frame(body):
    return struct.pack(">I", len(body)) + body


def data(message):
    return frame(b"D" + message)


def transfer(name, size_text, content):
    out = [b"N" + name, b"S" + size_text]
    pieces = [content[i:i + 1024] for i in range(0, len(content), 1024)] or [b""]
    out += [b"D" + p for p in pieces]
    return out


GOOD = b"good bytes\n" * 100

SCENARIOS = {
    # Sizes that are not a 31-bit decimal integer.
    "size_negative": transfer(b"neg.txt", b"-1", b"x"),
    "size_float": transfer(b"float.txt", b"1e3", b"x" * 1000),
    "size_blank": transfer(b"blank.txt", b" 12", b"x" * 12),
    "size_2_31": transfer(b"big.txt", b"2147483648", b"x"),
    "piece_past_size": transfer(b"past.txt", b"10", b"x" * 11),
    "name_parent": transfer(b"../x", b"3", b"abc"),
    "name_dotdot": transfer(b"..", b"3", b"abc"),
    "name_empty": transfer(b"", b"3", b"abc"),
    "name_nul": transfer(b"a\x00b", b"3", b"abc"),
    "name_control": transfer(b"a\x1bb", b"3", b"abc"),
    "name_bad_utf8": transfer(b"a\xffb", b"3", b"abc"),
    "name_folder": transfer(b"folder", b"3", b"abc"),
    "name_fifo": transfer(b"fifo", b"3", b"abc"),
    "replace_file": transfer(b"keep.txt", b"3", b"new"),
    "replace_link": transfer(b"link", b"3", b"new"),
    "new_name_mid_transfer": [b"Nfirst.txt", b"S100", b"D" + b"x" * 50] + transfer(b"second.txt", b"3", b"abc"),
    "drop_mid_transfer": [b"Nhalf.txt", b"S2048", b"D" + b"x" * 1024],
    "good": transfer(b"good.txt", str(len(GOOD)).encode(), GOOD),
}


def connect(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # Before the connection, so that the window stays small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.sendall(frame(b"Htarnwick\npeer-python\nPython peer"))
    head = s.recv(4, socket.MSG_WAITALL)
    if len(head) < 4:
        return None
    (n,) = struct.unpack(">I", head)
    body = s.recv(n, socket.MSG_WAITALL)
    return s if body[:1] == b"A" else None


def closed_by_device(s, timeout):
    """True when the device ends the connection within timeout seconds."""
    s.settimeout(timeout)
    try:
        while s.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


def silent_connection(port):
    t = socket.create_connection(("127.0.0.1", port))
    emit(event="silent", closed=closed_by_device(t, 60))
    t.close()


class SlowReader:
    """Reads a socket 4 KiB at a time with a pause after each read."""

    def __init__(self, s):
        self.s, self.buf = s, b""

    def exact(self, n):
        """n bytes; None when the connection ends first."""
        while len(self.buf) < n:
            chunk = self.s.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
            time.sleep(0.001)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def read_files(s, folder):
    """Reads the device's transfers into folder until it ends the connection."""
    # Long enough that the device's socket fills before anything is read.
    time.sleep(1)
    r = SlowReader(s)
    name, size, content = None, None, bytearray()
    while True:
        head = r.exact(4)
        if head is None:
            return
        (n,) = struct.unpack(">I", head)
        if n > 64 * 1024:
            emit(event="garbage", why=f"a frame of {n} bytes")
            return
        body = r.exact(n)
        if body is None:
            emit(event="garbage", why="the stream ends inside a frame")
            return
        if body[:2] == b"DN":
            name, size, content = body[2:].decode("utf-8", "replace"), None, bytearray()
        elif body[:2] == b"DS" and name is not None and size is None and body[2:].isdigit():
            size = int(body[2:])
        elif body[:2] == b"DD" and size is not None and len(content) + n - 2 <= size:
            content += body[2:]
        else:
            emit(event="garbage", why=f"unexpected message {body[:12]!r}")
            return
        if size is not None and len(content) == size and (body[:2] == b"DD"):
            with open(os.path.join(folder, os.path.basename(name)), "wb") as f:
                f.write(content)
            emit(event="file", name=name, size=size)
            name, size, content = None, None, bytearray()


def main():
    port, scenario = int(sys.argv[1]), sys.argv[2]
    if scenario == "silent_first":
        silent_connection(port)
        scenario = "good"
    s = connect(port, rcvbuf=4096 if scenario == "slow_reader" else 0)
    if s is None:
        emit(event="refused")
        return
    emit(event="accepted")
    if scenario == "slow_reader":
        read_files(s, sys.argv[3])
        emit(event="done")
        return
    if scenario == "stall_after_piece":
        for m in [b"Nstall.bin", b"S4096", b"D" + b"s" * 1024]:
            s.sendall(data(m))
        emit(event="ended_by_device", ended=closed_by_device(s, 120))
        emit(event="done")
        return
    if scenario == "second_client":
        # A second connection while the first stands: closed unheard.
        t = socket.create_connection(("127.0.0.1", port))
        try:
            t.sendall(frame(b"Htarnwick\npeer-second\nSecond"))
            for m in transfer(b"second_client.txt", b"3", b"abc"):
                t.sendall(data(m))
        except OSError:
            pass
        t.settimeout(30)
        try:
            closed = t.recv(1) == b""
        except OSError:
            closed = True
        emit(event="second", closed=closed)
        t.close()
    else:
        # The device may close the connection before all is sent (it ends a
        # peer that breaks the framing); that is not the peer's failure.
        try:
            if scenario == "oversized_frame":
                s.sendall(frame(b"D" + b"Noversized.txt"))
                s.sendall(struct.pack(">I", 64 * 1024 + 1) + b"D" + b"x" * (64 * 1024))
            else:
                for m in SCENARIOS[scenario]:
                    s.sendall(data(m))
        except OSError:
            pass
    # The device must see everything before the end of the connection.
    try:
        s.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    s.settimeout(30)
    try:
        while s.recv(4096):
            pass
    except OSError:
        pass
    emit(event="done")


if __name__ == "__main__":
    main()
