#!/usr/bin/python3
"""Test peer of the relay tunnel client: a certificate authority made at run
time, an HTTPS broker with scripted replies, and a relay server that speaks
the banner, the version 1 and 2 handshakes, frames and keep-alives, can be
told to misbehave, records what it receives and can bridge DATA frames to a
Linux TUN device inside a private network namespace.

Written from the protocol descriptions alone, independently of the client.

Usage: relay_peer.py DIR SCRIPT_JSON
  DIR receives the CA (ca.pem) and the certificates, made on the first run
  and reused by later runs with the same DIR; DIR is the caller's temporary
  directory, and the caller removes it.
Prints one JSON object per line on stdout: first {"event": "ready", ...} with
the ports and paths, then one line per thing received. Reads commands (JSON
lines) on stdin:
  {"cmd": "frame", "type": T, "hex": "..."}   send a frame on the relay link
  {"cmd": "raw", "hex": "..."}                send bytes as they are
  {"cmd": "ping", "seq": N, "size": N}        send an ICMPv6 echo request to the
                                              stack's address in a DATA frame
  {"cmd": "close"}                            send CONN_CLOSE and close
  {"cmd": "reset"}                            reset the relay connection
  {"cmd": "quit"}
"""

import fcntl
import hashlib
import json
import os
import random
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit, make_ca, make_leaf  # noqa: E402


# ---- certificates ----------------------------------------------------------

def make_certificates(d):
    """A CA, a broker certificate for localhost, a relay certificate for
    127.0.0.1, one with the wrong names, and one from an unknown CA."""
    make_ca(d, "ca", "/CN=Tarnwick Test CA")
    make_ca(d, "other_ca", "/CN=Unknown Test CA")
    make_leaf(d, "broker", "localhost", "DNS:localhost", "ca")
    make_leaf(d, "relay", "127.0.0.1", "IP:127.0.0.1", "ca")
    make_leaf(d, "wrong", "wrong.example", "DNS:wrong.example,IP:127.0.0.2", "ca")
    make_leaf(d, "untrusted", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", "other_ca")


def server_context(d, cert, tls_max=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if tls_max == "1.0":
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1
        ctx.set_ciphers("ALL:@SECLEVEL=0")
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        if tls_max == "1.2":
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        ctx.set_ciphers("ALL:@SECLEVEL=1")
    ctx.load_cert_chain(f"{d}/{cert}.pem", f"{d}/{cert}.key")
    return ctx


# ---- broker ------------------------------------------------------------------

class Broker:
    """Answers each POST with the next scripted reply: {"body": text} or
    {"raw": text} (whole reply) or {"close": true} (close at once) or
    {"big": n} (n bytes of body)."""

    def __init__(self, d, script, relay_port):
        self.relay_port = relay_port
        self.replies = script.get("broker", [])
        self.count = 0
        cert = script.get("broker_cert", "broker")
        self.ctx = server_context(d, cert)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, raw):
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            emit(event="broker_tls_failed", error=str(e))
            raw.close()
            return
        try:
            data = b""
            conn.settimeout(10)
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v.strip())
            while len(body) < length:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                body += chunk
            fields = {}
            for item in body.decode().split("&"):
                k, _, v = item.partition("=")
                fields[k] = v
            reply = self.replies[min(self.count, len(self.replies) - 1)] if self.replies else {"body": ""}
            self.count += 1
            emit(event="broker_request", n=self.count, request_line=head.split(b"\r\n")[0].decode(),
                 fields=sorted(fields), account=fields.get("self.account.name", ""),
                 password_ok=fields.get("self.account.password") == "pw-secret",
                 protocol_version=fields.get("client.protocol.version", ""))
            if reply.get("close"):
                pass
            elif "raw" in reply:
                conn.sendall(reply["raw"].encode())
            else:
                text = reply.get("body", "").replace("{relay_port}", str(self.relay_port))
                if "big" in reply:
                    text = "x" * reply["big"]
                payload = text.encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                             + str(len(payload)).encode() + b"\r\nConnection: close\r\n\r\n" + payload)
            try:
                conn.unwrap()
            except (ssl.SSLError, OSError):
                pass
        except (ssl.SSLError, OSError) as e:
            emit(event="broker_error", error=str(e))
        finally:
            conn.close()


# ---- relay -------------------------------------------------------------------

