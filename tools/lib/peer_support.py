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


def serve(handler, d=None, tls_certificates=None, **ready):
    """Runs an HTTP server for handler on a loopback port, over TLS with the
    certificate d/server.pem (made with tls_certificates(d) when given), prints
    the ready event (with the port, the CA file and the ready fields) and
    serves until standard input closes or says "quit". Returns the port's
    server after shutting it down. A client that stops reading is no news."""
    import http.server
    import ssl

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.handle_error = lambda *args: None
    ca = ""
    if d is not None:
        if tls_certificates:
            tls_certificates(d)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(f"{d}/server.pem", f"{d}/server.key")
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        ca = f"{d}/ca.pem"
    threading.Thread(target=server.serve_forever, daemon=True).start()
    emit(event="ready", port=server.server_address[1], ca=ca, **ready)
    for line in sys.stdin:
        if line.strip() == "quit":
            break
    server.shutdown()
    return server


def localhost_certificates(d, ca_name="/CN=Test CA"):
    """A CA and a server certificate for localhost and 127.0.0.1 in d."""
    make_ca(d, "ca", ca_name)
    make_leaf(d, "server", "localhost", "DNS:localhost,IP:127.0.0.1", "ca")
