"""A scripted HTTP or HTTPS server for tests of the app's HTTP client.

    python3 http_double.py DIR SCRIPT_JSON

SCRIPT_JSON: {"tls": false, "routes": {PATH: ROUTE, ...}}. A ROUTE answers
every method on that path (query ignored):
    "status"     answer status (200)
    "headers"    extra headers {name: value}
    "body"       text body, or "body_size": N bytes of a repeating pattern,
                 or "file": the bytes of that file; "{origin}" in a text body
                 or a redirect reads as this server's own scheme, address and
                 port (so that a reply can name its other routes)
    "length"     false: no Content-Length, the body ends with the connection
    "cut_after"  announce the whole length, send this many bytes, close
    "redirect"   a Location (status 302 unless given)
    "auth"       "basic" or "digest": 401 with that challenge until the
                 request carries "user" and "password" by that scheme
    "trickle"    {"bytes": N, "every": S}: the body goes out N bytes at a
                 time, S seconds apart (a slow but steady link)
    "stall_after" send this many body bytes (the whole length announced),
                 then nothing more until the client leaves
    "read_trickle" {"bytes": N, "every": S}: the request body is read N
                 bytes at a time, S seconds apart, before the answer
With "tls": true the server speaks HTTPS under a CA made at run time in DIR.
Events: {"event": "ready", "port", "ca"} then one {"event": "request",
"method", "path", "authorization", "content_type", "body_size",
"body_sha256", "form"} per request ("form": a form body's fields as
Python's urllib.parse reads them, {name: [values]}, else null). Standard
input closing (or "quit") ends it."""

import hashlib
import http.server
import json
import os
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit, localhost_certificates, serve  # noqa: E402

REALM = "tarnwick-test"
NONCE = "5f2b9c0d1e"


def pattern(n):
    unit = bytes(range(256))
    return (unit * (n // 256 + 1))[:n]


def digest_ok(header, method, user, password):
    fields = {}
    for part in header[len("Digest "):].split(","):
        if "=" in part:
            k, v = part.strip().split("=", 1)
            fields[k] = v.strip('"')
    if fields.get("username") != user or fields.get("nonce") != NONCE:
        return False
    md5 = lambda s: hashlib.md5(s.encode()).hexdigest()  # noqa: E731
    ha1 = md5(f"{user}:{REALM}:{password}")
    ha2 = md5(f"{method}:{fields.get('uri', '')}")
    if "qop" in fields:
        expect = md5(f"{ha1}:{NONCE}:{fields.get('nc')}:{fields.get('cnonce')}:{fields['qop']}:{ha2}")
    else:
        expect = md5(f"{ha1}:{NONCE}:{ha2}")
    return fields.get("response") == expect


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    routes = {}
    tls = False

    def log_message(self, *args):
        pass

    def read_body(self, length, route):
        slow = (route or {}).get("read_trickle")
        if not slow:
            return self.rfile.read(length) if length else b""
        body = b""
        while len(body) < length:
            piece = self.rfile.read(min(slow["bytes"], length - len(body)))
            if not piece:
                break
            body += piece
            time.sleep(slow["every"])
        return body

    def handle_any(self):
        path = self.path.split("?", 1)[0]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.read_body(length, self.routes.get(path))
        auth = self.headers.get("Authorization") or ""
        content_type = self.headers.get("Content-Type") or ""
        form = None
        if content_type.startswith("application/x-www-form-urlencoded"):
            form = urllib.parse.parse_qs(body.decode("ascii", "replace"), keep_blank_values=True,
                                         strict_parsing=False, encoding="utf-8", errors="replace")
        emit(event="request", method=self.command, path=self.path, authorization=auth,
             content_type=content_type, body_size=len(body),
             body_sha256=hashlib.sha256(body).hexdigest(), form=form)
        route = self.routes.get(path)
        if route is None:
            return self.answer(404, {}, b"not here")
        scheme = route.get("auth")
        if scheme:
            user, password = route.get("user", ""), route.get("password", "")
            if scheme == "basic":
                import base64
                good = auth == "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
                challenge = f'Basic realm="{REALM}"'
            else:
                good = auth.startswith("Digest ") and digest_ok(auth, self.command, user, password)
                challenge = f'Digest realm="{REALM}", qop="auth", nonce="{NONCE}", algorithm=MD5'
            if not good:
                return self.answer(401, {"WWW-Authenticate": challenge}, b"who are you")
        origin = "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.server.server_address[1])
        if "redirect" in route:
            return self.answer(route.get("status", 302), {"Location": route["redirect"].replace("{origin}", origin)},
                               b"")
        if "body" in route:
            data = route["body"].replace("{origin}", origin).encode()
        elif "file" in route:
            with open(route["file"], "rb") as f:
                data = f.read()
        else:
            data = pattern(route.get("body_size", 0))
        headers = dict(route.get("headers", {}))
        if "trickle" in route:
            headers["Content-Length"] = str(len(data))
            return self.answer(route.get("status", 200), headers, data, sized=False, trickle=route["trickle"])
        if "stall_after" in route:
            headers["Content-Length"] = str(len(data))
            self.answer(route.get("status", 200), headers, data[:route["stall_after"]], sized=False)
            # Holds the connection until the client gives up on it.
            while self.rfile.read(1):
                pass
            return None
        if "cut_after" in route:
            headers["Content-Length"] = str(len(data))
            return self.answer(route.get("status", 200), headers, data[:route["cut_after"]], close=True, sized=False)
        if route.get("length", True) is False:
            return self.answer(route.get("status", 200), headers, data, close=True, sized=False)
        self.answer(route.get("status", 200), headers, data)

    def answer(self, status, headers, data, close=False, sized=True, trickle=None):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if sized:
            self.send_header("Content-Length", str(len(data)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if trickle:
            self.wfile.flush()
            for at in range(0, len(data), trickle["bytes"]):
                time.sleep(trickle["every"])
                self.wfile.write(data[at:at + trickle["bytes"]])
                self.wfile.flush()
            return
        self.wfile.write(data)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_HEAD = handle_any


def main():
    d, script = sys.argv[1], json.loads(sys.argv[2])
    Handler.routes = script.get("routes", {})
    Handler.tls = bool(script.get("tls"))
    if script.get("tls"):
        serve(Handler, d, localhost_certificates)
    else:
        serve(Handler)


if __name__ == "__main__":
    main()
