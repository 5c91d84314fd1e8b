"""A fake video service for the end-to-end tests and the demo.

It listens on 127.0.0.1 and is reached as an HTTP proxy (the program is run
with http_proxy pointing here), so requests arrive in absolute form and any
host name serves. It answers the video-info request from a catalog of
videos and serves their streams, with the misbehaviours the tests need.

Run on its own it serves a small sample catalog:
    python3 fake_service.py --port 8642 --demo
"""

import argparse
import hashlib
import http.server
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

STREAM_HOST = "media.vidlark.example"


def encode_form(pairs):
    """URL-encodes a list of (key, value) pairs, '+' for spaces."""
    return "&".join(
        urllib.parse.quote_plus(k) + "=" + urllib.parse.quote_plus(v) for k, v in pairs
    )


def info_answer(title, streams, author="Someone", status="ok"):
    """The video-info answer for `streams`, each a list of (key, value)."""
    stream_map = ",".join(encode_form(s) for s in streams)
    return encode_form(
        [("status", status), ("title", title), ("author", author),
         ("url_encoded_fmt_stream_map", stream_map)]
    )


def sample_bytes(name, size):
    """Deterministic content: every video gets bytes of its own."""
    out = bytearray()
    block = hashlib.sha256(name.encode()).digest()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block * 64
    return bytes(out[:size])


class Stream:
    """How one stream address answers.

    length: "exact" (a Content-Length), "none" (no length, the connection
    closes after the body), "chunked" (each piece one chunk), or a number
    announced whatever the body is.
    piece/delay: send the body in pieces of `piece` bytes with `delay`
    seconds between them. cut_at: close the connection after that many bytes.
    redirects: answer that many redirects (302) before the body.
    raw: bytes sent as the whole answer instead of an HTTP response.
    reset: close the connection with a reset before answering.
    reset_at: send that many bytes of the body, then reset the connection.
    loop: answer with a redirect to the same address, forever.
    """

    def __init__(self, body=b"", status=200, length="exact", piece=None,
                 delay=0.0, cut_at=None, redirects=0, raw=None, reset=False,
                 reset_at=None, loop=False):
        self.body = body
        self.status = status
        self.length = length
        self.piece = piece
        self.delay = delay
        self.cut_at = cut_at
        self.redirects = redirects
        self.raw = raw
        self.reset = reset
        self.reset_at = reset_at
        self.loop = loop


