#!/usr/bin/python3
"""Stand-in for the relay network's public web host on its share port: plain
HTTP on a loopback address, where GET and HEAD of /NODE/PATH reach the
device that owns NODE, as the relay would carry them.

    python3 web_host.py DIR SCRIPT_JSON

SCRIPT_JSON: {"address": "127.0.0.1", "port": 8888, "upload_port": 8081,
"nodes": {NODE: DEVICE}} with DEVICE {"origin": "http://127.0.0.1:8080",
"home": APP_HOME, "upload": "http://127.0.0.1:8081"}. The
request goes to the device's pages at origin with its path unchanged; the
status, the body (streamed as it comes) and the headers a download needs
come back. Only what the owner has shared is carried: a path below the
public folder (NODE/public_html/...), or a file that a share link in the
public folder's Share folder leads to (what a bump sends). The device wants
its owner's credentials for every page, so the stand-in signs in with the
owner's address and password from the app's settings under APP_HOME, read
at each request (the owner may change them). Any other node, path or method
is refused.
With "upload_port", the stand-in is also the relay's photo upload host (the
"proxy" the account service names): a POST of /NODE/... there goes to the
device's "upload" origin with its path, its body and the uploader's own
credentials (the uploader signs in as that device's owner); the status,
the body and the sign-in challenge come back.
Events: {"event": "ready", "address", "port", "upload_port"} then one
{"event": "request" or "upload", "method", "path", "status", "bytes"} per
request. Standard input closing (or
"quit") ends it. DIR is not used: the stand-in keeps nothing."""

import base64
import http.client
import http.server
import json
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit  # noqa: E402

# What a download needs to know of the answer: its type, size, name, range
# and age. Hop-by-hop fields and the device's own (its sign-in challenge,
# cookies) stay behind.
PASSED_HEADERS = ("Content-Type", "Content-Length", "Content-Disposition", "Content-Range", "Accept-Ranges",
                  "Last-Modified", "ETag", "Content-Encoding")
PASSED_REQUEST_HEADERS = ("Range", "If-Modified-Since", "If-None-Match", "If-Range", "Accept-Encoding")
CHUNK = 64 * 1024
TIMEOUT_S = 60
# A camera picture is a few megabytes; anything far larger is no upload.
MAX_UPLOAD = 64 * 1024 * 1024


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def owner_credentials(home):
    """The owner's address and password as the app keeps them, or None."""
    user = read_json(os.path.join(home, "Library", "Preferences", "defaults.json")).get("email_preference")
    password = read_json(os.path.join(home, "Library", "Secure", "secrets.json")).get("qnpassword_preference")
    if not isinstance(user, str) or not isinstance(password, str) or not user:
        return None
    return user, password


