"""A fake video service for the end-to-end tests and the demo.

It listens on 127.0.0.1 and is reached as an HTTP proxy (the program is run
with http_proxy pointing here), so requests arrive in absolute form and any
host name serves. It answers the video-info request from a catalog of
videos and serves their streams, with the misbehaviours the tests need.

Run on its own it serves a small sample catalog:
    python3 fake_service.py --port 8642 --demo
"""

import argparse
import asyncio
import hashlib
import http.server
import math
import multiprocessing
import os
import random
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
        self.limit = None
        # Streams served at once at most (None: any number), as nginx's
        # limit_conn: those beyond get 503 with no Retry-After.
        self.at_once = None
        # The one host that `at_once` limits (None: every host).
        self.at_once_host = None
        self.serving = 0
        self.busy_refused = 0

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

    def limit_info(self, rate, burst, retry_after="1", shape="wait"):
        """Limits the video-info endpoint to `rate` requests a second with a
        burst of `burst` (RateLimit); a refused request gets 429 with
        `retry_after` (None: no Retry-After). `shape` is "wait" (the burst
        waits its turn), "nodelay" (it goes at once), "window" (`rate` in
        each second of the clock, refused beyond with a Retry-After to the
        window's end) or "chance" (a share `rate` refused at random)."""
        self.limit = RateLimit(rate, burst, retry_after, shape)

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

    def start_processes(self, count):
        """Serves the catalog as it stands from `count` processes on one new
        port, for loads that the threads of one Python process cannot answer
        fast enough; returns the proxy URL. Each process answers on one
        asyncio loop, with no thread per connection, and knows only plain
        answers: the info answers, the limit, and streams with an exact
        length. Requests are not recorded there."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(4096)
        sock.setblocking(False)
        pids = []
        for _ in range(count):
            pid = os.fork()
            if pid == 0:
                try:
                    asyncio.run(self._serve_plain(sock))
                finally:
                    os._exit(0)
            pids.append(pid)
        self.children = getattr(self, "children", []) + pids
        port = sock.getsockname()[1]
        sock.close()
        return "http://127.0.0.1:%d" % port

    async def _serve_plain(self, sock):
        def answer(status, reason, body, extra=b""):
            return (b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\n%s\r\n"
                    % (status, reason, len(body), extra)) + body

        async def handle(reader, writer):
            try:
                while True:
                    head = await reader.readuntil(b"\r\n\r\n")
                    url = head.split(b" ", 2)[1].decode()
                    parts = urllib.parse.urlsplit(url)
                    if parts.path == "/get_video_info":
                        wait, retry_after = (self.limit.take() if self.limit is not None
                                             else (0, None))
                        if wait is None:
                            extra = b""
                            if retry_after is not None:
                                extra = b"Retry-After: %s\r\n" % retry_after.encode()
                            writer.write(answer(429, b"Too Many Requests", b"Too many requests",
                                                extra))
                        else:
                            if wait:
                                await asyncio.sleep(wait)
                            video_id = urllib.parse.unquote(parts.query[len("video_id="):])
                            info = self.infos.get(video_id)
                            writer.write(answer(200, b"OK", info.body if info else
                                                b"status=fail&reason=Unknown+video"))
                    else:
                        stream = self.streams.get(parts.path)
                        writer.write(answer(200, b"OK", stream.body) if stream
                                     else answer(404, b"Not Found", b"not found"))
                    await writer.drain()
            except (asyncio.IncompleteReadError, ConnectionError):
                pass
            finally:
                writer.close()

        server = await asyncio.start_server(handle, sock=sock)
        async with server:
            await server.serve_forever()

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
        for pid in getattr(self, "children", []):
            os.kill(pid, 9)
            os.waitpid(pid, 0)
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


class RateLimit:
    """The limiter of nginx's limit_req with a burst: a request above the
    rate waits until it conforms, as long as no more than `burst` wait, or
    with "nodelay" goes at once; beyond that it is refused at once. Or a
    fixed window of `rate` requests in each second, or a share `rate` of
    requests refused at random. Kept in shared memory, so that the processes
    of start_processes share one limit."""

    def __init__(self, rate, burst, retry_after, shape="wait"):
        ctx = multiprocessing.get_context("fork")
        self.rate = rate
        self.burst = burst
        self.retry_after = retry_after
        self.shape = shape
        self.lock = ctx.Lock()
        self._excess = ctx.RawValue("d", -1.0)  # requests waiting; -1: none yet
        self._last = ctx.RawValue("d", 0.0)
        self._refused = ctx.RawValue("q", 0)
        self._passed = ctx.RawValue("q", 0)
        self._window = ctx.RawValue("q", -1)
        self._taken = ctx.RawValue("q", 0)
        self._rngs = {}  # one for each process, each its own sequence

    @property
    def refused(self):
        return self._refused.value

    @property
    def passed(self):
        return self._passed.value

    def take(self):
        """The seconds a request is to wait before its answer, or None when
        it is refused; and the Retry-After of a refusal (None for none)."""
        with self.lock:
            now = time.monotonic()
            if self.shape == "chance":
                rng = self._rngs.setdefault(os.getpid(), random.Random(os.getpid()))
                refused = rng.random() < self.rate
                wait = 0
            elif self.shape == "window":
                window = int(now)
                if window != self._window.value:
                    self._window.value = window
                    self._taken.value = 0
                refused = self._taken.value >= self.rate
                if refused:
                    return self._refuse(str(max(1, math.ceil(window + 1 - now))))
                self._taken.value += 1
                wait = 0
            else:
                if self._excess.value < 0:
                    excess = 0.0
                else:
                    excess = max(0.0, self._excess.value - (now - self._last.value) * self.rate + 1)
                refused = excess > self.burst
                if not refused:
                    self._excess.value = excess
                    self._last.value = now
                wait = 0 if self.shape == "nodelay" else excess / self.rate
            if refused:
                return self._refuse(self.retry_after)
            self._passed.value += 1
            return wait, None

    def _refuse(self, retry_after):
        self._refused.value += 1
        return None, retry_after


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 4096
    allow_reuse_address = True
    accepted = 0  # connections taken, counted on the one serving thread

    def process_request(self, request, client_address):
        self.accepted += 1
        super().process_request(request, client_address)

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
            limit = self.fake.limit
            wait, retry_after = limit.take() if limit is not None else (0, None)
            if wait:
                time.sleep(wait)
            if wait is None:
                self.send_response(429)
                if retry_after is not None:
                    self.send_header("Retry-After", retry_after)
                body = b"Too many requests"
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
                return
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
        if self.fake.at_once is None or self.fake.at_once_host not in (None, parts.hostname):
            self.send_body(stream)
            return
        with self.fake.lock:
            busy = self.fake.serving >= self.fake.at_once
            if busy:
                self.fake.busy_refused += 1
            else:
                self.fake.serving += 1
        if busy:
            self.send_body(Stream(body=b"Too busy", status=503))
            return
        try:
            self.send_body(stream)
        finally:
            # The place frees once the body is written, before the client
            # has read its end, as a server's does.
            with self.fake.lock:
                self.fake.serving -= 1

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
            # Between pieces only: after the last the answer is done, and a
            # limit of streams at once frees its place.
            if s.delay and i + step < len(body):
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
