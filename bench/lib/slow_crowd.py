#!/usr/bin/env python3
"""One crowd of slow clients against a running server, and the owner's wait.

    slow_crowd.py TARGET PORT KIND ARRIVE OWNER SOURCE:COUNT [SOURCE:COUNT ...]

The crowd's connections go from each SOURCE address to TARGET:PORT (COUNT
of them each), each doing KIND:
  never    GET /large.bin with a 2 KiB receive buffer, nothing of it read
  unread   the same with the system's receive buffer: its kernel takes a
           window's worth at once, its reader nothing
  read     the same, 250 bytes read every 250 ms (1,000 bytes a second)
  put      PUT /dav/<n>.bin with a Content-Length of 1,000,000 and
           credentials, a byte of the body every 2 s
  chunked  the same with a chunked body
A connection the server ends is made again 100 ms later. ARRIVE seconds
after the crowd began, the owner asks for /hello from OWNER; the script
prints the seconds from the owner's arrival to the whole answer (or
"none" after 60 s), and how many of the crowd's connections were busy as
meant when the owner came (a response coming, or a body not answered yet).
"""
import base64
import select
import socket
import sys
import threading
import time

target, port, kind, arrive, owner = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
groups = [(g.rsplit(":", 1)[0], int(g.rsplit(":", 1)[1])) for g in sys.argv[6:]]
family = socket.AF_INET6 if ":" in target else socket.AF_INET
never = kind in ("never", "unread")
credentials = "Authorization: Basic " + base64.b64encode(b"alice:wonderland").decode() + "\r\n"


def request(n):
    if kind in ("never", "unread", "read"):
        return "GET /large.bin HTTP/1.1\r\nHost: crowd\r\n\r\n"
    head = "PUT /dav/crowd%d.bin HTTP/1.1\r\nHost: crowd\r\n%s" % (n, credentials)
    if kind == "put":
        return head + "Content-Length: 1000000\r\n\r\n"
    return head + "Transfer-Encoding: chunked\r\n\r\nF4240\r\n"


class Member:
    def __init__(self, source, n):
        self.source, self.n, self.sock, self.due, self.reopen = source, n, None, 0.0, 0.0
        self.seen_answer = False

    def open(self, now):
        s = socket.socket(family, socket.SOCK_STREAM)
        if kind in ("never", "read"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        try:
            s.bind((self.source, 0))
            s.settimeout(5)
            s.connect((target, port))
            s.sendall(request(self.n).encode())
            s.setblocking(False)
        except OSError:
            s.close()
            self.reopen = now + 0.1
            return
        self.sock = s
        self.seen_answer = False
        self.due = now + (0.25 if kind == "read" else 2.0)


def end(m, now):
    m.sock.close()
    m.sock = None
    m.reopen = now + 0.1


def step(members, now):
    for m in members:
        if m.sock is None:
            if now >= m.reopen:
                m.open(now)
            continue
        ev = select.select([m.sock] if not never else [], [], [m.sock], 0)
        try:
            if never:
                # Never read: a reset is the only end it can see.
                if m.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    end(m, now)
                continue
            if now < m.due and not ev[2]:
                continue
            if kind == "read":
                m.due = now + 0.25
                got = m.sock.recv(250)
                if got == b"":
                    end(m, now)
                elif got.startswith(b"HTTP/1.1 200"):
                    m.seen_answer = True
            elif now >= m.due:
                m.due = now + 2.0
                m.sock.send(b"b")
        except BlockingIOError:
            pass
        except OSError:
            end(m, now)


def owner_fetch():
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((owner, 0))
    s.settimeout(60)
    t0 = time.monotonic()
    try:
        s.connect((target, port))
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: owner\r\nConnection: close\r\n\r\n")
        got = b""
        while True:
            b = s.recv(4096)
            if not b:
                break
            got += b
    except OSError:
        got = b""
    finally:
        s.close()
    took = time.monotonic() - t0
    return took if got.startswith(b"HTTP/1.1 200") and got.endswith(b"hello\n") else None


members = []
for source, count in groups:
    for i in range(count):
        members.append(Member(source, len(members)))
began = time.monotonic()
for m in members:
    m.open(time.monotonic())
result = {}


def busy(m):
    """Whether a member does what it is meant to: its response is coming
    (never, unread, read), or nothing has been answered to its body yet (put,
    chunked)."""
    if m.sock is None:
        return False
    try:
        head = m.sock.recv(12, socket.MSG_PEEK)
    except BlockingIOError:
        return kind not in ("never", "unread", "read") or m.seen_answer
    except OSError:
        return False
    if kind in ("never", "unread", "read"):
        m.seen_answer = m.seen_answer or head == b"HTTP/1.1 200"
        return m.seen_answer
    return False


def owner_thread():
    time.sleep(max(0.0, began + arrive - time.monotonic()))
    result["came"] = time.monotonic() - began
    result["took"] = owner_fetch()


while time.monotonic() < began + arrive - 0.1:
    step(members, time.monotonic())
    time.sleep(0.05)
busy_at_arrival = sum(1 for m in members if busy(m))
t = threading.Thread(target=owner_thread)
t.start()
while t.is_alive():
    step(members, time.monotonic())
    time.sleep(0.05)
for m in members:
    if m.sock is not None:
        m.sock.close()
took = result.get("took")
print("%s came %.2f s after the crowd began (%d of its %d connections busy), answered in %s"
      % (owner, result["came"], busy_at_arrival, len(members), "%.2f s" % took if took is not None else "none (60 s)"))
