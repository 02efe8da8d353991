"""What the Python test peers share: one JSON event per stdout line, and a
certificate authority with server certificates made at run time by openssl."""

import json
import subprocess
import sys
import threading

_out_lock = threading.Lock()


def emit(**event):
    """Prints one event as a JSON line; lines from several threads never mix."""
    with _out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(d, name, subj):
    """A self-signed CA: d/name.key and d/name.pem."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/{name}.key",
            "-out", f"{d}/{name}.pem", "-days", "2", "-subj", subj,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def make_leaf(d, name, cn, san, issuer):
    """A server certificate d/name.pem (key d/name.key) for the subjectAltName
    san, signed by the CA d/issuer.pem."""
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{d}/{name}.key",
            "-out", f"{d}/{name}.csr", "-subj", f"/CN={cn}")
    with open(f"{d}/{name}.ext", "w") as f:
        f.write(f"subjectAltName={san}\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", f"{d}/{name}.csr", "-CA", f"{d}/{issuer}.pem",
            "-CAkey", f"{d}/{issuer}.key", "-CAcreateserial", "-out", f"{d}/{name}.pem",
            "-days", "2", "-extfile", f"{d}/{name}.ext")
