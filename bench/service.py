"""The local nginx that plays the video service for bench/run.py and the
scripts beside it.

It answers the video-info request from one answer file per ID and serves
the stream files, over plain HTTP or TLS (a CA made for the run and added
to the system's trust store while it lasts), optionally behind a relay that
holds every byte (tests/e2e/relay.py), with every stream paced by nginx,
or with the video-info endpoint limited by nginx's limit_req (requests
beyond the rate wait while no more than the burst do; beyond that, 429
with Retry-After). A share of the links can be dead, their info request
answered with nginx's own 404, and the whole service can be reached as an
HTTPS proxy, so that every connection is a TLS one; nginx's count of the
connections it accepted is at hand either way.
"""

import atexit
import hashlib
import os
import resource
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e")
sys.path.insert(0, E2E)
from certs import make_ca, make_server_cert  # noqa: E402

RELAY = os.path.join(E2E, "relay.py")
# One Python process relays about as fast as the clients take the bytes in;
# several keep the relay out of the figures.
RELAY_PROCESSES = 6
WINDOW_GATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "window_gate.py")

SERVICE_HOST = os.environ.get("QUERNFELD_SERVICE_HOST", "www.vidlark.example")
STREAM_HOST = "media.vidlark.example"
SIG = "bench-sig"

NGINX_WORKERS = int(os.environ.get("BENCH_NGINX_WORKERS", "2"))

NGINX_CONF = """
daemon off;
worker_processes {workers};
worker_rlimit_nofile {files};
pid {dir}/nginx.pid;
error_log {dir}/error.log error;
events {{ worker_connections {connections}; use epoll; multi_accept on; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  default_type application/octet-stream;
{limit_zone}
  server {{
    listen 127.0.0.1:{port} backlog=32768;
    root {dir}/www;
    location = /get_video_info {{
      default_type application/x-www-form-urlencoded;
{limit_info}
    }}
    location /info/ {{
      internal;
      default_type application/x-www-form-urlencoded;
    }}
    location @limited {{
      add_header Retry-After {retry_after} always;
      return 429;
    }}
    location /s/ {{ {stream_options} }}
    location @busy {{
      add_header Retry-After {retry_after} always;
      return 503;
    }}
    location = /nginx_status {{ stub_status; }}
  }}
{tls_server}{proxy_tls_server}}}
"""

TLS_SERVER = """
  server {{
    listen 127.0.0.1:{tls_port} ssl {http2} backlog=32768;
    ssl_certificate {dir}/server.crt;
    ssl_certificate_key {dir}/server.key;
    ssl_protocols TLSv1.3;
    ssl_session_cache shared:TLS:10m;
    http2_max_concurrent_streams 128;
    root {dir}/www;
    location /s/ {{ }}
  }}
"""

# The whole service over TLS, for a client that takes it for its proxy
# (http_proxy=https://localhost:PORT): info answers and streams alike.
PROXY_TLS_SERVER = """
  server {{
    listen 127.0.0.1:{proxy_tls_port} ssl backlog=32768;
    ssl_certificate {dir}/server.crt;
    ssl_certificate_key {dir}/server.key;
    ssl_protocols TLSv1.3;
    ssl_session_cache shared:PROXYTLS:10m;
    root {dir}/www;
    location = /get_video_info {{
      default_type application/x-www-form-urlencoded;
      try_files /info/$arg_video_id =404;
    }}
    location /s/ {{ }}
  }}
"""


def quote(s):
    out = []
    for ch in s.encode():
        c = chr(ch)
        out.append(c if c.isalnum() or c in "-._" else "%%%02X" % ch)
    return "".join(out)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


TRUST_DIR = "/usr/local/share/ca-certificates"


def trust(ca_cert, label):
    """Adds `ca_cert` to the system's trust store; the name to untrust."""
    name = os.path.join(TRUST_DIR, "quernfeld-bench-%d-%s.crt" % (os.getpid(), label))
    os.makedirs(TRUST_DIR, exist_ok=True)
    shutil.copy(ca_cert, name)
    atexit.register(untrust, name)
    subprocess.run(["update-ca-certificates"], check=True, capture_output=True)
    return name


