"""scripts/hosts.sh over local sshd "hosts" against the bench's nginx: the
time of one list spread over 3 hosts, over 1 host, and quernfeld alone.

    python3 bench/hosts.py --links 2000 --size 262144 --runs 3

Every host is this machine, so the figures show what the recipe costs (ssh
logins, rsync of the shares and of the files back), not what more machines
bring. Every run's files are checked.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "install"))
import run as bench  # noqa: E402
from service import Service, sha256  # noqa: E402
from sshd_hosts import Hosts  # noqa: E402

SCRIPT = os.path.join(HERE, "..", "scripts", "hosts.sh")


def one_run(service, hosts, names, binary, scratch):
    work = tempfile.mkdtemp(prefix="hosts_run_", dir=scratch)
    bench.command("quernfeld", service, work, binary)  # writes dl.txt
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["http_proxy"] = service.proxy
    if names:
        with open(os.path.join(work, "logins"), "w") as f:
            f.write("".join(hosts.login(n) + "\n" for n in names))
        cmd = [SCRIPT, "logins"]
    else:
        cmd = [os.path.abspath(binary)]
    start = time.monotonic()
    proc = subprocess.run(cmd, cwd=work, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    wall = time.monotonic() - start
    assert proc.returncode == 0, proc.stderr[-2000:]
    out = os.path.join(work, "output")
    names_got = sorted(os.listdir(out))
    want = sorted(v + ".mp4" for v in service.ids)
    assert names_got == want, "%d files of %d: %s" % (len(names_got), len(want), proc.stderr[-1500:])
    for n in names_got:
        assert os.path.getsize(os.path.join(out, n)) == service.size, n
    bad = [n for n in names_got[:50] if sha256(os.path.join(out, n)) != service.digest]
    assert not bad, bad
    shutil.rmtree(work)
    return wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/quernfeld")
    parser.add_argument("--links", type=int, default=2000)
    parser.add_argument("--size", type=int, default=256 << 10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--multiplex", action="store_true",
                        help="let ssh share one connection per host (ControlMaster)")
    args = parser.parse_args()
    root = tempfile.mkdtemp(prefix="hosts_bench_")
    os.chmod(root, 0o755)  # nginx's workers run as nobody
    os.makedirs(os.path.join(root, "svc"))
    service = Service(os.path.join(root, "svc"), args.links, args.size, cpus="")
    hosts = Hosts(root, 3, os.path.dirname(os.path.abspath(args.binary)))
    if args.multiplex:
        # Ahead of the configuration's "Host *": ssh takes the first value.
        with open(hosts.config) as f:
            config = f.read()
        with open(hosts.config, "w") as f:
            f.write("Host *\n  ControlMaster auto\n  ControlPath %s/cm-%%C\n"
                    "  ControlPersist 60\n" % root + config)
    try:
        hosts.start()
        results = {"3 hosts": [], "1 host": [], "quernfeld alone": []}
        for _ in range(args.runs):
            results["3 hosts"].append(one_run(service, hosts, hosts.names, args.binary, root))
            results["1 host"].append(one_run(service, hosts, hosts.names[:1], args.binary, root))
            results["quernfeld alone"].append(one_run(service, hosts, None, args.binary, root))
        print("%d links of %d KiB, %d cores, %d runs%s, medians:"
              % (args.links, args.size >> 10, os.cpu_count(), args.runs,
                 ", ssh multiplexed" if args.multiplex else ""))
        for name, walls in results.items():
            print("  %-16s %.2f s  (%s)" % (name, statistics.median(walls),
                                             " ".join("%.2f" % w for w in walls)))
    finally:
        hosts.stop_all()
        service.stop()
        shutil.rmtree(root, True)


if __name__ == "__main__":
    main()
