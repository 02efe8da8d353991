"""A stand-in for the small form services the app posts to: the mail relay
and the URL shortener. HTTP, or HTTPS under a CA made at run time.

    python3 form_double.py DIR SCRIPT_JSON

SCRIPT_JSON: {"tls": false, "routes": {PATH: {"status": N, "body": TEXT}}}.
A path not in routes answers 404.
Events: ready {port, ca}; request {method, path, query: {name: [values]},
content_type, form: {name: [values]} (an url-encoded body, decoded), raw
(the body as text)}. Standard input closing (or "quit") ends it."""

import http.server
import json
import os
import ssl
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit, make_ca, make_leaf  # noqa: E402

ROUTES = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        ctype = self.headers.get("Content-Type") or ""
        form = {}
        if ctype.startswith("application/x-www-form-urlencoded"):
            form = urllib.parse.parse_qs(raw.decode("ascii", "replace"), keep_blank_values=True, strict_parsing=False)
        emit(event="request", method=self.command, path=url.path,
             query=urllib.parse.parse_qs(url.query, keep_blank_values=True), content_type=ctype, form=form,
             raw=raw.decode("utf-8", "replace"))
        route = ROUTES.get(url.path)
        status, body = (route.get("status", 200), route.get("body", "")) if route else (404, "not here")
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = handle_any


def main():
    global ROUTES
    d, script = sys.argv[1], json.loads(sys.argv[2])
    ROUTES = script.get("routes", {})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.handle_error = lambda *args: None
    ca = ""
    if script.get("tls"):
        make_ca(d, "ca", "/CN=Test CA")
        make_leaf(d, "server", "localhost", "DNS:localhost,IP:127.0.0.1", "ca")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(f"{d}/server.pem", f"{d}/server.key")
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        ca = f"{d}/ca.pem"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit(event="ready", port=server.server_address[1], ca=ca)
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    server.shutdown()


if __name__ == "__main__":
    main()
