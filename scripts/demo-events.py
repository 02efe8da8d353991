#!/usr/bin/python3
"""Tells what the demo's test services saw, as it happens: follows their
event logs and the apps' mail outboxes and prints one readable line (or a
few) per event, until it is ended.

    demo-events.py CONFIG_JSON

CONFIG_JSON: {"posting": LOG, "mail": LOG, "music": LOG, "bump": LOG, "web": LOG,
"outboxes": {LABEL: FOLDER}, "share_host": HOST:PORT}; any may be left out. share_host is the
relay web host's stand-in, where a mailed share link opens on this machine."""

import email
import email.policy
import json
import os
import sys
import time
import urllib.parse

share_host = ""


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Log:
    """The JSON lines a test service has printed since the last look."""

    def __init__(self, path):
        self.path, self.at, self.rest = path, 0, b""

    def events(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.at)
                data = f.read()
        except OSError:
            return []
        self.at += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        out = []
        for line in lines:
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if isinstance(event, dict):
                out.append(event)
        return out


def posting(e):
    if e.get("event") == "post":
        say("Posted to the posting service: " + str(e.get("params", {}).get("status", "")))


def mail(e):
    if e.get("event") != "request":
        return
    form = e.get("form") or {}
    if e.get("path") == "/tarnwick/sendmail.php":
        say("Mail through the mail relay to " + ", ".join(form.get("to", [])) + ":")
        for line in "".join(form.get("body", [])).splitlines():
            say("    " + line + phone_link_note(line))
    elif e.get("path") == "/api-create.php":
        say("Short link made for " + "".join(e.get("query", {}).get("url", [])))


def phone_link_note(line):
    """On Wi-Fi a mail through the relay names the phone's own address on the
    share port; here no phone serves that port, so say where the link opens."""
    for word in line.split():
        url = urllib.parse.urlsplit(word)
        if url.scheme == "http" and url.port == 8888 and url.netloc != share_host:
            return (f"   (the phone's Wi-Fi address: it opens where the phone serves port 8888; "
                    f"here the composer's link to http://{share_host}/ opens)")
    return ""


def music(e):
    if e.get("event") != "request":
        return
    url = urllib.parse.urlsplit(e.get("path", ""))
    if url.path == "/x":
        title = "".join(urllib.parse.parse_qs(url.query).get("title", []))
        say(f'Music search for "{title}"')
    elif url.path.startswith("/songs/"):
        say("Song downloaded from the music service: " + urllib.parse.unquote(url.path[len("/songs/"):]))


def bump(e):
    kind = e.get("event")
    if kind == "connect":
        say(f'Bump: {e.get("name", "")} is waiting for a shake')
    elif kind == "paired":
        say("Bump: " + " and ".join(e.get("names", [])) + " are paired")
    elif kind == "disconnect":
        say(f'Bump: {e.get("name", "")} left')
    elif kind == "send":
        say(f'Bump: {e.get("name", "")} sent a link' + ("" if e.get("delivered") else " that nobody took"))


def web(e):
    if e.get("event") == "request":
        say(f'Web host: {e.get("method", "")} {urllib.parse.unquote(e.get("path", ""))} answered '
            f'{e.get("status", "")} ({e.get("bytes", 0)} bytes)')
    elif e.get("event") == "upload":
        say(f'Upload host: {e.get("method", "")} {urllib.parse.unquote(e.get("path", ""))} answered '
            f'{e.get("status", "")} ({e.get("bytes", 0)} bytes sent on)')


def outbox_mail(label, path):
    try:
        with open(path, "rb") as f:
            message = email.message_from_binary_file(f, policy=email.policy.default)
    except OSError:
        return
    say(f"Mail written to the outbox of {label}: {path}")
    say(f'    To: {message.get("To", "")}  Subject: {message.get("Subject", "")}')
    body = message.get_body(preferencelist=("plain", "html"))
    text = body.get_content() if body is not None else ""
    for line in text.splitlines():
        if "http://" in line or "https://" in line:
            say("    " + line.strip())


def main():
    global share_host
    config = json.loads(sys.argv[1])
    share_host = config.get("share_host", "")
    logs = [(Log(config[k]), handler) for k, handler in
            (("posting", posting), ("mail", mail), ("music", music), ("bump", bump), ("web", web)) if config.get(k)]
    outboxes = config.get("outboxes", {})
    seen = {label: set() for label in outboxes}
    while True:
        for log, handler in logs:
            for event in log.events():
                handler(event)
        for label, folder in outboxes.items():
            try:
                names = sorted(os.listdir(folder))
            except OSError:
                continue
            for name in names:
                if name not in seen[label] and name.endswith(".eml"):
                    seen[label].add(name)
                    outbox_mail(label, os.path.join(folder, name))
        time.sleep(0.3)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
