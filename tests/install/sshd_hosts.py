"""Hosts on loopback for the multi-host tests: one sshd per host, each
with its own configuration, host key and directory that stands in for the
host, and a client key and ssh configuration made for them alone.

A session on host NAME starts in NAME's directory, with the directory of
the quernfeld under test first on its PATH, as if it were installed there.
"""

import getpass
import os
import shutil
import socket
import subprocess
import time

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"

SSHD_CONFIG = """\
ListenAddress 127.0.0.1:{port}
HostKey {dir}/host_key
PidFile {dir}/sshd.pid
AuthorizedKeysFile {root}/client_key.pub
AllowUsers {user}
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
LogLevel ERROR
ForceCommand cd {dir}/home && PATH={bindir}:$PATH && eval "$SSH_ORIGINAL_COMMAND"
"""

CLIENT_HOST = """\
Host {name}
  HostName 127.0.0.1
  Port {port}
  HostKeyAlias {name}
"""

CLIENT_ALL = """\
Host *
  User {user}
  IdentityFile {root}/client_key
  IdentitiesOnly yes
  UserKnownHostsFile {root}/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  LogLevel ERROR
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def keygen(path):
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path],
                   check=True)


class Hosts:
    """`count` hosts named host1, host2, ...; start() starts every sshd."""

    def __init__(self, root, count, bindir):
        self.root = root
        self.bindir = bindir
        self.user = getpass.getuser()
        self.names = ["host%d" % (i + 1) for i in range(count)]
        self.ports = {}
        self.procs = {}
        keygen(os.path.join(root, "client_key"))
        known, client = [], []
        for name in self.names:
            d = self.dir(name)
            os.makedirs(os.path.join(d, "home"))
            keygen(os.path.join(d, "host_key"))
            self.ports[name] = free_port()
            with open(os.path.join(d, "sshd_config"), "w") as f:
                f.write(SSHD_CONFIG.format(port=self.ports[name], dir=d, root=root,
                                           user=self.user, bindir=bindir))
            with open(os.path.join(d, "host_key.pub")) as f:
                known.append("%s %s" % (name, f.read().strip()))
            client.append(CLIENT_HOST.format(name=name, port=self.ports[name]))
        with open(os.path.join(root, "known_hosts"), "w") as f:
            f.write("\n".join(known) + "\n")
        self.config = os.path.join(root, "ssh_config")
        with open(self.config, "w") as f:
            f.write("".join(client) + CLIENT_ALL.format(user=self.user, root=root))

    def dir(self, name):
        return os.path.join(self.root, name)

    def home(self, name):
        return os.path.join(self.dir(name), "home")

    def login(self, name):
        """The host's line for a file of ssh logins."""
        return "ssh -F %s %s" % (self.config, name)

    def start(self):
        # sshd run as root wants its privilege separation directory, which
        # a machine without a running sshd may lack.
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for name in self.names:
            self.procs[name] = subprocess.Popen(
                [SSHD, "-D", "-e", "-f", os.path.join(self.dir(name), "sshd_config")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(self.dir(name), "sshd.log"), "wb"))
        for name in self.names:
            deadline = time.monotonic() + 10
            while True:
                try:
                    socket.create_connection(("127.0.0.1", self.ports[name]), timeout=1).close()
                    break
                except OSError:
                    if self.procs[name].poll() is not None or time.monotonic() > deadline:
                        with open(os.path.join(self.dir(name), "sshd.log")) as f:
                            raise RuntimeError("sshd of %s did not start: %s" % (name, f.read()))
                    time.sleep(0.05)

    def stop(self, name):
        proc = self.procs.pop(name, None)
        if proc:
            proc.terminate()
            proc.wait(timeout=10)

    def stop_all(self):
        for name in list(self.procs):
            self.stop(name)
