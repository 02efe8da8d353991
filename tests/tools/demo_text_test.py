#!/usr/bin/python3
"""What the demo tells a person names what the app shows: the screen texts
in its hints are the app's own, and a mailed link that cannot open on this
machine says so and says which one does."""

import importlib.util
import os
import re
import sys
import unittest

sys.dont_write_bytecode = True
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def app_strings():
    with open(os.path.join(ROOT, "resources", "en.strings"), encoding="utf-8") as f:
        return set(re.findall(r'^"[^"]+"\s*=\s*"((?:[^"\\]|\\.)*)";', f.read(), re.M))


def demo_hints():
    """The quoted screen texts of the block the demo prints once it is up."""
    with open(os.path.join(ROOT, "scripts", "demo"), encoding="utf-8") as f:
        text = f.read()
    block = text[text.index("What the test services offer"):text.index("Press Ctrl-C to stop.")]
    return [q for line in block.splitlines() if not line.lstrip().startswith(("if ", "[", "cat "))
            for q in re.findall(r'"([^"$]+)"', line)]


def events_module():
    found = importlib.util.spec_from_file_location("demo_events", os.path.join(ROOT, "scripts", "demo-events.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class DemoText(unittest.TestCase):
    def test_hints_name_texts_the_app_shows(self):
        hints = demo_hints()
        self.assertIn("Exchange by bumping", hints)
        shown = app_strings()
        for hint in hints:
            self.assertTrue(hint in shown, f'the demo names "{hint}", which no screen shows')

    def test_relay_mail_link_to_the_phone_says_where_it_opens(self):
        events = events_module()
        events.share_host = "127.0.0.1:8888"
        rows = [
            # (body line, note expected, why)
            ("http://192.168.1.20:8888/demo-node/public_html/Share/A1.jpg", True, "the phone's Wi-Fi address"),
            ("Open http://10.0.0.7:8888/n/x.txt today", True, "a link inside a sentence"),
            ("http://127.0.0.1:8888/demo-node/public_html/Share/A1.jpg", False, "the web host's stand-in opens"),
            ("http://192.168.1.20:8080/demo-node/", False, "not the share port"),
            ("Hello from Tarnwick", False, "no link"),
        ]
        for line, noted, why in rows:
            note = events.phone_link_note(line)
            self.assertEqual(bool(note), noted, f"{why}: {line!r} -> {note!r}")
            if noted:
                self.assertIn("http://127.0.0.1:8888/", note)


if __name__ == "__main__":
    unittest.main()
