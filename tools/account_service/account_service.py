#!/usr/bin/python3
"""Test double of the maker's account service: HTTPS under a certificate
authority made at run time, the production ("/lm/lmsd/api/") and development
("/java/lmsd/api/") paths of every call, accounts in memory, signup keys
written to a mailbox file, every request recorded, and scripted faults.

Written from the account service's call descriptions alone.

Usage: account_service.py DIR SCRIPT_JSON
  DIR receives the CA (ca.pem) and the server's certificate (for localhost and
  127.0.0.1), made on the first run and reused; the caller removes DIR.
SCRIPT_JSON:
  {"accounts": {MAIL: {"password": P, "egid": E, "relay_password": R,
                       "lmhost": NODE, "brk": URL, "proxy": X,
                       "location": "US", "redirect": "N"}},
   "brokers": {"JP": URL, ...},        # chloc's answer for each region
   "faults": {CALL: [FAULT, ...]},     # used one by one, before any answer
   "mailbox": PATH,                    # signup keys, one line each
   "signup_account": {"egid": E, ...},  # what an account made by signup gets
                                        # (default: egidNNNN, relayNNNN, nodeNNNN)
   "login_bundle": PATH,               # served at GET /bundle/login.zip
   "login_bundle_status": 200}         # its status (a 404 still sends the bytes)
  FAULT: {"reply": TEXT} answers TEXT ("{port}" in it becomes the double's port); {"delay": S} waits S seconds first and
  then answers as usual; {"close": true} closes without an answer.
Prints {"event": "ready", "port": P, "ca": PATH} and then one JSON line per
request: {"event": "request", "call": C, "set": "production"|"development",
"fields": {...}, "body": RAW}.
"""

import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit, make_ca, make_leaf  # noqa: E402

state_lock = threading.Lock()


def make_certificates(d):
    make_ca(d, "ca", "/CN=Tarnwick Account Test CA")
    make_leaf(d, "server", "localhost", "DNS:localhost,IP:127.0.0.1", "ca")


CALLS = {"getegid", "chloc", "cninfo", "chpass", "chnode", "mchk"}


class Service:
    def __init__(self, script):
        self.accounts = script.get("accounts", {})
        self.brokers = script.get("brokers", {})
        self.faults = script.get("faults", {})
        self.mailbox = script.get("mailbox", "")
        self.script = script
        self.pending = {}  # signup key -> mail
        self.port = 0

    def fault(self, call):
        with state_lock:
            queue = self.faults.get(call, [])
            return queue.pop(0) if queue else None

    def answer(self, call, f):
        a = self.accounts.get(f.get("mail_addr", ""))
        if call == "getegid":
            if not a or a.get("password") != f.get("password"):
                return "err\n"
            return "".join(f"{k}={v}\n" for k, v in [
                ("egid", a.get("egid", "")), ("password", a.get("relay_password", "")),
                ("lmhost", a.get("lmhost", "")), ("brk", a.get("brk", "")), ("proxy", a.get("proxy", "")),
                ("location", a.get("location", "")), ("redirect", a.get("redirect", ""))])
        if call in ("chloc", "cninfo"):
            if not a or a.get("password") != f.get("password"):
                return "err\n"
            if call == "cninfo":
                return "success\n"
            brk = self.brokers.get(f.get("location", ""), "")
            a["location"], a["brk"] = f.get("location", ""), brk
            return f"brk={brk}\nsuccess\n"
        if call == "chpass":
            if not a or a.get("password") != f.get("cur_pass"):
                return "err\n"
            a["password"] = f.get("new_pass", "")
            return "success\n"
        if call == "chnode":
            if not a or a.get("password") != f.get("password"):
                return "err\n"
            a["lmhost"] = f.get("lmhost", "")
            return "success\n"
        if call == "mchk":
            mail = f.get("mail_addr", "")
            if not mail or mail in self.accounts:
                return "err\n"
            key = secrets.token_hex(4)
            with state_lock:
                self.pending[key] = mail
            if self.mailbox:
                with open(self.mailbox, "a") as box:
                    box.write(f"{mail} {key}\n")
            return f"https://localhost:{self.port}/signup/complete.jsp"
        if call == "signup":
            with state_lock:
                mail = self.pending.get(f.get("mail_key", ""))
            if mail is None:
                return "sesion-expire\n"
            if mail != f.get("mail_addr"):
                return "err\n"
            with state_lock:
                del self.pending[f.get("mail_key")]
            n = len(self.accounts) + 1
            made = {"egid": f"egid{n:04d}", "relay_password": f"relay{n:04d}", "lmhost": f"node{n:04d}",
                    "brk": "", "location": "JP", "redirect": "Y"}
            made.update(self.script.get("signup_account", {}))
            made["password"] = f.get("password", "")
            self.accounts[mail] = made
            return "success\n"
        return ""  # settoken: not acted on


def handler(service):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            path = urllib.parse.urlsplit(self.path).path
            emit(event="request", call=path, set="", fields={}, body="", content_type="")
            bundle = service.script.get("login_bundle")
            if path != "/bundle/login.zip" or not bundle:
                self.reply(404, "")
                return
            with open(bundle, "rb") as f:
                data = f.read()
            self.send_response(service.script.get("login_bundle_status", 200))
            self.send_header("Content-Type", "application/zip")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_POST(self):
            path = urllib.parse.urlsplit(self.path).path
            length = int(self.headers.get("Content-Length", "0"))
            raw = self.rfile.read(length).decode("utf-8", "replace")
            fields = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
            call, api_set = None, None
            for prefix, name in (("/lm/lmsd/api/", "production"), ("/java/lmsd/api/", "development")):
                if path.startswith(prefix) and path.endswith(".jsp") and path[len(prefix):-4] in CALLS:
                    call, api_set = path[len(prefix):-4], name
            if path == "/cgi-bin/tarnwick/settoken.cgi":
                call, api_set = "settoken", ""
            if path == "/signup/complete.jsp":
                call, api_set = "signup", ""
            emit(event="request", call=call or path, set=api_set, fields=fields, body=raw,
                 content_type=self.headers.get("Content-Type", ""))
            if call is None:
                self.reply(404, "")
                return
            fault = service.fault(call)
            if fault and fault.get("close"):
                self.close_connection = True
                return
            if fault and "delay" in fault:
                time.sleep(fault["delay"])
                fault = None
            text = fault["reply"].replace("{port}", str(service.port)) if fault else service.answer(call, fields)
            self.reply(200, text)

        def reply(self, status, text):
            body = text.encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


def main():
    d, script = sys.argv[1], json.loads(sys.argv[2])
    os.makedirs(d, exist_ok=True)
    if not os.path.exists(f"{d}/server.pem"):
        make_certificates(d)
    service = Service(script)
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler(service))
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(f"{d}/server.pem", f"{d}/server.key")
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    service.port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit(event="ready", port=service.port, ca=f"{d}/ca.pem")
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    server.shutdown()


if __name__ == "__main__":
    main()