ACCOUNT, PASSWORD = "alice", "pw-secret"


def md5hex(s):
    return hashlib.md5(s.encode()).hexdigest()


class TunBridge:
    """A TUN device moved into a private network namespace, with seeded
    loss, duplication and reordering towards Linux."""

    def __init__(self, script):
        self.ns = f"tarnrelay{os.getpid()}"
        self.name = f"trl{os.getpid() % 100000}"
        subprocess.run(["ip", "netns", "del", self.ns], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        self.fd = os.open("/dev/net/tun", os.O_RDWR)
        ifr = struct.pack("16sH", self.name.encode(), 0x0001 | 0x1000)  # IFF_TUN | IFF_NO_PI
        fcntl.ioctl(self.fd, 0x400454CA, ifr)  # TUNSETIFF
        ns = self.ns
        for cmd in (["ip", "link", "set", self.name, "netns", ns],
                    ["ip", "-n", ns, "link", "set", "lo", "up"],
                    ["ip", "-n", ns, "link", "set", self.name, "mtu", "1500"],
                    ["ip", "-n", ns, "addr", "add", script.get("linux_address", "2001:db8:1:2::2/64"),
                     "dev", self.name, "nodad"],
                    ["ip", "-n", ns, "link", "set", self.name, "up"]):
            subprocess.run(cmd, check=True)
        imp = script.get("impair", {})
        self.rng = random.Random(imp.get("seed", 1))
        self.drop = imp.get("drop", 0.0)
        self.dup = imp.get("dup", 0.0)
        self.reorder = imp.get("reorder", 0.0)
        self.held = None
        self.lock = threading.Lock()

    def to_linux(self, packet):
        if not (self.drop or self.dup or self.reorder):
            os.write(self.fd, packet)
            return
        with self.lock:
            if self.rng.random() < self.drop:
                return
            out = [packet]
            if self.rng.random() < self.dup:
                out.append(packet)
            if self.held is not None:
                out.append(self.held)
                self.held = None
            elif self.rng.random() < self.reorder:
                self.held = out.pop(0)
            for p in out:
                os.write(self.fd, p)

    def close(self):
        os.close(self.fd)
        subprocess.run(["ip", "netns", "del", self.ns], stderr=subprocess.DEVNULL)


class Relay:
    def __init__(self, d, script):
        self.s = script
        self.version = script.get("version", 1)
        self.ctx = server_context(d, script.get("relay_cert", "relay"), script.get("tls_max"))
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.sock2 = None
        if self.version == 2:
            self.sock2 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock2.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.sock2.bind(("127.0.0.1", 0))
            self.sock2.listen(8)
        self.challenge = script.get("challenge", "chal123")
        self.challenge2 = "second456"
        self.conn = None        # where replies and frames to the client go
        self.frames_in = None   # where the client's frames come from
        self.send_lock = threading.Lock()
        self.tun = TunBridge(script) if script.get("tun") else None
        threading.Thread(target=self.serve, daemon=True).start()

    # -- wire helpers --
    def send(self, conn, data):
        with self.send_lock:
            conn.sendall(data)

    def frame(self, ftype, body=b""):
        return struct.pack("!BBH", self.version, ftype, len(body) & 0x0FFF) + body

    def accept_tls(self, lsock):
        raw, _ = lsock.accept()
        # Frames go out one packet at a time: without this, Nagle holds each
        # small frame until the client's delayed acknowledgement.
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = self.ctx.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            emit(event="relay_tls_failed", error=str(e))
            raw.close()
            return None
        emit(event="relay_connected", tls=conn.version(), cipher=conn.cipher()[0])
        return conn

    def serve(self):
        while True:
            try:
                conn = self.accept_tls(self.sock)
            except OSError:
                return
            if conn is None:
                continue
            try:
                self.session(conn)
            except (ssl.SSLError, OSError, ConnectionError) as e:
                emit(event="relay_error", error=str(e))
            emit(event="relay_session_end")

    def reply_for(self, cmd):
        s = self.s
        replies = s.get("replies", {})
        if cmd in replies:
            return replies[cmd]
        default = {
            "UA": "200 OK",
            "USER": f"200 <{self.challenge}>",
            "PASS": "200 OK",
            "SESSION": "200 OK",
            "ROUTE": ["200 OK", "0.0.0.0/0", "."],
            "IPADDR": "200 " + s.get("ipaddr", "2001:db8:1:2::77/64"),
            "DNSADDR": ["200 OK"] + s.get("dns", []) + ["."],
            "LINK": "200 OK",
        }
        if cmd == "PASS" and self.version == 2:
            return ["200 OK", f"<{self.challenge2}>", "<127.0.0.1>",
                    f"<{self.sock2.getsockname()[1]}>", "."]
        return default.get(cmd, "500 unknown")

    def write_text(self, conn, text):
        data = text.encode()
        if self.s.get("one_byte_at_a_time"):
            for i in range(len(data)):
                self.send(conn, data[i:i + 1])
                time.sleep(0.002)
        else:
            self.send(conn, data)

    def session(self, conn):
        self.conn = conn
        self.frames_in = conn
        banner = self.s.get("banner", "Relay/1.0/PPP/1")
        if self.s.get("reset_after_banner_line"):
            self.write_text(conn, banner + "\r\n")
            self.reset(conn)
            return
        if self.s.get("silent_handshake"):
            self.drain_until_closed(conn)
            return
        self.write_text(conn, banner + "\r\n")
        buf = b""
        reader = conn
        while True:
            while b"\n" not in buf:
                chunk = reader.recv(4096)
                if not chunk:
                    emit(event="relay_eof", phase="handshake")
                    return
                buf += chunk
            line, _, buf = buf.partition(b"\n")
            text = line.decode(errors="replace").rstrip("\r")
            cmd = text.split(" ", 1)[0]
            ev = {"event": "line", "cmd": cmd, "crlf": line.endswith(b"\r")}
            if cmd == "PASS":
                ev["response_ok"] = text[5:39] == f"<{md5hex(self.challenge + ACCOUNT + PASSWORD)}>"
                rest = text[39:]
                ev["unique_len"] = len(rest) - 2 if rest.startswith("<") and rest.endswith(">") else -1
            elif cmd == "SESSION":
                ev["response_ok"] = text == f"SESSION <{md5hex(PASSWORD + ACCOUNT + self.challenge2)}>"
            else:
                ev["text"] = text
            emit(**ev)
            if self.s.get("reset_on") == cmd:
                self.reset(conn)
                return
            reply = self.reply_for(cmd)
            if cmd in ("PASS", "SESSION") and not ev["response_ok"] and cmd not in self.s.get("replies", {}):
                reply = "401 wrong response" if cmd == "PASS" else "400 wrong response"
            lines = reply if isinstance(reply, list) else [reply]
            data = "".join(l + "\r\n" for l in lines)
            if cmd == "PASS" and self.version == 2:
                self.write_text(conn, data)
                second = self.accept_tls(self.sock2)
                if second is None:
                    return
                self.conn = second
                reader = second
                buf = b""
                continue
            if cmd == "SESSION":
                # Version 2: SESSION came on the second connection, which
                # carries everything to the client from now on; the client's
                # requests and frames keep coming on the first.
                reader = conn
                buf = b""
            if cmd == "LINK" and lines[0].startswith("200"):
                first = bytes.fromhex(self.s.get("first_frame_hex", ""))
                extra = self.frame(0, first) if first else b""
                self.write_text(self.conn, data) if not extra else self.send(self.conn, data.encode() + extra)
                emit(event="linked")
                break
            self.write_text(self.conn, data)
            if lines[0][:3] not in ("200",):
                continue
        self.linked(buf)

    def linked(self, buf):
        if self.tun is not None:
            threading.Thread(target=self.tun_reader, daemon=True).start()
        conn = self.frames_in
        stop_reading = self.s.get("stop_reading_after_link")
        if stop_reading:
            emit(event="stopped_reading")
            threading.Thread(target=self.flood_pings, daemon=True).start()
            self.wait_quit_or_close(conn)
            return
        # Every whole frame of what one read gave is taken in place; only a
        # partial frame is carried over to the next read.
        buf = bytearray(buf)
        at = 0
        while True:
            while len(buf) - at < 4 or len(buf) - at < 4 + (((buf[at + 2] & 0x0F) << 8) | buf[at + 3]):
                chunk = conn.recv(65536)
                if not chunk:
                    emit(event="relay_eof", phase="linked")
                    return
                del buf[:at]
                at = 0
                buf += chunk
            ver, ftype = buf[at], buf[at + 1]
            ln = ((buf[at + 2] & 0x0F) << 8) | buf[at + 3]
            body = bytes(buf[at + 4:at + 4 + ln])
            at += 4 + ln
            if ftype != 0 or not self.tun:
                emit(event="frame", type=ftype, len=ln, version=ver)
            if ftype == 0 and self.tun is not None:
                self.tun.to_linux(body)
            elif ftype == 2 and self.s.get("echo", "answer") == "answer":
                self.send(self.conn, self.frame(4))
            elif ftype == 1:
                emit(event="conn_close_received")
                time.sleep(0.2)
                return

    def echo_request(self, seq, size):
        src = socket.inet_pton(socket.AF_INET6, "2001:db8:1:2::2")
        dst = socket.inet_pton(socket.AF_INET6, "2001:db8:1:2::1")
        icmp = struct.pack("!BBHHH", 128, 0, 0, 0x7777, seq & 0xFFFF) + bytes(size)
        data = src + dst + struct.pack("!I3xB", len(icmp), 58) + icmp
        total = 0
        for i in range(0, len(data), 2):
            total += (data[i] << 8) + (data[i + 1] if i + 1 < len(data) else 0)
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        icmp = icmp[:2] + struct.pack("!H", ~total & 0xFFFF) + icmp[4:]
        return struct.pack("!IHBB", 6 << 28, len(icmp), 58, 64) + src + dst + icmp

    def flood_pings(self):
        # Large echo requests to the stack: its replies fill the client's
        # path towards a relay that reads nothing.
        seq = 0
        while not self.closing:
            seq += 1
            packet = self.echo_request(seq, 1200)
            try:
                self.send(self.conn, self.frame(0, packet))
            except OSError:
                return
            if seq % 50 == 0:
                time.sleep(0.01)

    def tun_reader(self):
        # Packets that Linux has already queued leave together in one send
        # (one TLS record of up to 16 KiB), each still its own frame.
        while True:
            try:
                packet = os.read(self.tun.fd, 65536)
                data = [self.frame(0, packet)]
                size = len(data[0])
                while size < 12288 and select.select([self.tun.fd], [], [], 0)[0]:
                    more = self.frame(0, os.read(self.tun.fd, 65536))
                    data.append(more)
                    size += len(more)
            except OSError:
                return
            try:
                self.send(self.conn, b"".join(data))
            except OSError:
                return

    def drain_until_closed(self, conn):
        conn.settimeout(60)
        try:
            while conn.recv(4096):
                pass
        except (OSError, ssl.SSLError):
            pass

    def wait_quit_or_close(self, conn):
        # Neither read nor close: the client's writes pile up until its
        # socket buffers are full.
        while not self.closing:
            time.sleep(0.05)

    closing = False

    def reset(self, conn):
        emit(event="relay_reset")
        raw = conn
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raw.close()

    def command(self, c):
        if c["cmd"] == "frame":
            self.send(self.conn, self.frame(c["type"], bytes.fromhex(c.get("hex", ""))))
        elif c["cmd"] == "ping":
            self.send(self.conn, self.frame(0, self.echo_request(c.get("seq", 1), c.get("size", 56))))
        elif c["cmd"] == "raw":
            self.send(self.conn, bytes.fromhex(c["hex"]))
        elif c["cmd"] == "close":
            self.send(self.conn, self.frame(1))
        elif c["cmd"] == "reset":
            self.reset(self.conn)


def main():
    d, script = sys.argv[1], json.loads(sys.argv[2])
    if not os.path.exists(f"{d}/untrusted.pem"):
        make_certificates(d)
    relay = Relay(d, script)
    broker = Broker(d, script, relay.port)
    emit(event="ready", broker_port=broker.port, relay_port=relay.port, ca=f"{d}/ca.pem",
         other_ca=f"{d}/other_ca.pem", netns=relay.tun.ns if relay.tun else "")
    try:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            c = json.loads(line)
            if c["cmd"] == "quit":
                break
            try:
                relay.command(c)
            except (OSError, ssl.SSLError, AttributeError) as e:
                emit(event="command_failed", error=str(e))
    finally:
        relay.closing = True
        if relay.tun is not None:
            relay.tun.close()


if __name__ == "__main__":
    main()