class FakeService:
    def __init__(self):
        self.infos = {}  # video id -> (status, body bytes) or Stream
        self.streams = {}  # path -> Stream
        self.requests = []  # every URL asked for, in order
        self.lock = threading.Lock()
        self.server = None
        self.tls_servers = []

    # Catalog -----------------------------------------------------------
    def add_info(self, video_id, body, status=200):
        if isinstance(body, str):
            body = body.encode()
        self.infos[video_id] = Stream(body=body, status=status)

    def add_video(self, video_id, title, body=b"", type_="video/mp4; codecs=avc1",
                  sig="SIG" + "x", tls_port=None, **stream_options):
        """A video with one stream at /s/<video_id>, and its info answer. With
        `tls_port`, the stream is at https://localhost:<tls_port>/s/<video_id>
        (see start_tls)."""
        path = "/s/" + video_id
        host = STREAM_HOST if tls_port is None else "localhost:%d" % tls_port
        url = "%s://%s%s?id=%s" % ("http" if tls_port is None else "https", host, path, video_id)
        entry = [("quality", "medium"), ("type", type_), ("url", url)]
        if sig is not None:
            entry.append(("sig", sig))
        self.add_info(video_id, info_answer(title, [entry]))
        self.streams[path] = Stream(body=body, **stream_options)
        return url

    # Serving -------------------------------------------------------------
    def _new_server(self, port):
        service = self

        class Handler(_Handler):
            fake = service

        return _Server(("127.0.0.1", port), Handler)

    def start(self, port=0):
        self.server = self._new_server(port)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self.server.server_address[1]

    def start_tls(self, certfile, keyfile):
        """Serves the same catalog over TLS on another port, with the given
        certificate, reached directly (not as a proxy); returns the port."""
        server = self._new_server(0)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certfile, keyfile)
        # The handshake happens in each request's thread: one client that
        # refuses the certificate does not hold up the others.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.tls_servers.append(server)
        return server.server_address[1]

    def stop(self):
        for server in [self.server] + self.tls_servers:
            if server:
                server.shutdown()
                server.server_close()

    @property
    def proxy(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def seen(self, prefix=""):
        with self.lock:
            return [u for u in self.requests if u.startswith(prefix)]


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 4096
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = self.path
        if not url.startswith("http"):
            url = "http://%s%s" % (self.headers.get("Host", "localhost"), url)
        with self.fake.lock:
            self.fake.requests.append(url)
        parts = urllib.parse.urlsplit(url)
        if parts.path == "/get_video_info":
            query = parts.query
            video_id = query[len("video_id="):] if query.startswith("video_id=") else ""
            video_id = urllib.parse.unquote(video_id)
            answer = self.fake.infos.get(video_id)
            if answer is None:
                self.send_body(Stream(body=b"status=fail&reason=Unknown+video", status=200))
            else:
                self.send_body(answer)
            return
        # /r/<k>/s/<id>: k more redirects before the stream itself.
        path = parts.path
        remaining = None
        if path.startswith("/r/"):
            _, _, n, rest = path.split("/", 3)
            remaining = int(n)
            path = "/" + rest
        stream = self.fake.streams.get(path)
        if stream is None:
            self.send_body(Stream(body=b"not found", status=404))
            return
        if stream.loop:
            self.send_response(302)
            self.send_header("Location", url)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if remaining is None:
            remaining = stream.redirects
        if remaining > 0:
            location = "http://%s/r/%d%s?%s" % (STREAM_HOST, remaining - 1, path, parts.query)
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_body(stream)

    def send_body(self, s):
        if s.reset:
            self.reset()
            return
        if s.raw is not None:
            self.wfile.write(s.raw)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(s.status)
        body = s.body
        if s.length == "exact":
            self.send_header("Content-Length", str(len(body)))
        elif s.length == "none":
            self.send_header("Connection", "close")
            self.close_connection = True
        elif s.length == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
        else:
            # A length that is not the body's leaves the connection unusable.
            self.send_header("Content-Length", str(s.length))
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        if s.cut_at is not None:
            body = body[: s.cut_at]
            self.close_connection = True
        if s.reset_at is not None:
            self.wfile.write(body[: s.reset_at])
            self.wfile.flush()
            time.sleep(0.2)  # let the bytes arrive before the reset
            self.reset()
            return
        step = s.piece or len(body) or 1
        for i in range(0, len(body), step):
            piece = body[i:i + step]
            if s.length == "chunked":
                piece = b"%x\r\n%s\r\n" % (len(piece), piece)
            self.wfile.write(piece)
            self.wfile.flush()
            if s.delay:
                time.sleep(s.delay)
        if s.length == "chunked":
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    def reset(self):
        # SO_LINGER with a zero time-out makes close() send a reset.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                   b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.close_connection = True
        self.connection.close()


def demo_catalog(fake):
    """A few sample videos of a few MB, in the shapes a user meets."""
    videos = [
        ("dQ4sampleA1", "A walk by the river", 3 << 20, "video/mp4; codecs=avc1"),
        ("dQ4sampleB2", "Bread from the old mill", 2 << 20, "video/webm; codecs=vp8.0"),
        ("dQ4sampleC3", "Night train (short cut)", 4 << 20, "video/3gpp; codecs=mp4v.20.3"),
    ]
    for vid, title, size, type_ in videos:
        fake.add_video(vid, title, body=sample_bytes(vid, size), type_=type_,
                       piece=16 << 10, delay=0.01)
    return [v[0] for v in videos]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--demo", action="store_true", help="serve the sample catalog")
    args = parser.parse_args()
    fake = FakeService()
    if args.demo:
        demo_catalog(fake)
    port = fake.start(args.port)
    print(port, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
