#!/usr/bin/python3
"""A crowd of local hosts in front of a device's peer picker, and a real peer
trying to pair through it. The device is found by its announcement on the
loopback broadcast port ANNOUNCE_PORT; its listening port is printed as
{"event": "ready", "port": N}.

The crowd: 64 addresses of 127.77.0.0/24, 4 connections each, all closed and
opened again together every 0.5 s; one that the device closes in between is
opened again at once from the same address. Four processes share it, so that
it keeps up with the device. What each crowd connection sends, by KIND:
  silent   nothing;
  partial  the first 4 bytes of a hello frame (its length), nothing more;
  random   64 random bytes;
  huge     a frame length of 2 GiB.

The real peer, from 127.0.0.1, every 2 s, just after the crowd has begun to
open its connections again: connects, says hello LATE seconds later (0: at
once) and waits for the device's answer. It was heard when a frame comes back
(the picker's user declined: a refusal); it was not when the connection ends
without one, or cannot be made, within 20 s. One event per try: {"event":
"try", "n": i, "heard": bool, "ms": the try's length}; at the end {"event":
"done", "heard": h, "tries": TRIES}. Every address is on this machine; the run
is bounded by TRIES and the time limit of a try, and ends when its input
closes.

usage: pairing_crowd.py ANNOUNCE_PORT KIND TRIES [LATE]"""

import os
import select
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit  # noqa: E402

HOSTS, PER_HOST, ROUND_S, TRY_EVERY_S = 64, 4, 0.5, 2.0
PROCESSES = 4
# The peer connects this long after the crowd begins a round.
WAVE_S = 0.002
# A try that is neither answered nor ended in this time is a miss: a full
# accept queue drops the handshake without a word, and it is sent again only
# after 1, 3, 7 and 15 s; or the answer never comes.
TRY_LIMIT_S = 20.0


def frame(body):
    return struct.pack(">I", len(body)) + body


HELLO = frame(b"Htarnwick\npeer-real\nReal peer")
PAYLOADS = {
    "silent": b"",
    "partial": HELLO[:4],
    "random": None,  # fresh for every connection
    "huge": struct.pack(">I", 2 ** 31),
}


def device_port(announce_port):
    """The listening port the device announces, or None after 60 s."""
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.bind(("0.0.0.0", announce_port))
    u.settimeout(1)
    end = time.monotonic() + 60
    try:
        while time.monotonic() < end:
            try:
                msg = u.recv(2048).decode("utf-8", "replace").split("\n")
            except socket.timeout:
                continue
            if len(msg) == 5 and msg[0] == "tarnwick-peer 1" and msg[1] == "tarnwick" and msg[3].isdigit():
                return int(msg[3])
        return None
    finally:
        u.close()


def crowd(port, kind, hosts, beat, parent):
    """Runs one share of the crowd while the process parent lives: every
    half second all its connections are opened again, and between the beats
    one that the device closes is opened again at once, from the same
    host."""
    held, poller = {}, select.poll()  # fd: [socket, host, its bytes sent]

    def open_one(h):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((f"127.77.0.{h + 1}", 0))
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        held[s.fileno()] = [s, h, False]
        poller.register(s, select.POLLIN | select.POLLOUT)

    def close_one(fd):
        poller.unregister(fd)
        held.pop(fd)[0].close()

    while os.getppid() == parent:
        for fd in list(held):
            close_one(fd)
        for _ in range(PER_HOST):
            for h in hosts:
                open_one(h)
        beat += ROUND_S
        while time.monotonic() < beat:
            for fd, ev in poller.poll(max(0, int(1000 * (beat - time.monotonic())))):
                entry = held.get(fd)
                if entry is None:
                    continue
                if ev & (select.POLLIN | select.POLLERR | select.POLLHUP):
                    close_one(fd)
                    open_one(entry[1])
                elif ev & select.POLLOUT:
                    if not entry[2] and kind != "silent":
                        payload = PAYLOADS[kind]
                        try:
                            entry[0].send(os.urandom(64) if payload is None else payload)
                        except OSError:
                            pass
                    entry[2] = True
                    poller.modify(fd, select.POLLIN)


def heard_once(port, late):
    """True when the device answers a hello, False when it ends it unheard
    or the connection cannot be made in time."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    end = time.monotonic() + TRY_LIMIT_S
    try:
        s.settimeout(TRY_LIMIT_S)
        s.connect(("127.0.0.1", port))
        time.sleep(late)
        s.sendall(HELLO)
        s.settimeout(max(0.1, end - time.monotonic()))
        return len(s.recv(4, socket.MSG_WAITALL)) == 4
    except OSError:
        return False
    finally:
        s.close()


if __name__ == "__main__":
    announce_port, kind, tries = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    late = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
    if kind not in PAYLOADS:
        sys.exit("unknown crowd " + kind)
    port = device_port(announce_port)
    if port is None:
        sys.exit("no announcement heard")
    emit(event="ready", port=port)
    # All the crowd's processes on one beat.
    beat = time.monotonic() + ROUND_S
    shares = []
    # Taken before the fork: a share that asked only once it began would
    # take whoever adopted it, had the crowd been killed meanwhile, for its
    # parent, and run for ever.
    parent = os.getpid()
    for k in range(PROCESSES):
        pid = os.fork()
        if pid == 0:
            try:
                time.sleep(max(0.0, beat - time.monotonic()))
                crowd(port, kind, range(k, HOSTS, PROCESSES), beat, parent)
            finally:
                os._exit(0)
        shares.append(pid)

    ending = threading.Lock()

    def end(code):
        with ending:
            for pid in shares:
                os.kill(pid, signal.SIGTERM)
                os.waitpid(pid, 0)
            os._exit(code)

    # Ended with its input, whatever it is doing.
    threading.Thread(target=lambda: (sys.stdin.read(), end(0)), daemon=True).start()
    heard = 0
    for i in range(tries):
        # Among the crowd's new connections.
        beat += TRY_EVERY_S
        while beat + WAVE_S < time.monotonic():  # the try before took long
            beat += ROUND_S
        time.sleep(max(0.0, beat + WAVE_S - time.monotonic()))
        started = time.monotonic()
        h = heard_once(port, late)
        heard += h
        emit(event="try", n=i, heard=h, ms=round(1000 * (time.monotonic() - started)))
    emit(event="done", heard=heard, tries=tries)
    end(0)
