"""quernfeld against curl, xargs + curl, aria2c and wget on the same work.

A local nginx plays the video service on 127.0.0.1: it answers the
video-info request from one answer file per ID and serves the stream files.
quernfeld reaches it through http_proxy, as it would a real service; every
peer fetches the same final stream addresses ("&signature=" and the sig
included), through the same proxy setting, into the same file names.

S1 to S3 run over plain HTTP on loopback, where a round trip costs nothing.
S4 to S7 bring in the real network: streams over TLS (HTTP/2 and HTTP/1.1,
from https://localhost with a certificate of a CA that is added to the
system's trust store for the run and removed again; the info answers stay
on plain HTTP), a relay that holds every byte 50 ms each way, and streams
paced by nginx. S4x is S4 with a certificate of a CA nobody trusts, where
every stream must be refused.

    python3 bench/run.py                       # S1 to S7, 3 runs each
    python3 bench/run.py --scenarios S2 --runs 5 --cpus 0,1

It prints a Markdown table per scenario and the machine's core count.
"""

import argparse
import atexit
import fcntl
import hashlib
import os
import pty
import resource
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time

E2E = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e")
sys.path.insert(0, E2E)
from certs import make_ca, make_server_cert  # noqa: E402

RELAY = os.path.join(E2E, "relay.py")
# One Python process relays about as fast as the clients take the bytes in;
# several keep the relay out of the figures.
RELAY_PROCESSES = 6

SERVICE_HOST = os.environ.get("QUERNFELD_SERVICE_HOST", "www.vidlark.example")
STREAM_HOST = "media.vidlark.example"
SIG = "bench-sig"

NGINX_WORKERS = int(os.environ.get("BENCH_NGINX_WORKERS", "2"))

# quernfeld with its output where a user has it, for --display.
QUERNFELD_TERMINAL = "quernfeld, 80x24 terminal"
QUERNFELD_TERMINAL_OUT = "quernfeld, 80x24 terminal, log apart"
QUERNFELD_FILE = "quernfeld, stdout in a file"

