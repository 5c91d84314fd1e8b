"""The Debian package as a user gets it: built with cpack from the build
directory, checked with lintian, unpacked with dpkg-deb and run from where
it was unpacked against the sample service."""

import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))
from fake_service import FakeService, demo_catalog, sample_bytes  # noqa: E402

BUILD = os.environ.get("QUERNFELD_BUILD_DIR", "build")
VERSION = os.environ.get("QUERNFELD_VERSION", "1.0.0")
SERVICE_HOST = os.environ.get("QUERNFELD_SERVICE_HOST", "www.vidlark.example")


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quernfeld_deb_")
        subprocess.run(["cpack", "-G", "DEB", "-B", cls.dir,
                        "--config", os.path.join(BUILD, "CPackConfig.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        arch = subprocess.run(["dpkg", "--print-architecture"], check=True,
                              capture_output=True, text=True).stdout.strip()
        cls.deb = os.path.join(cls.dir, "quernfeld_%s_%s.deb" % (VERSION, arch))
        cls.root = os.path.join(cls.dir, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], check=True,
                              capture_output=True, text=True).stdout.strip()

    def test_fields_and_files(self):
        self.assertEqual(self.field("Package"), "quernfeld")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Section"), "web")
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
        # Computed from the binary's libraries, not written by hand.
        depends = self.field("Depends")
        for lib in ("libc6", "libcurl4", "libre2-", "libutf8proc"):
            self.assertIn(lib, depends)
        files = sorted(os.path.relpath(os.path.join(d, f), self.root)
                       for d, _, names in os.walk(self.root) for f in names)
        self.assertEqual(files, ["usr/bin/quernfeld",
                                 "usr/share/doc/quernfeld/changelog.gz",
                                 "usr/share/doc/quernfeld/copyright",
                                 "usr/share/man/man1/quernfeld.1.gz"])
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/quernfeld.1.gz"), "rt") as f:
            page = f.read()
        self.assertIn('"quernfeld %s"' % VERSION, page.splitlines()[0])

    def test_lintian_finds_no_error_or_warning(self):
        run = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_unpacked_binary_downloads_the_samples(self):
        fake = FakeService()
        ids = demo_catalog(fake)
        fake.start()
        self.addCleanup(fake.stop)
        work = tempfile.mkdtemp(prefix="quernfeld_deb_run_")
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "dl.txt"), "w") as f:
            f.write("%s\nhttp://%s/watch?v=%s&t=42s\n  http://%s/embed/%s\n"
                    "http://%s/watch?v=gone0000000\n"
                    % (ids[0], SERVICE_HOST, ids[1], SERVICE_HOST, ids[2], SERVICE_HOST))
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["http_proxy"] = fake.proxy
        run = subprocess.run([os.path.join(self.root, "usr/bin/quernfeld")], cwd=work,
                             env=env, capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(run.stdout.startswith(b"quernfeld\n"))
        self.assertIn(b"Failed to download http://%s/watch?v=gone0000000" % SERVICE_HOST.encode(),
                      run.stderr)
        got = {}
        for name in os.listdir(os.path.join(work, "output")):
            with open(os.path.join(work, "output", name), "rb") as f:
                got[name] = f.read()
        self.assertEqual(got, {
            "A walk by the river.mp4": sample_bytes(ids[0], 3 << 20),
            "Bread from the old mill.webm": sample_bytes(ids[1], 2 << 20),
            "Night train (short cut).3gpp": sample_bytes(ids[2], 4 << 20),
        })


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def git(*args):
    return subprocess.run(["git", "-C", SOURCE] + list(args), capture_output=True, text=True)


@unittest.skipIf(not shutil.which("git") or git("rev-parse", "--git-dir").returncode != 0,
                 "needs a git checkout")
class SourceTarballTest(unittest.TestCase):
    """The package built from a `git archive` tree unpacked under umask 002,
    as a user who builds from a source tarball does: its files are 0664 and
    its directories 0775, and the package must not take their modes."""

    def test_modes_come_from_the_build(self):
        work = tempfile.mkdtemp(prefix="quernfeld_tarball_")
        self.addCleanup(shutil.rmtree, work, True)
        # The tree as it stands, changes not yet committed included.
        tree = git("stash", "create").stdout.strip() or "HEAD"
        jobs = min(8, len(os.sched_getaffinity(0)))
        script = """
            set -e
            umask 002
            mkdir src
            git -C "$0" archive --format=tar "$1" | tar -x -C src
            cmake -S src -B build -DBUILD_TESTING=OFF >/dev/null
            cmake --build build -j "$2" --target quernfeld >/dev/null
            cpack -G DEB -B out --config build/CPackConfig.cmake >/dev/null
        """
        run = subprocess.run(["sh", "-c", script, SOURCE, tree, str(jobs)], cwd=work,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(os.stat(os.path.join(work, "src", "packaging", "copyright")).st_mode
                         & 0o777, 0o664, "the tree is not unpacked as a tarball of 002 would be")
        debs = [f for f in os.listdir(os.path.join(work, "out")) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(work, "out", debs[0])
        listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True,
                                 text=True).stdout
        modes = {}
        for line in listing.splitlines():
            mode, _, _, _, _, name = line.split(None, 5)
            modes[name] = mode
        for name, mode in modes.items():
            if name.endswith("/"):
                want = "drwxr-xr-x"
            elif name == "./usr/bin/quernfeld":
                want = "-rwxr-xr-x"
            else:
                want = "-rw-r--r--"
            self.assertEqual(mode, want, name)
        self.assertIn("./usr/share/doc/quernfeld/copyright", modes)
        run = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
