#!/usr/bin/python3
"""The demo's web host stand-in against a device that wants its owner's
credentials: what the owner shared is carried byte for byte, anything else
is refused, and a body the device cuts short is never passed on as whole;
on the upload port, a photo upload reaches the node's device with the
uploader's own credentials and the device's answer comes back."""

import base64
import http.client
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
WEB_HOST = os.path.join(HERE, "..", "..", "tools", "web_host", "web_host.py")
NODE = "node-one"
OWNER = ("owner@example.com", "open sesame")


class Device(http.server.BaseHTTPRequestHandler):
    """The app's pages: /NODE/PATH from the served folder, for the owner only.
    A file named cut.bin announces more bytes than it sends."""
    protocol_version = "HTTP/1.1"
    served = ""

    def log_message(self, *args):
        pass

    def do_GET(self):
        expected = "Basic " + base64.b64encode(":".join(OWNER).encode()).decode()
        if self.headers.get("Authorization") != expected:
            self.send_response(401)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        rest = self.path.split("/", 2)[2]
        with open(os.path.join(self.served, *rest.split("/")), "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(data) * (2 if rest.endswith("cut.bin") else 1)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        self.close_connection = True

    do_HEAD = do_GET

    uploads = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        expected = "Basic " + base64.b64encode(":".join(OWNER).encode()).decode()
        if self.headers.get("Authorization") != expected:
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="upload"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        Device.uploads.append((self.path, self.headers.get("Content-Type"), body))
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", "6")
        self.end_headers()
        self.wfile.write(b"stored")


class WebHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        home = cls.dir.name
        served = os.path.join(home, "Documents", "httpd")
        for folder in ("public_html/Share", "MyStorage/Music"):
            os.makedirs(os.path.join(served, folder))
        cls.files = {"public_html/page.html": b"<p>public</p>", "MyStorage/Music/song.mp3": os.urandom(200000),
                     "MyStorage/private.txt": b"secret", "public_html/cut.bin": b"half"}
        for name, data in cls.files.items():
            with open(os.path.join(served, name), "wb") as f:
                f.write(data)
        os.symlink(os.path.join(served, "MyStorage/Music/song.mp3"), os.path.join(served, "public_html/Share/song.mp3"))
        for sub, name, value in (("Preferences", "defaults.json", {"email_preference": OWNER[0]}),
                                 ("Secure", "secrets.json", {"qnpassword_preference": OWNER[1]})):
            os.makedirs(os.path.join(home, "Library", sub))
            with open(os.path.join(home, "Library", sub, name), "w") as f:
                json.dump(value, f)
        ownerless = os.path.join(home, "ownerless")
        os.makedirs(os.path.join(ownerless, "Documents", "httpd", "public_html"))

        Device.served = served
        cls.device = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Device)
        threading.Thread(target=cls.device.serve_forever, daemon=True).start()
        origin = "http://127.0.0.1:%d" % cls.device.server_address[1]
        # A port nothing listens on: the device that does not answer.
        gone = http.server.HTTPServer(("127.0.0.1", 0), Device)
        gone_origin = "http://127.0.0.1:%d" % gone.server_address[1]
        gone.server_close()
        nodes = {NODE: {"origin": origin, "home": home, "upload": origin},
                 "ownerless": {"origin": origin, "home": ownerless},
                 "gone": {"origin": gone_origin, "home": home}}
        cls.host = subprocess.Popen(["/usr/bin/python3", WEB_HOST, home,
                                     json.dumps({"address": "127.0.0.1", "port": 0, "upload_port": 0,
                                                 "nodes": nodes})],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = json.loads(cls.host.stdout.readline())
        cls.port, cls.upload_port = ready["port"], ready["upload_port"]

    @classmethod
    def tearDownClass(cls):
        cls.host.stdin.close()
        cls.host.wait(timeout=60)
        cls.device.shutdown()
        cls.device.server_close()
        cls.dir.cleanup()

    def ask(self, method, path, port=None, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=60)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            self.last_headers = r.headers
            return r.status, r.read()
        finally:
            c.close()

    def test_an_upload_reaches_the_nodes_device_as_its_owner_signs_in(self):
        owner = {"Authorization": "Basic " + base64.b64encode(":".join(OWNER).encode()).decode(),
                 "Content-Type": "multipart/form-data; boundary=x"}
        picture = os.urandom(300000)
        rows = [
            ("POST", "/%s/public_html/photos/" % NODE, owner, 200, b"stored", "the owner's credentials"),
            ("POST", "/%s/public_html/photos/" % NODE, {}, 401, b"", "no credentials: the device's challenge"),
            ("POST", "/other-node/public_html/photos/", owner, 404, None, "a node the host does not know"),
            ("POST", "/gone/public_html/photos/", owner, 404, None, "a node without an upload port"),
            ("GET", "/%s/public_html/page.html" % NODE, owner, 405, None, "only POST"),
        ]
        for method, path, headers, status, body, why in rows:
            with self.subTest(why):
                Device.uploads.clear()
                got_status, got_body = self.ask(method, path, self.upload_port,
                                                picture if method == "POST" else None, headers)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                if status == 200:
                    self.assertEqual(Device.uploads, [(path, owner["Content-Type"], picture)])
                else:
                    self.assertEqual(Device.uploads, [])
                if status == 401:
                    self.assertEqual(self.last_headers.get("WWW-Authenticate"), 'Basic realm="upload"')

    def test_what_is_shared_is_carried_and_the_rest_refused(self):
        rows = [
            ("GET", "/%s/public_html/page.html" % NODE, 200, self.files["public_html/page.html"], "the public folder"),
            ("GET", "/%s/MyStorage/Music/song.mp3" % NODE, 200, self.files["MyStorage/Music/song.mp3"],
             "a file a share link leads to (a bump's link)"),
            ("HEAD", "/%s/MyStorage/Music/song.mp3" % NODE, 200, b"", "HEAD carries no body"),
            ("GET", "/%s/MyStorage/private.txt" % NODE, 404, None, "private storage"),
            ("GET", "/%s/public_html/../MyStorage/private.txt" % NODE, 404, None, "a climb out"),
            ("GET", "/%s/public_html/%%2e%%2e/MyStorage/private.txt" % NODE, 404, None, "an encoded climb out"),
            ("GET", "/other-node/public_html/page.html", 404, None, "a node the host does not know"),
            ("POST", "/%s/public_html/page.html" % NODE, 405, None, "only GET and HEAD"),
            ("GET", "/ownerless/public_html/page.html", 502, None, "a device with no owner yet"),
            ("GET", "/gone/public_html/page.html", 502, None, "a device that does not answer"),
        ]
        for method, path, status, body, why in rows:
            with self.subTest(why):
                got_status, got_body = self.ask(method, path)
                self.assertEqual(got_status, status)
                if body is not None:
                    self.assertEqual(got_body, body)
                else:
                    self.assertNotIn(b"secret", got_body)

    def test_a_body_cut_short_by_the_device_is_not_passed_on_as_whole(self):
        with self.assertRaises(http.client.IncompleteRead):
            self.ask("GET", "/%s/public_html/cut.bin" % NODE)


if __name__ == "__main__":
    unittest.main()