# "curl --parallel, info too" does the HTTP work that quernfeld does: per
# link the video-info request (its answer to /dev/null) and the stream.
CURL_LIKE = "curl --parallel, info too"
ALL_PEERS = ["curl --parallel", CURL_LIKE, "xargs -P 64 curl", "aria2c", "wget -i"]
SCENARIOS = {
    # links, bytes per stream, peers, and how the streams come:
    # tls "h2" or "h1" (HTTP/2 or HTTP/1.1 over TLS 1.3), untrusted (a CA
    # nobody trusts), delay (seconds each way), rate (nginx's limit_rate).
    "S1": dict(links=1, size=2 << 30, peers=["curl -o", "curl /dev/null", "dd 32k"]),
    "S2": dict(links=1000, size=4 << 20, peers=ALL_PEERS),
    "S3": dict(links=10000, size=64 << 10, peers=ALL_PEERS),
    "S4": dict(links=1000, size=256 << 10, tls="h2", peers=ALL_PEERS),
    # aria2c and xargs take over a minute a run for 10,000 links, as in S3.
    "S5": dict(links=10000, size=64 << 10, tls="h1", peers=["curl --parallel", "wget -i"]),
    "S4x": dict(links=1000, size=256 << 10, tls="h2", untrusted=True, peers=["curl --parallel"]),
    # wget fetches one at a time: 4,000 round trips.
    "S6": dict(links=2000, size=64 << 10, delay=0.05,
               peers=["curl --parallel", "xargs -P 64 curl", "aria2c"]),
    # 32 s a stream: wget would take 9 hours, xargs 8 minutes.
    "S7": dict(links=1000, size=64 << 10, rate="2k", peers=["curl --parallel", "aria2c"]),
    # The scale run, not in the default set: what 100,000 links hold.
    "S8": dict(links=100000, size=4 << 10, peers=["curl --parallel", CURL_LIKE]),
}
DEFAULT_SCENARIOS = "S1,S2,S3,S4,S5,S4x,S6,S7"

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
  server {{
    listen 127.0.0.1:{port} backlog=32768;
    root {dir}/www;
    location = /get_video_info {{
      default_type application/x-www-form-urlencoded;
      try_files /info/$arg_video_id =404;
    }}
    location /s/ {{ {stream_options} }}
  }}
{tls_server}}}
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
                 rate=None):
        self.dir = root
        self.port = free_port()
        self.tls_port = free_port() if tls else None
        self.relay = None
        self.trusted = None
        os.chmod(root, 0o755)  # nginx's workers drop root for nobody
        www = os.path.join(root, "www")
        os.makedirs(os.path.join(www, "info"))
        os.makedirs(os.path.join(www, "s"))
        self.ids = ["bench%06d" % i for i in range(links)]
        # One stream file, hard-linked under every name: the content is the
        # same for all, and making 10,000 files costs nothing.
        master = os.path.join(root, "stream.bin")
        make_content(master, size)
        self.digest = sha256(master)
        self.size = size
        for i, vid in enumerate(self.ids):
            # ext4 allows 65,000 links to a file: a copy for every 60,000.
            source = master
            if i >= 60000:
                source = "%s.%d" % (master, i // 60000)
                if i % 60000 == 0:
                    shutil.copyfile(master, source)
            os.link(source, os.path.join(www, "s", vid))
            entry = "quality=medium&type=%s&url=%s&sig=%s" % (
                quote("video/mp4; codecs=avc1"), quote(self.stream_url(vid)), SIG)
            answer = "status=ok&title=%s&author=bench&url_encoded_fmt_stream_map=%s" % (
                vid, quote(entry))
            with open(os.path.join(www, "info", vid), "w") as f:
                f.write(answer)
        tls_server = ""
        if tls:
            # nginx finds them as server.crt and server.key.
            ca = make_ca(root, "ca")
            make_server_cert(root, "server", ca)
            if not untrusted:
                self.trusted = trust(ca[0], os.path.basename(root))
            tls_server = TLS_SERVER.format(dir=root, tls_port=self.tls_port,
                                           http2="http2" if tls == "h2" else "")
        with open(os.path.join(root, "nginx.conf"), "w") as f:
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            f.write(NGINX_CONF.format(dir=root, port=self.port, files=hard, workers=NGINX_WORKERS,
                                      connections=max(1024, hard - 100), tls_server=tls_server,
                                      stream_options="limit_rate %s;" % rate if rate else ""))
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

    @property
    def proxy(self):
        return "http://127.0.0.1:%d" % (self.relay_port or self.port)

    def stream_url(self, vid):
        if self.tls_port:
            return "https://localhost:%d/s/%s?v=1" % (self.tls_port, vid)
        return "http://%s/s/%s?v=1" % (STREAM_HOST, vid)

    def target(self, vid):
        return "%s&signature=%s" % (self.stream_url(vid), SIG)

    def stop(self):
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


def command(tool, service, work, binary):
    """The command line of `tool` and a function that names its files as
    quernfeld does, if it cannot do so itself."""
    out = os.path.join(work, "output")
    targets = [(vid, service.target(vid)) for vid in service.ids]
    if tool.startswith("quernfeld"):
        with open(os.path.join(work, "dl.txt"), "w") as f:
            f.write("".join("http://%s/watch?v=%s\n" % (SERVICE_HOST, vid) for vid in service.ids))
        return [os.path.abspath(binary)], None
    os.makedirs(out)
    if tool in ("curl -o", "curl /dev/null"):
        vid, url = targets[0]
        dest = "/dev/null" if tool == "curl /dev/null" else os.path.join(out, vid + ".mp4")
        return ["curl", "-sS", "-o", dest, url], None
    if tool == "dd 32k":
        return ["dd", "if=" + os.path.join(service.dir, "stream.bin"),
                "of=" + os.path.join(out, targets[0][0] + ".mp4"), "bs=32k", "status=none"], None
    if tool in ("curl --parallel", CURL_LIKE):
        cfg = os.path.join(work, "curl.cfg")
        with open(cfg, "w") as f:
            for vid, url in targets:
                if tool == CURL_LIKE:
                    f.write('url = "http://%s/get_video_info?video_id=%s"\noutput = "/dev/null"\n'
                            % (SERVICE_HOST, vid))
                f.write('url = "%s"\noutput = "%s/%s.mp4"\n' % (url, out, vid))
        return ["curl", "-sS", "--parallel", "--parallel-max", "300", "-K", cfg], None
    if tool == "xargs -P 64 curl":
        lst = os.path.join(work, "xargs.txt")
        with open(lst, "w") as f:
            for vid, url in targets:
                f.write("-o %s/%s.mp4 %s\n" % (out, vid, url))
        return ["sh", "-c", "xargs -P 64 -L 1 curl -sS < %s" % lst], None
    if tool == "aria2c":
        lst = os.path.join(work, "aria2.txt")
        with open(lst, "w") as f:
            for vid, url in targets:
                f.write("%s\n  out=%s.mp4\n" % (url, vid))
        return ["aria2c", "-q", "-i", lst, "-d", out, "-j", "1000", "-s", "1",
                "--file-allocation=none", "--allow-overwrite=true", "--auto-file-renaming=false",
                "--max-connection-per-server=16", "--console-log-level=error",
                "--summary-interval=0", "--enable-http-keep-alive=true"], None
    if tool == "wget -i":
        lst = os.path.join(work, "wget.txt")
        with open(lst, "w") as f:
            f.write("".join(url + "\n" for _, url in targets))

        def rename():
            # wget names a file after the address's last part, query included;
            # renaming to the common names is not timed.
            for name in os.listdir(out):
                os.rename(os.path.join(out, name),
                          os.path.join(out, name.split("?")[0] + ".mp4"))
        return ["wget", "-q", "-i", lst, "-P", out], rename
    raise ValueError(tool)


def run_once(tool, service, binary, cpus, scratch, settle=0.0, refused=False):
    work = tempfile.mkdtemp(prefix="run_", dir=scratch)
    os.chmod(work, 0o755)
    cmd, fix_names = command(tool, service, work, binary)
    if cpus:
        cmd = ["taskset", "-c", cpus] + cmd
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["http_proxy"] = service.proxy
    # GNU time, a small process, reports the tree's CPU and the largest
    # resident set among its processes; rusage read from here would count
    # this Python process's own size, which every child has right after fork.
    stats = os.path.join(work, "time.txt")
    cmd = ["/usr/bin/time", "-q", "-f", "%U %S %M", "-o", stats] + cmd
    start = time.monotonic()
    shown = None
    if tool in (QUERNFELD_TERMINAL, QUERNFELD_TERMINAL_OUT):
        status, err, shown = run_on_terminal(cmd, work, env, log_too=tool == QUERNFELD_TERMINAL)
    else:
        out = subprocess.DEVNULL
        if tool == QUERNFELD_FILE:
            out = open(os.path.join(work, "stdout.txt"), "wb")
        proc = subprocess.Popen(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.PIPE)
        err = proc.stderr.read()
        status = proc.wait()
        if tool == QUERNFELD_FILE:
            out.close()
            shown = os.path.getsize(out.name)
    wall = time.monotonic() - start
    with open(stats) as f:
        user, system, rss_kib = f.read().split()[-3:]
    if fix_names:
        fix_names()
    problem = (check_refused if refused else check)(tool, service, work, status, err)
    shutil.rmtree(work, ignore_errors=True)
    # Freed pages go back to the host of a virtual machine a moment later,
    # and taking them again costs the next run; every run starts after the
    # same pause, so that none gets memory the one before it just let go.
    os.sync()
    time.sleep(settle)
    return {"wall": wall, "cpu": float(user) + float(system), "rss": int(rss_kib) / 1024,
            "problem": problem, "shown": shown}


def run_on_terminal(cmd, work, env, log_too):
    """Runs `cmd` with standard output on a pseudo-terminal of 80 × 24, and
    standard error too when `log_too`, as a user's terminal would have them,
    and takes in every byte as fast as it comes. The exit status, the log
    (with the drawings when they share the terminal) and how many bytes the
    terminal got."""
    master, slave = pty.openpty()
    fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    log = os.path.join(work, "stderr.txt")
    with open(log, "wb") as err:
        proc = subprocess.Popen(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=slave, stderr=slave if log_too else err)
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 1 << 16)
        except OSError:  # EIO: the program has ended
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    written = b"".join(chunks)
    status = proc.wait()
    with open(log, "rb") as f:
        return status, written if log_too else f.read(), len(written)


