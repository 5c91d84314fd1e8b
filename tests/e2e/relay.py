"""A TCP relay that holds every byte for a while in each direction, so that a
service on loopback answers as one across a long round trip would.

    relay = DelayRelay(("127.0.0.1", upstream_port), delay=0.05)  # 100 ms
    port = relay.start()
    ...
    relay.stop()

Run on its own, it starts several processes on one port (SO_REUSEPORT), for
loads that one Python process would slow down, and prints the port:

    python3 relay.py --upstream 127.0.0.1:8080 --delay 0.05 --processes 4

The delay is added to each piece of data as it passes, in both directions,
and the pieces of one direction keep their order. Connections are opened
at once on both sides; the first request then waits its delay like any
other byte. Nothing is held back for the reader's pace: the bytes in
flight only ever add up to what the two ends send.
"""

import argparse
import asyncio
import os
import signal
import socket
import sys
import threading


class DelayRelay:
    def __init__(self, upstream, delay, port=0):
        self.upstream = upstream
        self.delay = delay
        self.loop = None
        self.server = None
        self.port = port

    def start(self):
        ready = threading.Event()
        threading.Thread(target=self._run, args=(ready,), daemon=True).start()
        ready.wait()
        return self.port

    def stop(self):
        if self.loop:
            asyncio.run_coroutine_threadsafe(self._shutdown(), self.loop).result(10)
            self.loop.call_soon_threadsafe(self.loop.stop)

    async def _shutdown(self):
        self.server.close()
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        await asyncio.sleep(0.05)  # the transports' closes run on the loop

    @property
    def proxy(self):
        return "http://127.0.0.1:%d" % self.port

    def _run(self, ready):
        self.loop = asyncio.new_event_loop()
        asyncio.set_event_loop(self.loop)
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind(("127.0.0.1", self.port))
        self.port = sock.getsockname()[1]
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._client, sock=sock, limit=1 << 20, backlog=32768))
        ready.set()
        self.loop.run_forever()
        self.loop.close()

    async def _client(self, reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(*self.upstream, limit=1 << 20)
            await asyncio.gather(self._pipe(reader, up_writer), self._pipe(up_reader, writer),
                                 return_exceptions=True)
            up_writer.close()
        except (OSError, asyncio.CancelledError):
            pass  # the relay stops, or the service is gone
        writer.close()

    async def _pipe(self, reader, writer):
        loop = asyncio.get_running_loop()
        queue = asyncio.Queue()

        async def sender():
            while True:
                due, data = await queue.get()
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if data is None:
                    break
                writer.write(data)
            try:
                await writer.drain()
                writer.write_eof()
            except (OSError, RuntimeError):
                pass

        task = asyncio.ensure_future(sender())
        try:
            while True:
                data = await reader.read(1 << 16)
                queue.put_nowait((loop.time() + self.delay, data or None))
                if not data:
                    break
        except OSError:
            queue.put_nowait((loop.time() + self.delay, None))
        await task


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--upstream", required=True, help="host:port")
    parser.add_argument("--delay", type=float, required=True, help="seconds each way")
    parser.add_argument("--processes", type=int, default=1)
    args = parser.parse_args()
    host, port = args.upstream.rsplit(":", 1)
    upstream = (host, int(port))
    # Children fork before any thread starts; they share the port that the
    # probe holds until the first relay has bound it too.
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    children = []
    for _ in range(args.processes - 1):
        pid = os.fork()
        if pid == 0:
            DelayRelay(upstream, args.delay, port).start()
            signal.pause()
            os._exit(0)
        children.append(pid)
    DelayRelay(upstream, args.delay, port).start()
    probe.close()
    print(port, flush=True)
    stop = []
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.append(True))
    while not stop:
        signal.pause()
    for pid in children:
        os.kill(pid, signal.SIGTERM)
    sys.exit(0)


if __name__ == "__main__":
    main()