def shared(home, rest):
    """True when the served path rest (below the node, decoded) is below the
    public folder, or names a file that a share link leads to."""
    served = os.path.join(home, "Documents", "httpd")
    parts = rest.split("/")
    if "\0" in rest or any(p in ("", ".", "..") for p in parts):
        return False
    if parts[0] == "public_html" and len(parts) > 1:
        return True
    target = os.path.realpath(os.path.join(served, *parts))
    link = os.path.join(served, "public_html", "Share", parts[-1])
    return os.path.islink(link) and os.path.isfile(target) and os.path.realpath(link) == target


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    nodes = {}

    def log_message(self, *args):
        pass

    def refuse(self, status, text):
        data = (text + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        emit(event="request", method=self.command, path=self.path, status=status, bytes=0)

    def carry(self):
        path = self.path.split("?", 1)[0]
        if not path.startswith("/") or "#" in path:
            return self.refuse(400, "bad path")
        node_part, _, rest_part = path[1:].partition("/")
        node = urllib.parse.unquote(node_part)
        device = self.nodes.get(node)
        if device is None:
            return self.refuse(404, "no such node")
        try:
            rest = urllib.parse.unquote(rest_part, errors="strict")
        except UnicodeDecodeError:
            return self.refuse(404, "not shared")
        if not shared(device["home"], rest):
            return self.refuse(404, "not shared")
        credentials = owner_credentials(device["home"])
        if credentials is None:
            return self.refuse(502, "the device has no owner yet")
        origin = urllib.parse.urlsplit(device["origin"])
        headers = {"Authorization": "Basic " + base64.b64encode(":".join(credentials).encode()).decode(),
                   "Host": origin.netloc}
        for name in PASSED_REQUEST_HEADERS:
            if self.headers.get(name) is not None:
                headers[name] = self.headers[name]
        upstream = http.client.HTTPConnection(origin.hostname, origin.port or 80, timeout=TIMEOUT_S)
        try:
            try:
                upstream.request(self.command, self.path, headers=headers)
                answer = upstream.getresponse()
            except OSError:
                return self.refuse(502, "the device did not answer")
            self.send_response(answer.status, answer.reason)
            for name in PASSED_HEADERS:
                value = answer.getheader(name)
                if value is not None:
                    self.send_header(name, value)
            length = answer.getheader("Content-Length")
            if self.command != "HEAD" and length is None:
                # The end of the body is the end of the connection.
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            sent = 0
            if self.command != "HEAD":
                while True:
                    piece = answer.read1(CHUNK)
                    if not piece:
                        break
                    self.wfile.write(piece)
                    sent += len(piece)
                if length is not None and sent != int(length):
                    # Cut short on the device's side: the client must not
                    # take what came for the whole.
                    self.close_connection = True
            self.wfile.flush()
            emit(event="request", method=self.command, path=self.path, status=answer.status, bytes=sent)
        finally:
            upstream.close()

    def do_GET(self):
        self.carry()

    def do_HEAD(self):
        self.carry()

    def refuse_method(self):
        self.close_connection = True
        self.refuse(405, "only GET and HEAD")

    do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = refuse_method


class UploadHandler(http.server.BaseHTTPRequestHandler):
    """The relay's upload port: POST /NODE/FOLDER/ carried to NODE's device."""
    protocol_version = "HTTP/1.1"
    nodes = {}
    # What the uploader needs of the device's answer, its sign-in challenge
    # included: the uploader signs in as the device's owner itself.
    PASSED = ("Content-Type", "WWW-Authenticate")

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=(), sent=0):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        emit(event="upload", method=self.command, path=self.path, status=status, bytes=sent)

    def do_POST(self):
        node = urllib.parse.unquote(self.path[1:].partition("/")[0]) if self.path.startswith("/") else ""
        device = self.nodes.get(node)
        if device is None or not device.get("upload"):
            self.close_connection = True
            return self.answer(404, b"no such node\n")
        length = self.headers.get("Content-Length")
        if length is None or not (length.isascii() and length.isdigit()):
            self.close_connection = True
            return self.answer(411, b"a length is needed\n")
        if int(length) > MAX_UPLOAD:
            self.close_connection = True
            return self.answer(413, b"too large\n")
        body = self.rfile.read(int(length))
        if len(body) != int(length):
            # The uploader went away halfway: nothing of it goes on as if whole.
            self.close_connection = True
            return
        origin = urllib.parse.urlsplit(device["upload"])
        headers = {"Host": origin.netloc, "Content-Length": str(len(body))}
        for name in ("Authorization", "Content-Type", "User-Agent"):
            if self.headers.get(name) is not None:
                headers[name] = self.headers[name]
        upstream = http.client.HTTPConnection(origin.hostname, origin.port or 80, timeout=TIMEOUT_S)
        try:
            try:
                upstream.request("POST", self.path, body=body, headers=headers)
                reply = upstream.getresponse()
                data = reply.read()
            except OSError:
                return self.answer(502, b"the device did not answer\n")
            passed = [(n, reply.getheader(n)) for n in self.PASSED if reply.getheader(n) is not None]
            self.answer(reply.status, data, passed, len(body))
        finally:
            upstream.close()

    def refuse_method(self):
        self.close_connection = True
        self.answer(405, b"only POST\n")

    do_GET = do_HEAD = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = refuse_method


def serve(address, port, handler):
    server = http.server.ThreadingHTTPServer((address, port), handler)
    server.daemon_threads = True
    server.handle_error = lambda *args: None
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    script = json.loads(sys.argv[2])
    Handler.nodes = UploadHandler.nodes = script.get("nodes", {})
    address = script.get("address", "127.0.0.1")
    servers = [serve(address, script.get("port", 8888), Handler)]
    if script.get("upload_port") is not None:
        servers.append(serve(address, script["upload_port"], UploadHandler))
    emit(event="ready", address=servers[0].server_address[0], port=servers[0].server_address[1],
         upload_port=servers[1].server_address[1] if len(servers) > 1 else None)
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    for server in servers:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