def check(tool, service, work, status, err):
    if status != 0:
        return "exit status %d: %s" % (status, err[-300:])
    if tool == "curl /dev/null":
        return None
    if tool.startswith("quernfeld") and b"Failed to download" in err:
        return "a download failed: " + err.decode("utf-8", "replace")[-300:]
    out = os.path.join(work, "output")
    names = set(os.listdir(out))
    want = {vid + ".mp4" for vid in service.ids}
    if names != want:
        return "%d files missing, %d extra" % (len(want - names), len(names - want))
    for name in names:
        if os.path.getsize(os.path.join(out, name)) != service.size:
            return "wrong size: " + name
    for vid in service.ids[:: max(1, len(service.ids) // 10)]:
        if sha256(os.path.join(out, vid + ".mp4")) != service.digest:
            return "wrong content: " + vid
    return None


def check_refused(tool, service, work, status, err):
    """Every stream refused for its certificate, and nothing written."""
    out = os.path.join(work, "output")
    written = os.listdir(out) if os.path.isdir(out) else []
    if written:
        return "%d files written" % len(written)
    if tool.startswith("quernfeld"):
        text = err.decode("utf-8", "replace")
        refusals = sum(1 for line in text.splitlines()
                       if "Message: " in line and "SSL certificate problem" in line)
        if status != 0 or refusals != len(service.ids):
            return "status %d, %d refusals: %s" % (status, refusals, text[-300:])
    elif status == 0:
        return "exit status 0"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/quernfeld")
    parser.add_argument("--scenarios", default=DEFAULT_SCENARIOS)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=3.0,
                        help="seconds to wait after each run's clean-up")
    parser.add_argument("--cpus", default="", help="taskset CPU list for every process")
    parser.add_argument("--peers", default="",
                        help="comma-separated peers to run (default: all of the scenario's)")
    parser.add_argument("--scratch", default=None, help="where the files go (default: /tmp)")
    parser.add_argument("--display", action="store_true",
                        help="also run quernfeld with its output on an 80 x 24 terminal "
                        "(the log there too, then not), and with standard output in a file")
    args = parser.parse_args()

    cores = len(args.cpus.split(",")) if args.cpus else os.cpu_count()
    print("Machine: %d cores online (%s); runs: %d each, interleaved; medians.\n"
          % (os.cpu_count(), "taskset -c " + args.cpus if args.cpus else "no taskset", args.runs))
    failures = 0
    for name in args.scenarios.split(","):
        scenario = dict(SCENARIOS[name])
        links, size, peers = scenario.pop("links"), scenario.pop("size"), scenario.pop("peers")
        if args.peers:
            peers = [p for p in peers if p in args.peers.split(",")]
        root = tempfile.mkdtemp(prefix="quernfeld_bench_", dir=args.scratch)
        try:
            service = Service(root, links, size, args.cpus, **scenario)
            tools = ["quernfeld"]
            if args.display:
                tools += [QUERNFELD_TERMINAL, QUERNFELD_TERMINAL_OUT, QUERNFELD_FILE]
            tools += peers
            results = {t: [] for t in tools}
            for _ in range(args.runs):
                for tool in tools:
                    r = run_once(tool, service, args.binary, args.cpus, root, args.settle,
                                 refused=scenario.get("untrusted", False))
                    if r["problem"]:
                        failures += 1
                        print("%s %s: WRONG: %s" % (name, tool, r["problem"]), file=sys.stderr)
                    results[tool].append(r)
                    print("%s %s: wall %.2f s, CPU %.2f s, peak RSS %.1f MiB"
                          % (name, tool, r["wall"], r["cpu"], r["rss"]), file=sys.stderr)
            service.stop()
        finally:
            shutil.rmtree(root, ignore_errors=True)
        print_table(name, links, size, results, peers, cores, kind(SCENARIOS[name]))
    return 1 if failures else 0


def kind(scenario):
    if scenario.get("untrusted"):
        return ", TLS 1.3 with an untrusted certificate"
    if scenario.get("tls"):
        return ", TLS 1.3 and HTTP/%s" % ("2" if scenario["tls"] == "h2" else "1.1")
    if scenario.get("delay"):
        return ", %d ms round trip" % round(scenario["delay"] * 2000)
    if scenario.get("rate"):
        return ", each stream paced at %s/s" % scenario["rate"]
    return ""


def print_table(name, links, size, results, peers, cores, how=""):
    total_mib = links * size / (1 << 20)
    med = {t: {k: statistics.median(r[k] for r in rs) for k in ("wall", "cpu", "rss")}
           for t, rs in results.items()}
    for t, rs in results.items():
        if rs and rs[0]["shown"] is not None:
            med[t]["shown"] = statistics.median(r["shown"] / r["wall"] for r in rs)
    real_peers = [p for p in peers if p not in ("curl /dev/null", "dd 32k")] or ["quernfeld"]
    best = min(real_peers, key=lambda p: med[p]["wall"])
    print("### %s: %d link%s of %s%s, %d cores\n" % (
        name, links, "s" if links > 1 else "", human(size), how, cores))
    print("| tool | wall s | MiB/s | CPU s (user+sys) | peak RSS MiB | wall ÷ best peer (%s) | runs ok |"
          % best)
    print("|---|---:|---:|---:|---:|---:|---:|")
    for tool, m in med.items():
        ok = sum(1 for r in results[tool] if not r["problem"])
        print("| %s | %.2f | %.0f | %.2f | %.1f | %.2f | %d/%d |" % (
            tool, m["wall"], total_mib / m["wall"], m["cpu"], m["rss"],
            m["wall"] / med[best]["wall"], ok, len(results[tool])))
    print()
    shown = {t: m["shown"] for t, m in med.items() if "shown" in m}
    if shown:
        print("Display output: " + "; ".join("%s %s/s" % (t, human(int(b)))
                                             for t, b in shown.items()) + ".\n")


def human(n):
    for unit, size in (("GiB", 1 << 30), ("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= size:
            return "%d %s" % (n // size, unit)
    return "%d B" % n


if __name__ == "__main__":
    sys.exit(main())
