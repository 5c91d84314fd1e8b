"""A fixed window in front of nginx's video-info answers: at most COUNT
requests in each second of the clock, each refused beyond with 429 and a
Retry-After to the window's end, in whole seconds. nginx has no such
limiter of its own; it passes each request here, and serves the answer
file itself when told to by X-Accel-Redirect.

    python3 bench/window_gate.py --count 2000 --processes 4

Prints the port it listens on, then serves until killed. Its processes
share one window.
"""

import argparse
import asyncio
import math
import multiprocessing
import os
import signal
import socket
import sys
import time
import urllib.parse


class Window:
    def __init__(self, count):
        ctx = multiprocessing.get_context("fork")
        self.count = count
        self.lock = ctx.Lock()
        self.window = ctx.RawValue("q", -1)
        self.taken = ctx.RawValue("q", 0)

    def take(self):
        """None when the request may go; else the Retry-After to give."""
        with self.lock:
            now = time.time()
            window = int(now)
            if window != self.window.value:
                self.window.value = window
                self.taken.value = 0
            if self.taken.value < self.count:
                self.taken.value += 1
                return None
            return max(1, math.ceil(window + 1 - now))


async def serve(sock, window):
    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                target = head.split(b" ", 2)[1].decode()
                query = urllib.parse.urlsplit(target).query
                vid = urllib.parse.parse_qs(query).get("video_id", [""])[0]
                wait = window.take()
                if wait is None:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                                 b"X-Accel-Redirect: /info/%s\r\n\r\n"
                                 % urllib.parse.quote(vid).encode())
                else:
                    body = b"Too many requests"
                    writer.write(b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: %d\r\n"
                                 b"Content-Length: %d\r\n\r\n%s" % (wait, len(body), body))
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, sock=sock, backlog=4096)
    async with server:
        await server.serve_forever()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--processes", type=int, default=4)
    args = parser.parse_args()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(4096)
    sock.setblocking(False)
    window = Window(args.count)
    print(sock.getsockname()[1], flush=True)
    pids = []
    for _ in range(args.processes):
        pid = os.fork()
        if pid == 0:
            try:
                asyncio.run(serve(sock, window))
            finally:
                os._exit(0)
        pids.append(pid)

    def stop(*_):
        for pid in pids:
            os.kill(pid, signal.SIGTERM)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    for pid in pids:
        os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