def untrust(name):
    if os.path.exists(name):
        os.remove(name)
        subprocess.run(["update-ca-certificates", "--fresh"], check=True, capture_output=True)


class Service:
    """nginx with the answers and streams of one scenario."""

    def __init__(self, root, links, size, cpus, tls=None, untrusted=False, delay=None,
                 rate=None, limit=None, dead=0.0, proxy_tls=False, copies=False,
                 at_once=None):
        self.dir = root
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.relay = None
        self.gate = None
        self.limit = limit
        # (streams at once from one address, Retry-After or None): nginx's
        # limit_conn on the streams, 503 beyond.
        self.at_once = at_once
        self.rate = rate
        self.trusted = None
        os.chmod(root, 0o755)  # nginx's workers drop root for nobody
        www = os.path.join(root, "www")
        os.makedirs(os.path.join(www, "info"))
        os.makedirs(os.path.join(www, "s"))
        # With `copies`, the list holds one link `links` times.
        self.copies = copies
        self.ids = ["bench%06d" % (0 if copies else i) for i in range(links)]
        # `dead` of the links, in tenths, spread over the list, have no info
        # answer; `good_ids` is a list as long with none dead, for the same run.
        tenths = round(dead * 10)
        self.dead = {v for i, v in enumerate(self.ids) if i * tenths % 10 < tenths}
        self.good_ids = ["alive%06d" % i for i in range(links)] if dead else []
        self.proxy_tls_port = free_port() if proxy_tls else None
        # One stream file, hard-linked under every name: the content is the
        # same for all, and making 10,000 files costs nothing.
        master = os.path.join(root, "stream.bin")
        make_content(master, size)
        self.digest = sha256(master)
        self.size = size
        for i, vid in enumerate(dict.fromkeys(self.ids + self.good_ids)):
            # ext4 allows 65,000 links to a file: a copy for every 60,000.
            source = master
            if i >= 60000:
                source = "%s.%d" % (master, i // 60000)
                if i % 60000 == 0:
                    shutil.copyfile(master, source)
            os.link(source, os.path.join(www, "s", vid))
            if vid in self.dead:
                continue
            entry = "quality=medium&type=%s&url=%s&sig=%s" % (
                quote("video/mp4; codecs=avc1"), quote(self.stream_url(vid)), SIG)
            answer = "status=ok&title=%s&author=bench&url_encoded_fmt_stream_map=%s" % (
                vid, quote(entry))
            with open(os.path.join(www, "info", vid), "w") as f:
                f.write(answer)
        tls_server = proxy_tls_server = ""
        if tls or proxy_tls:
            # nginx finds them as server.crt and server.key.
            ca = make_ca(root, "ca")
            make_server_cert(root, "server", ca)
            if not untrusted:
                self.trusted = trust(ca[0], os.path.basename(root))
        if tls:
            tls_server = TLS_SERVER.format(dir=root, tls_port=self.tls_port,
                                           http2="http2" if tls == "h2" else "")
        if proxy_tls:
            proxy_tls_server = PROXY_TLS_SERVER.format(dir=root,
                                                       proxy_tls_port=self.proxy_tls_port)
        with open(os.path.join(root, "nginx.conf"), "w") as f:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            zone, info = self.limit_config(limit)
            streams = "limit_rate %s;" % rate if rate else ""
            retry_after = limit[2] if limit and limit[2] is not None else 1
            if at_once:
                zone += "\n  limit_conn_zone $binary_remote_addr zone=streams:1m;"
                streams += " limit_conn streams %d;" % at_once[0]
                if at_once[1] is not None:
                    streams += " error_page 503 = @busy;"
                    retry_after = at_once[1]
            f.write(NGINX_CONF.format(dir=root, port=self.port, files=hard, workers=NGINX_WORKERS,
                                      connections=max(1024, hard - 100), tls_server=tls_server,
                                      proxy_tls_server=proxy_tls_server,
                                      stream_options=streams,
                                      limit_zone=zone, limit_info=info,
                                      retry_after=retry_after))
        cmd = ["nginx", "-p", root, "-c", os.path.join(root, "nginx.conf")]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        self.proc = subprocess.Popen(cmd)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        # The relay stands for the network, not for a program on the
        # machine: it is not pinned with the rest.
        self.relay_port = None
        if delay:
            self.relay = subprocess.Popen(
                [sys.executable, RELAY, "--upstream", "127.0.0.1:%d" % self.port,
                 "--delay", str(delay), "--processes", str(RELAY_PROCESSES)],
                stdout=subprocess.PIPE, text=True)
            self.relay_port = int(self.relay.stdout.readline())

    def limit_config(self, limit):
        """nginx's lines for `limit`, the info endpoint's limit: (requests a
        second, burst, Retry-After or None, shape), the shape "wait" (nginx's
        limit_req, the burst waiting), "nodelay" (the burst going at once),
        "window" (a fixed window of that many a second, bench/window_gate.py)
        or "chance" (the first figure the share refused at random)."""
        files = "\n      try_files /info/$arg_video_id =404;"
        if not limit:
            return "", files
        rate, burst, retry_after = limit[:3]
        shape = limit[3] if len(limit) > 3 else "wait"
        named = "      error_page 429 = @limited;" if retry_after is not None else ""
        if shape in ("wait", "nodelay"):
            zone = ("  limit_req_zone $binary_remote_addr zone=info:1m rate=%dr/s;\n"
                    "  limit_req_status 429;" % rate)
            info = "      limit_req zone=info burst=%d%s;\n%s" % (
                burst, " nodelay" if shape == "nodelay" else "", named)
            return zone, info + files
        if shape == "chance":
            zone = ('  split_clients "${request_id}" $refused_info { %g%% "1"; * ""; }'
                    % (rate * 100))
            return zone, '      if ($refused_info) { return 429; }' + files
        if shape == "window":
            self.gate = subprocess.Popen(
                [sys.executable, WINDOW_GATE, "--count", str(rate), "--processes", "4"],
                stdout=subprocess.PIPE, text=True)
            port = int(self.gate.stdout.readline())
            zone = "  upstream gate { server 127.0.0.1:%d; keepalive 64; }" % port
            info = ("      proxy_pass http://gate;\n      proxy_http_version 1.1;\n"
                    '      proxy_set_header Connection "";')
            return zone, info
        raise ValueError(shape)

    @property
    def proxy(self):
        if self.proxy_tls_port:
            return "https://localhost:%d" % self.proxy_tls_port
        return "http://127.0.0.1:%d" % (self.relay_port or self.port)

    def accepted(self):
        """The connections nginx has accepted so far on every port, this
        look's own included (stub_status)."""
        url = "http://127.0.0.1:%d/nginx_status" % self.port
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=10) as f:
            lines = f.read().decode().splitlines()
        return int(lines[2].split()[0])

    def stream_url(self, vid):
        if self.tls_port:
            return "https://localhost:%d/s/%s?v=1" % (self.tls_port, vid)
        return "http://%s/s/%s?v=1" % (STREAM_HOST, vid)

    def target(self, vid):
        return "%s&signature=%s" % (self.stream_url(vid), SIG)

    def stop(self):
        if self.gate:
            self.gate.terminate()
            self.gate.wait()
        if self.relay:
            self.relay.terminate()
            self.relay.wait()
        if self.trusted:
            untrust(self.trusted)
        self.proc.terminate()
        self.proc.wait()


def make_content(path, size):
    block = hashlib.sha256(b"quernfeld bench").digest() * 2048  # 64 KiB
    chunk = bytearray()
    while len(chunk) < (4 << 20):
        block = hashlib.sha256(block).digest() * 2048
        chunk += block
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(chunk))
            f.write(chunk[:n])
            left -= n


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)
