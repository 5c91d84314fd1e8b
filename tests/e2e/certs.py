"""Certificates for the TLS tests and the benchmark, made with openssl: a CA,
and a certificate for localhost (and 127.0.0.1) signed by it."""

import os
import subprocess

EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


def make_ca(directory, name):
    """A certificate authority: the paths of its certificate and key."""
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    openssl("req", "-x509", *EC_KEY, "-keyout", key, "-out", cert, "-days", "2",
            "-subj", "/CN=" + name)
    return cert, key


def make_server_cert(directory, name, ca):
    """A certificate for localhost signed by `ca`: its certificate and key."""
    cert, key = os.path.join(directory, name + ".crt"), os.path.join(directory, name + ".key")
    csr, ext = cert + ".csr", cert + ".ext"
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", *EC_KEY, "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext)
    return cert, key
