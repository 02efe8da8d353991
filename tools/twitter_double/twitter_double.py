"""A stand-in for the posting service, over HTTPS with a CA made at run time.

    python3 twitter_double.py DIR SCRIPT_JSON

SCRIPT_JSON: {"consumer_key", "consumer_secret", "pin", "screen_name",
"timeline": [status, ...], "search": [result, ...],
"faults": {PATH: {"status": N} | {"body": TEXT} | {"oversize": true}}}.

Every request's OAuth 1.0a signature is checked independently of the app
(HMAC-SHA1 over the base string built here); a bad one gets 401. The sign-in
is the PIN flow: /oauth/request_token, the page /oauth/authorize showing the
PIN, /oauth/access_token with oauth_verifier. Posts are recorded.
Events: ready {port, ca}; request {method, path, signed, params}; post
{path, params}."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from peer_support import emit, localhost_certificates, serve  # noqa: E402

SCRIPT = {}
TOKENS = {"request-token-1": "request-secret-1", "access-token-1": "access-secret-1"}


def enc(s):
    return urllib.parse.quote(s, safe="-._~")


def oauth_header(value):
    out = {}
    if not value.startswith("OAuth "):
        return out
    for part in value[6:].split(","):
        if "=" in part:
            k, v = part.strip().split("=", 1)
            out[urllib.parse.unquote(k)] = urllib.parse.unquote(v.strip('"'))
    return out


def signature_ok(method, base_url, params, oauth):
    if oauth.get("oauth_consumer_key") != SCRIPT["consumer_key"] or oauth.get("oauth_signature_method") != "HMAC-SHA1":
        return False
    token = oauth.get("oauth_token", "")
    if token and token not in TOKENS:
        return False
    pairs = [(k, v) for k, v in oauth.items() if k != "oauth_signature"] + params
    norm = "&".join(f"{k}={v}" for k, v in sorted((enc(k), enc(v)) for k, v in pairs))
    base = "&".join([method.upper(), enc(base_url), enc(norm)])
    key = enc(SCRIPT["consumer_secret"]) + "&" + enc(TOKENS.get(token, ""))
    expect = base64.b64encode(hmac.new(key.encode(), base.encode(), hashlib.sha1).digest()).decode()
    return hmac.compare_digest(expect, oauth.get("oauth_signature", ""))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        url = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
        if body and (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
            params += urllib.parse.parse_qsl(body, keep_blank_values=True)
        host = self.headers.get("Host")
        oauth = oauth_header(self.headers.get("Authorization") or "")
        signed = signature_ok(self.command, f"https://{host}{url.path}", params, oauth)
        emit(event="request", method=self.command, path=url.path, signed=signed, params=dict(params),
             oauth_token=oauth.get("oauth_token", ""))
        fault = SCRIPT.get("faults", {}).get(url.path)
        if url.path == "/oauth/authorize":
            token = dict(params).get("oauth_token", "")
            if token not in TOKENS:
                return self.answer(404, "<html><body>unknown token</body></html>", "text/html")
            pin = SCRIPT.get("pin", "0000000")
            return self.answer(200, f"<html><head><title>Sign in</title></head><body><p>Your PIN:</p>"
                                    f"<code id=\"oauth_pin\">{pin}</code></body></html>", "text/html")
        if not signed:
            return self.answer(401, '{"error":"Could not authenticate you."}')
        if fault:
            if "status" in fault:
                return self.answer(fault["status"], fault.get("body", '{"error":"scripted"}'))
            if fault.get("oversize"):
                return self.answer(200, b"[" + b" " * (5 << 20) + b"]")
            return self.answer(200, fault["body"])
        if url.path == "/oauth/request_token":
            return self.answer(200, "oauth_token=request-token-1&oauth_token_secret=request-secret-1"
                                    "&oauth_callback_confirmed=true", "text/plain")
        if url.path == "/oauth/access_token":
            if oauth.get("oauth_token") != "request-token-1" or oauth.get("oauth_verifier") != SCRIPT.get("pin"):
                return self.answer(401, "wrong pin", "text/plain")
            name = SCRIPT.get("screen_name", "owner")
            return self.answer(200, f"oauth_token=access-token-1&oauth_token_secret=access-secret-1"
                                    f"&user_id=1&screen_name={name}", "text/plain")
        if oauth.get("oauth_token") != "access-token-1":
            return self.answer(401, '{"error":"Could not authenticate you."}')
        if url.path in ("/1/statuses/update.json", "/1/direct_messages/new.json"):
            emit(event="post", path=url.path, params=dict(params))
            return self.answer(200, json.dumps({"id": 1001, "text": dict(params).get("status", "")}))
        if url.path == "/1/statuses/friends_timeline.json":
            return self.answer(200, json.dumps(SCRIPT.get("timeline", [])))
        if url.path == "/search.json":
            return self.answer(200, json.dumps({"results": SCRIPT.get("search", [])}))
        return self.answer(404, '{"error":"not here"}')

    do_GET = do_POST = handle_any


def main():
    global SCRIPT
    d, SCRIPT = sys.argv[1], json.loads(sys.argv[2])
    SCRIPT.setdefault("consumer_key", "key")
    SCRIPT.setdefault("consumer_secret", "secret")
    SCRIPT.setdefault("pin", "4321765")
    serve(Handler, d, localhost_certificates)


if __name__ == "__main__":
    main()
