#!/usr/bin/python3
"""The pairing crowd of tools/peer_double leaves none of its processes
behind, however it is ended: a share of the crowd that outlived it would
go on opening connections for ever. Its device here is a listener that
takes nothing and an announcement sent to its port; every address is on
loopback."""

import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
CROWD = os.path.join(HERE, "..", "..", "tools", "peer_double", "pairing_crowd.py")
# Only ends a test that would otherwise hang; nothing is measured against it.
LIMIT_S = 60


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def alive(pid):
    """True while pid runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class Device:
    """A listening port that the crowd may fill, announced as the crowd
    expects it until stopped."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.announce_port = free_udp_port()
        self.stopped = threading.Event()
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        message = f"tarnwick-peer 1\ntarnwick\ndevice\n{self.listener.getsockname()[1]}\nDevice".encode()
        self.thread = threading.Thread(target=self.announce, args=(message,), daemon=True)
        self.thread.start()

    def announce(self, message):
        while not self.stopped.wait(0.05):
            self.sender.sendto(message, ("127.0.0.1", self.announce_port))

    def close(self):
        self.stopped.set()
        self.thread.join()
        self.sender.close()
        self.listener.close()


class PairingCrowd(unittest.TestCase):
    def test_its_shares_end_with_it(self):
        def close_input(crowd):
            crowd.stdin.close()

        def kill(crowd):
            crowd.kill()

        rows = [
            (close_input, "its input closes"),
            # Before its shares have begun: they must not take whoever
            # adopts them for the crowd that started them.
            (kill, "it is killed as its shares start"),
        ]
        for end, why in rows:
            with self.subTest(why):
                device = Device()
                crowd = subprocess.Popen([sys.executable, CROWD, str(device.announce_port), "silent", "1"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                shares = []
                try:
                    self.assertIn(b'"ready"', crowd.stdout.readline(), why)
                    deadline = time.monotonic() + LIMIT_S
                    while len(shares) < 4 and time.monotonic() < deadline:
                        with open(f"/proc/{crowd.pid}/task/{crowd.pid}/children") as f:
                            shares = f.read().split()
                    self.assertEqual(len(shares), 4, why)
                    end(crowd)
                    crowd.wait(LIMIT_S)
                    while any(alive(s) for s in shares) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertEqual([s for s in shares if alive(s)], [], why)
                finally:
                    for s in shares:
                        if alive(s):
                            os.kill(int(s), signal.SIGKILL)
                    if crowd.poll() is None:
                        crowd.kill()
                        crowd.wait()
                    crowd.stdout.close()
                    if crowd.stdin and not crowd.stdin.closed:
                        crowd.stdin.close()
                    device.close()


if __name__ == "__main__":
    unittest.main()
