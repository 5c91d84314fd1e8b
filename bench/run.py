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

S12 is S3's list with 30 % of its links dead (nginx's 404 to their info
request), beside a list as long with none dead, in the same rounds, with
the connections that nginx accepted for each run; S12t the same with
nginx as an HTTPS proxy, so that every connection is a TLS handshake.

S8, not in the default set, is the scale run: 100,000 links of 4 KiB; S8c,
not in it either, lists one of them 100,000 times. In
S6, S7 and S11, where the streams wait on the network, quernfeld also
fetches a list of one link in the same setup: the time against which the
whole list's is seen. S11 (S11a and S11b) paces 5,000 and 10,000 streams,
and counts the streams in flight, for the memory that each one costs.

    python3 bench/run.py                       # S1 to S7, 3 runs each
    python3 bench/run.py --scenarios S2 --runs 5 --cpus 0,1
    python3 bench/run.py --scenarios all --cpus 0,1 --json doc/bench/2-cores.json
    python3 bench/run.py --tables doc/bench/2-cores.json
    python3 bench/run.py --plot doc/bench/*-cores.json    # doc/bench/*.svg

It prints a Markdown table per scenario and the machine's core count, and
with --json writes every run's figures and the machine's to a file, from
which --tables prints the same tables again and --plot draws the charts
(bench/report.py).
"""

import argparse
import datetime
import fcntl
import json
import os
import platform
import pty
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import report  # noqa: E402
from service import SERVICE_HOST, Service, sha256  # noqa: E402

# quernfeld with its output where a user has it, for --display.
QUERNFELD_TERMINAL = "quernfeld, 80x24 terminal"
QUERNFELD_TERMINAL_OUT = "quernfeld, 80x24 terminal, log apart"
QUERNFELD_FILE = "quernfeld, stdout in a file"
# quernfeld on a list as long as the scenario's with no dead link (S12).
QUERNFELD_NONE_DEAD = "quernfeld, none dead"

# "curl --parallel, info too" does the HTTP work that quernfeld does: per
# link the video-info request (its answer to /dev/null) and the stream.
CURL_LIKE = "curl --parallel, info too"
# As a user starts them, with their own number at once: aria2c's 5, curl's 50.
ARIA2C_DEFAULT = "aria2c -i"
CURL_DEFAULT = "curl --parallel, 50 at once"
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
    # S8's list made of one link 100,000 times: every copy but the first
    # waits for the name, then is refused; what a waiting copy holds.
    "S8c": dict(links=100000, size=4 << 10, copies=True, peers=[]),
    # S3's links paced as in S7, as many at once as the descriptor limit
    # allows: the memory a slow stream in flight costs, and whether the
    # second wave that the limit makes of 10,000 costs more than the first.
    "S11a": dict(links=5000, size=64 << 10, rate="2k", peers=[]),
    "S11b": dict(links=10000, size=64 << 10, rate="2k", peers=[]),
    # S3 with 3 links in 10 dead at their info request, against the same
    # number of links with none dead: the connections a refused answer
    # costs. In S12t the whole service is an HTTPS proxy.
    "S12": dict(links=10000, size=64 << 10, dead=0.3, peers=[]),
    "S12t": dict(links=10000, size=64 << 10, dead=0.3, proxy_tls=True, peers=[]),
    # S3 against a service that limits its info endpoint: the links that
    # fail, and the wall against the time the limit allows. The limit is
    # (requests a second, burst, Retry-After, shape): nginx's limit_req with
    # 200 more waiting and 429 with Retry-After: 1 beyond (S13a); the burst
    # going at once and refused beyond with no wait named, at three rates
    # and bursts (S13b); a fixed window of 2,000 in each second, refused
    # beyond with a Retry-After to its end (S13c); and 30 % of the requests
    # refused at random, whatever the rate (S13d), whose wall is held to
    # S3's.
    "S13a": dict(links=10000, size=64 << 10, limit=(2000, 200, 1, "wait"), peers=[]),
    "S13b": dict(links=10000, size=64 << 10, limit=(2000, 200, None, "nodelay"), peers=[]),
    "S13b1": dict(links=10000, size=64 << 10, limit=(500, 10, None, "nodelay"), peers=[]),
    "S13b2": dict(links=10000, size=64 << 10, limit=(5000, 500, None, "nodelay"), peers=[]),
    "S13c": dict(links=10000, size=64 << 10, limit=(2000, 0, None, "window"), peers=[]),
    "S13d": dict(links=10000, size=64 << 10, limit=(0.3, 0, None, "chance"), peers=[]),
    # S3's links against a stream host that serves only so many at once to
    # one address (nginx's limit_conn, 503 with no Retry-After beyond), each
    # stream paced to take a second: 20 at once for 1,000 links (S14a) and
    # 4 for 200 (S14b). The peers as a user would start them: aria2c with
    # its 5 at once, and curl with its 50.
    "S14a": dict(links=1000, size=64 << 10, rate="32k", at_once=(20, None),
                 peers=[ARIA2C_DEFAULT, CURL_DEFAULT]),
    "S14b": dict(links=200, size=64 << 10, rate="32k", at_once=(4, None),
                 peers=[ARIA2C_DEFAULT, CURL_DEFAULT]),
    # The same limits, their 503s naming a wait of a second.
    "S14c": dict(links=1000, size=64 << 10, rate="32k", at_once=(20, 1),
                 peers=[ARIA2C_DEFAULT, CURL_DEFAULT]),
    "S14d": dict(links=200, size=64 << 10, rate="32k", at_once=(4, 1),
                 peers=[ARIA2C_DEFAULT, CURL_DEFAULT]),
}
LIMIT_SCENARIOS = "S13a,S13b,S13b1,S13b2,S13c,S13d"
AT_ONCE_SCENARIOS = "S14a,S14b,S14c,S14d"
DEFAULT_SCENARIOS = ("S1,S2,S3,S4,S5,S4x,S6,S7,S11a,S11b,S12,S12t," + LIMIT_SCENARIOS + ","
                     + AT_ONCE_SCENARIOS)
# Where quernfeld's standard output also goes to a file, whose size the
# table gives: what a run under nohup, or with > out.txt, leaves behind.
FILE_SCENARIOS = ("S3",)



def command(tool, service, work, binary):
    """The command line of `tool` and a function that names its files as
    quernfeld does, if it cannot do so itself."""
    out = os.path.join(work, "output")
    targets = [(vid, service.target(vid)) for vid in service.ids]
    if tool.startswith("quernfeld"):
        ids = service.good_ids if tool == QUERNFELD_NONE_DEAD else service.ids
        with open(os.path.join(work, "dl.txt"), "w") as f:
            f.write("".join("http://%s/watch?v=%s\n" % (SERVICE_HOST, vid) for vid in ids))
        return [os.path.abspath(binary)], None
    os.makedirs(out)
    if tool in ("curl -o", "curl /dev/null"):
        vid, url = targets[0]
        dest = "/dev/null" if tool == "curl /dev/null" else os.path.join(out, vid + ".mp4")
        return ["curl", "-sS", "-o", dest, url], None
    if tool == "dd 32k":
        return ["dd", "if=" + os.path.join(service.dir, "stream.bin"),
                "of=" + os.path.join(out, targets[0][0] + ".mp4"), "bs=32k", "status=none"], None
    if tool in ("curl --parallel", CURL_LIKE, CURL_DEFAULT):
        cfg = os.path.join(work, "curl.cfg")
        with open(cfg, "w") as f:
            for vid, url in targets:
                if tool == CURL_LIKE:
                    f.write('url = "http://%s/get_video_info?video_id=%s"\noutput = "/dev/null"\n'
                            % (SERVICE_HOST, vid))
                f.write('url = "%s"\noutput = "%s/%s.mp4"\n' % (url, out, vid))
        most = "50" if tool == CURL_DEFAULT else "300"
        return ["curl", "-sS", "--parallel", "--parallel-max", most, "-K", cfg], None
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
    if tool == ARIA2C_DEFAULT:
        lst = os.path.join(work, "aria2.txt")
        with open(lst, "w") as f:
            for vid, url in targets:
                f.write("%s\n  out=%s.mp4\n" % (url, vid))
        return ["aria2c", "-q", "-i", lst, "-d", out, "--file-allocation=none",
                "--allow-overwrite=true", "--auto-file-renaming=false",
                "--console-log-level=error", "--summary-interval=0"], None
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


class FileCounter(threading.Thread):
    """Counts, every second while `proc` (GNU time) runs, the descriptors of
    the program it runs that are open on files under `out`: the downloads
    whose answer has come and whose stream is in flight. A look at 10,000
    descriptors costs 80 ms of a CPU, which the program may share."""

    def __init__(self, proc, out):
        super().__init__(daemon=True)
        self.proc, self.out, self.most = proc, out + os.sep, 0
        self.done = threading.Event()

    def run(self):
        while not self.done.wait(1.0):
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    pids = f.read().split()
                fds = "/proc/%s/fd" % pids[0]
                count = 0
                for fd in os.listdir(fds):
                    try:
                        count += os.readlink(os.path.join(fds, fd)).startswith(self.out)
                    except OSError:
                        pass
                self.most = max(self.most, count)
            except (OSError, IndexError):
                pass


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
    # Where links are dead, what each run costs in connections: nginx's
    # count before and after, less the look afterwards.
    counted = bool(service.good_ids)
    accepted = service.accepted() if counted else None
    start = time.monotonic()
    shown = in_flight = None
    if tool in (QUERNFELD_TERMINAL, QUERNFELD_TERMINAL_OUT):
        status, err, shown = run_on_terminal(cmd, work, env, log_too=tool == QUERNFELD_TERMINAL)
        end = time.monotonic()
    else:
        out = subprocess.DEVNULL
        if tool == QUERNFELD_FILE:
            out = open(os.path.join(work, "stdout.txt"), "wb")
        proc = subprocess.Popen(cmd, cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.PIPE)
        counter = None
        if tool == "quernfeld" and service.rate:
            counter = FileCounter(proc, os.path.join(work, "output"))
            counter.start()
        err = proc.stderr.read()
        status = proc.wait()
        end = time.monotonic()
        if counter:
            counter.done.set()
            counter.join()
            in_flight = counter.most
        if tool == QUERNFELD_FILE:
            out.close()
            shown = os.path.getsize(out.name)
    wall = end - start
    connections = service.accepted() - accepted - 1 if counted else None
    with open(stats) as f:
        user, system, rss_kib = f.read().split()[-3:]
    if fix_names:
        fix_names()
    failed = None
    if service.at_once:
        problem, failed = check_at_once(tool, service, work, status, err)
    elif service.limit:
        problem, failed = check_limited(service, work, status, err)
    elif counted:
        problem, failed = check_dead(tool, service, work, status, err)
    else:
        problem = (check_refused if refused else check)(tool, service, work, status, err)
    shutil.rmtree(work, ignore_errors=True)
    # Freed pages go back to the host of a virtual machine a moment later,
    # and taking them again costs the next run; every run starts after the
    # same pause, so that none gets memory the one before it just let go.
    os.sync()
    time.sleep(settle)
    return {"wall": round(wall, 3), "cpu": round(float(user) + float(system), 2),
            "rss": round(int(rss_kib) / 1024, 1), "problem": problem, "shown": shown,
            "failed": failed, "in_flight": in_flight, "connections": connections}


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
    if service.copies:
        # Every copy but one refused, as another download of the run wrote
        # the file.
        refused = err.count(b"another download of this run wrote that file")
        if refused != len(service.ids) - 1 or err.count(b"Failed to download") != refused:
            return "%d copies refused of %d" % (refused, len(service.ids) - 1)
    elif tool.startswith("quernfeld") and b"Failed to download" in err:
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


def check_limited(service, work, status, err):
    """Against a service that limits its rate some links may fail, each
    with its entry: every other file is whole. The problem, and how many
    failed."""
    text = err.decode("utf-8", "replace")
    failed = {line.split("Failed to download ", 1)[1].rsplit("v=", 1)[-1]
              for line in text.splitlines() if "Failed to download " in line}
    out = os.path.join(work, "output")
    names = set(os.listdir(out)) if os.path.isdir(out) else set()
    want = {vid + ".mp4" for vid in service.ids if vid not in failed}
    if status != 0 or names != want:
        return ("status %d, %d files missing, %d extra"
                % (status, len(want - names), len(names - want))), len(failed)
    for name in names:
        if os.path.getsize(os.path.join(out, name)) != service.size:
            return "wrong size: " + name, len(failed)
    return None, len(failed)


def check_at_once(tool, service, work, status, err):
    """Against a host that serves so many at once, quernfeld's failed links
    each have their entry and every other file is whole; a peer's failed
    links are the files it did not land whole, whatever it left in their
    place. The problem, and how many failed."""
    if tool.startswith("quernfeld"):
        return check_limited(service, work, status, err)
    out = os.path.join(work, "output")
    whole = 0
    for vid in service.ids:
        path = os.path.join(out, vid + ".mp4")
        if os.path.isfile(path) and os.path.getsize(path) == service.size:
            whole += 1
    return None, len(service.ids) - whole


def check_dead(tool, service, work, status, err):
    """The dead links of the list failed, each at its info request, and
    every other file is whole. The problem, and how many failed."""
    ids = service.good_ids if tool == QUERNFELD_NONE_DEAD else service.ids
    dead = service.dead.intersection(ids)
    text = err.decode("utf-8", "replace")
    lines = text.splitlines()
    failed = {line.split("Failed to download ", 1)[1].rsplit("v=", 1)[-1]
              for line in lines if "Failed to download " in line}
    refusals = sum(1 for line in lines
                   if line.endswith("Message: getVideoInfo error=non 200 status code received"))
    out = os.path.join(work, "output")
    names = set(os.listdir(out)) if os.path.isdir(out) else set()
    want = {vid + ".mp4" for vid in ids if vid not in dead}
    if status != 0 or failed != dead or refusals != len(dead) or names != want:
        return ("status %d, %d failed of %d dead, %d refusals, %d files missing, %d extra"
                % (status, len(failed), len(dead), refusals, len(want - names),
                   len(names - want))), len(failed)
    for name in names:
        if os.path.getsize(os.path.join(out, name)) != service.size:
            return "wrong size: " + name, len(failed)
    alive = [vid for vid in ids if vid not in dead]
    for vid in alive[:: max(1, len(alive) // 10)]:
        if sha256(os.path.join(out, vid + ".mp4")) != service.digest:
            return "wrong content: " + vid, len(failed)
    return None, len(failed)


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


def count_cpus(cpus):
    """How many CPUs a taskset list such as "0,1" or "0-3,8" names."""
    n = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        n += int(last or first) - int(first) + 1
    return n


def first_line(cmd):
    try:
        proc = subprocess.run(cmd, capture_output=True, text=True)
    except OSError:
        return None
    lines = (proc.stdout + proc.stderr).strip().splitlines()
    return lines[0].strip() if lines else None


def machine(cpus):
    """What the figures depend on besides the scenario: the cores, the
    tree the binary was built from, and the peers' versions."""
    root = os.path.join(HERE, "..")
    commit = first_line(["git", "-C", root, "rev-parse", "HEAD"])
    # The results file itself and the charts may change while the tree's
    # code does not.
    changed = first_line(["git", "-C", root, "status", "--porcelain", "--untracked-files=no",
                          "--", ".", ":!doc/bench"])
    model = None
    if os.path.exists("/proc/cpuinfo"):
        with open("/proc/cpuinfo") as f:
            model = next((line.split(":", 1)[1].strip() for line in f
                          if line.startswith("model name")), None)
    online = os.sysconf("SC_NPROCESSORS_ONLN")
    return {
        "cores_used": count_cpus(cpus) if cpus else online,
        "cores_online": online,
        "taskset": cpus or None,
        "cpu_model": model,
        "kernel": platform.release(),
        "commit": (commit or "unknown") + (" with uncommitted changes" if changed else ""),
        "stdout": "/dev/null for every tool but the quernfeld rows that say where it went",
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "versions": {"nginx": first_line(["nginx", "-v"]),
                     "curl": first_line(["curl", "--version"]),
                     "aria2c": first_line(["aria2c", "--version"]),
                     "wget": first_line(["wget", "--version"])},
    }


def save(results, path):
    # Written after every scenario, whole, so that a run stopped halfway
    # leaves the scenarios it finished in a file that parses.
    part = path + ".part"
    with open(part, "w") as f:
        json.dump(results, f, indent=1, ensure_ascii=False)
        f.write("\n")
    os.replace(part, path)


def measure(name, entries, links, size, setup, runs, cpus, settle, scratch=None):
    """`runs` interleaved rounds of every (label, tool, binary) of `entries`
    against a service of `links` links set up as `setup` says: label -> runs."""
    root = tempfile.mkdtemp(prefix="quernfeld_bench_", dir=scratch)
    try:
        service = Service(root, links, size, cpus, **setup)
        try:
            results = {label: [] for label, _, _ in entries}
            for _ in range(runs):
                for label, tool, binary in entries:
                    r = run_once(tool, service, binary, cpus, root, settle,
                                 refused=setup.get("untrusted", False))
                    if r["problem"]:
                        print("%s %s: WRONG: %s" % (name, label, r["problem"]), file=sys.stderr)
                    results[label].append(r)
                    print("%s %s: wall %.2f s, CPU %.2f s, peak RSS %.1f MiB%s"
                          % (name, label, r["wall"], r["cpu"], r["rss"],
                             "" if r["failed"] is None else ", %d failed" % r["failed"]),
                          file=sys.stderr, flush=True)
            return results
        finally:
            service.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)


def scenario(name):
    """A scenario's links, stream size, peers, and the rest of it: how the
    service is set up (Service's keywords)."""
    setup = dict(SCENARIOS[name])
    return setup.pop("links"), setup.pop("size"), setup.pop("peers"), setup


def run_scenario(name, args):
    links, size, peers, setup = scenario(name)
    if args.peers:
        peers = [p for p in peers if p in args.peers.split(",")]
    tools = ["quernfeld"]
    if args.display:
        tools += [QUERNFELD_TERMINAL, QUERNFELD_TERMINAL_OUT]
    if args.display or name in FILE_SCENARIOS:
        tools += [QUERNFELD_FILE]
    if setup.get("dead"):
        tools += [QUERNFELD_NONE_DEAD]
    tools += peers
    entry = {"name": name, "links": links, "size": size, "kind": report.kind(setup),
             "setup": setup, "peers": peers,
             "tools": measure(name, [(t, t, args.binary) for t in tools], links, size,
                              setup, args.runs, args.cpus, args.settle, args.scratch)}
    if setup.get("delay") or setup.get("rate"):
        # Where the streams wait on the network, the whole list is measured
        # against what one link alone costs in the same setup.
        one = measure(name + " one link", [("quernfeld", "quernfeld", args.binary)], 1, size,
                      setup, args.runs, args.cpus, args.settle, args.scratch)
        entry["one_link"] = {"tool": "quernfeld", "runs": one["quernfeld"]}
    limit = setup.get("limit")
    if limit and len(limit) > 3 and limit[3] == "chance":
        # Refusals at random cost what they cost: the rest of the list is
        # measured against the same list with no refusal.
        free = dict(setup, limit=None)
        runs = measure(name + " no refusal", [("quernfeld", "quernfeld", args.binary)], links,
                       size, free, args.runs, args.cpus, args.settle, args.scratch)
        entry["unlimited"] = runs["quernfeld"]
        entry["unlimited_wall"] = statistics.median(r["wall"] for r in runs["quernfeld"])
    return entry


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/quernfeld")
    parser.add_argument("--scenarios", default=DEFAULT_SCENARIOS,
                        help="comma-separated, or \"all\" (%s)" % ",".join(SCENARIOS))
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
    parser.add_argument("--json", metavar="PATH",
                        help="also write every run's figures and the machine's to PATH")
    parser.add_argument("--notes", default="",
                        help="a line for the results file, such as what else the machine ran")
    parser.add_argument("--plot", nargs="+", metavar="JSON",
                        help="run nothing; draw the charts from these results files")
    parser.add_argument("--out", default=report.DOC_DIR,
                        help="where --plot writes (default: doc/bench)")
    parser.add_argument("--tables", nargs="+", metavar="JSON",
                        help="run nothing; print the tables of these results files")
    args = parser.parse_args()
    if args.plot or args.tables:
        for path in args.tables or []:
            print(report.tables(report.load(path)), end="")
        if args.plot:
            report.plot([report.load(p) for p in args.plot], args.out)
        return 0

    names = list(SCENARIOS) if args.scenarios == "all" else args.scenarios.split(",")
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        parser.error("no scenario " + ", ".join(unknown))
    results = {"machine": machine(args.cpus), "notes": args.notes, "runs": args.runs,
               "settle": args.settle, "scenarios": []}
    print(report.header(results), end="", flush=True)
    failures = 0
    for name in names:
        entry = run_scenario(name, args)
        runs = [r for rs in entry["tools"].values() for r in rs]
        runs += entry.get("one_link", {}).get("runs", [])
        failures += sum(1 for r in runs if r["problem"])
        results["scenarios"].append(entry)
        if args.json:
            save(results, args.json)
        print(report.table(entry, results["machine"]["cores_used"]), end="", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
