#!/usr/bin/python3
"""Test double of the proximity data-exchange service: HTTPS on loopback
under a CA made at run time. Devices register with the API key and a user
name, shake, and two devices whose shakes come within a second of each other
are paired; each then carries data objects to the other until one leaves.

  POST /v1/connect     {"name"}                 -> {"client"}   (X-Api-Key header)
  POST /v1/shake       {"client"}               -> {"paired": bool}
  POST /v1/send        {"client", "data": b64}  -> {"delivered": bool}
  GET  /v1/events?client=ID                     -> {"events": [...]}  (waits up to 1 s)
  POST /v1/disconnect  {"client"}               -> {}
  POST /test/deliver   {"name", "data": b64}    -> {"delivered": bool}  (tests: crafted data)
  POST /test/clients   {}                       -> {"names": [...]}  (tests: who is registered)
  POST /test/release   {}                       -> {}  (tests: answers the held event waits)

usage: proximity_service.py DIR SCRIPT_JSON
  script: {"api_key": "...", "pair_window_s": 1.0, "hold_events": false}
With "hold_events", an event wait with nothing to carry is held (and
"poll-held" printed) until /test/release, instead of ending after 1 s.
Prints {"event": "ready", "port", "ca"} first, then one event per request
(the key itself is never printed); "quit" on stdin ends it."""

import json
import os
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlparse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit, localhost_certificates, serve  # noqa: E402

PAIR_WINDOW_S = 1.0
HOLD_EVENTS = False
released = [0]  # bumped by /test/release

lock = threading.Condition()
clients = {}  # id -> {"name", "events": [], "partner": id or None, "shake": time or None}


def push(cid, event):
    c = clients.get(cid)
    if c is not None:
        c["events"].append(event)
        lock.notify_all()


class Handler(BaseHTTPRequestHandler):
    api_key = ""

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            return json.loads(self.rfile.read(n) or b"{}")
        except ValueError:
            return {}

    def do_GET(self):
        url = urlparse(self.path)
        if url.path != "/v1/events":
            return self.reply(404, {})
        cid = parse_qs(url.query).get("client", [""])[0]
        with lock:
            if cid not in clients:
                return self.reply(404, {"error": "unknown client"})
            if HOLD_EVENTS and not clients[cid]["events"]:
                generation = released[0]
                emit(event="poll-held", name=clients[cid]["name"])
                while generation == released[0]:
                    lock.wait()
            end = time.monotonic() + 1.0
            while not clients[cid]["events"] and time.monotonic() < end:
                lock.wait(end - time.monotonic())
                if cid not in clients:
                    return self.reply(404, {"error": "unknown client"})
            events, clients[cid]["events"] = clients[cid]["events"], []
        self.reply(200, {"events": events})

    def do_POST(self):
        path = urlparse(self.path).path
        req = self.body()
        if path == "/v1/connect":
            ok = self.headers.get("X-Api-Key", "") == self.api_key
            emit(event="connect", name=req.get("name", ""), key_ok=ok)
            if not ok:
                return self.reply(403, {"error": "bad api key"})
            cid = uuid.uuid4().hex
            with lock:
                clients[cid] = {"name": req.get("name", ""), "events": [], "partner": None, "shake": None}
            return self.reply(200, {"client": cid})
        if path == "/test/clients":
            with lock:
                names = sorted(c["name"] for c in clients.values())
            return self.reply(200, {"names": names})
        if path == "/test/release":
            with lock:
                released[0] += 1
                lock.notify_all()
            return self.reply(200, {})
        if path == "/test/deliver":
            with lock:
                target = [k for k, c in clients.items() if c["name"] == req.get("name")]
                for k in target:
                    push(k, {"type": "data", "data": req.get("data", "")})
            return self.reply(200, {"delivered": bool(target)})
        cid = req.get("client", "")
        with lock:
            me = clients.get(cid)
            if me is None:
                return self.reply(404, {"error": "unknown client"})
            if path == "/v1/shake":
                now = time.monotonic()
                emit(event="shake", name=me["name"])
                other = None
                for k, c in clients.items():
                    if k != cid and c["partner"] is None and c["shake"] is not None and now - c["shake"] <= PAIR_WINDOW_S:
                        other = k
                        break
                if me["partner"] is None and other is not None:
                    me["partner"], clients[other]["partner"] = other, cid
                    me["shake"] = clients[other]["shake"] = None
                    push(cid, {"type": "paired", "peer": clients[other]["name"]})
                    push(other, {"type": "paired", "peer": me["name"]})
                    emit(event="paired", names=sorted([me["name"], clients[other]["name"]]))
                    return self.reply(200, {"paired": True})
                me["shake"] = now
                return self.reply(200, {"paired": False})
            if path == "/v1/send":
                partner = me["partner"]
                emit(event="send", name=me["name"], delivered=partner is not None)
                if partner is not None:
                    push(partner, {"type": "data", "data": req.get("data", "")})
                return self.reply(200, {"delivered": partner is not None})
            if path == "/v1/disconnect":
                partner = me["partner"]
                del clients[cid]
                lock.notify_all()
                if partner in clients:
                    clients[partner]["partner"] = None
                    push(partner, {"type": "unpaired", "reason": "the other device left"})
                emit(event="disconnect", name=me["name"])
                return self.reply(200, {})
        self.reply(404, {})


def main():
    d = sys.argv[1]
    script = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {}
    global PAIR_WINDOW_S, HOLD_EVENTS
    Handler.api_key = script.get("api_key", "")
    PAIR_WINDOW_S = float(script.get("pair_window_s", PAIR_WINDOW_S))
    HOLD_EVENTS = bool(script.get("hold_events", False))
    serve(Handler, d, lambda folder: localhost_certificates(folder, "/CN=Proximity test CA"))


if __name__ == "__main__":
    main()
