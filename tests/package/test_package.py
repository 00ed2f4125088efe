"""The Debian package as dpkg sees it, its unit as systemd reads it, and the service started exactly
as the unit says, in a mount namespace of its own (systemd does not run here): a private /run, a
private state directory and a group file with the control group, so the host is left untouched."""
import os
import re
import shlex
import shutil
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("ZEPRA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD = os.environ.get("ZEPRA_BINARY_DIR", os.path.join(SOURCE, "build"))

# Started inside "unshare --mount": $1 the unpacked package, $2 a scratch directory; the rest is
# the unit's ExecStart.
IN_NAMESPACE = r"""
set -eu
pkg=$1 scratch=$2; shift 2
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mkdir -p /var/lib && mount -t tmpfs tmpfs /var/lib
cp /etc/group "$scratch/group" && echo "zepra-tunlet:x:64220:" >>"$scratch/group"
mount --bind "$scratch/group" /etc/group
# The package's /usr/bin over the system's, as if it were installed.
mount -t overlay overlay -o "lowerdir=$pkg/usr/bin:/usr/bin" /usr/bin
mkdir -m 0755 /run/zepra-tunlet && mkdir -m 0700 /var/lib/zepra-tunlet  # RuntimeDirectory, StateDirectory
"$@" >"$scratch/service.log" 2>&1 &
svc=$!
for _ in $(seq 100); do [ -S /run/zepra-tunlet/control.sock ] && break; sleep 0.1; done
stat -c '%U %G %a %F' /run/zepra-tunlet /run/zepra-tunlet/control.sock /var/lib/zepra-tunlet
/usr/bin/python3 -c '
import socket
s = socket.socket(socket.AF_UNIX); s.connect("/run/zepra-tunlet/control.sock")
s.sendall(b"{\"v\":1,\"type\":\"status\"}\n"); print(s.makefile().readline().strip())'
kill -TERM $svc; wait $svc; echo "exit $?"
"""


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, **kw)


class PackageTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-deb"):
            raise unittest.SkipTest("needs dpkg-deb")
        cls.tmp = tempfile.mkdtemp(prefix="zt-deb-")
        out = run(os.path.join(SOURCE, "scripts/package-deb"), BUILD, cls.tmp)
        if out.returncode != 0:
            raise AssertionError(out.stderr)
        cls.deb = out.stdout.strip().splitlines()[-1]
        cls.root = os.path.join(cls.tmp, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)
        cls.control = os.path.join(cls.tmp, "control")
        subprocess.run(["dpkg-deb", "-e", cls.deb, cls.control], check=True)
        with open(os.path.join(cls.root, "usr/lib/systemd/system/zepra-tunlet.service")) as f:
            cls.unit = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def unit_value(self, key):
        values = [l.split("=", 1)[1] for l in self.unit.splitlines() if l.startswith(key + "=")]
        self.assertEqual(len(values), 1, key)
        return values[0]

    def test_contents_owners_and_modes(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout.splitlines()
        entries = {l.split()[-1].lstrip("."): (l.split()[0], l.split()[1]) for l in listing}
        want = {
            "/usr/bin/zepra-tunlet": "-rwxr-xr-x",
            "/usr/lib/systemd/system/zepra-tunlet.service": "-rw-r--r--",
            "/usr/share/applications/zepra-tunlet.desktop": "-rw-r--r--",
            "/usr/share/icons/hicolor/scalable/apps/zepra-tunlet.svg": "-rw-r--r--",
        }
        for path, mode in want.items():
            self.assertIn(path, entries)
            self.assertEqual(entries[path], (mode, "root/root"), path)
        for path, (mode, owner) in entries.items():
            self.assertEqual(owner, "root/root", path)
            self.assertNotIn(mode[8], "w", f"{path} is writable by others")
        info = run("dpkg-deb", "-f", self.deb, "Package", "Depends").stdout
        self.assertIn("Package: zepra-tunlet", info)
        for tool in ("wireguard-tools", "iproute2", "nftables"):
            self.assertIn(tool, info)
        # The engine goes in stripped, as the panel carries it, and loads glibc alone: the libraries it
        # links statically are no dependency of the package.
        engine = os.path.join(self.root, "usr/bin/zepra-tunlet")
        self.assertNotIn(".symtab", run("readelf", "-S", "-W", engine).stdout)
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", engine).stdout)
        self.assertTrue(set(needed) <= {"libc.so.6", "ld-linux-x86-64.so.2"}, needed)
        for static in ("libcurl", "libssl", "libfmt"):
            self.assertNotIn(static, info)
        if "/usr/bin/zepra-tunlet-gui" in entries:
            for lib in ("libqt6widgets6", "libqt6network6", "libqt6keychain1"):
                self.assertIn(lib, info)

    def test_maintainer_scripts(self):
        for name in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, name)
            self.assertTrue(os.stat(path).st_mode & stat.S_IXUSR, name)
            self.assertEqual(run("sh", "-n", path).returncode, 0, name)
        with open(os.path.join(self.control, "postinst")) as f:
            self.assertIn("addgroup --system zepra-tunlet", f.read())
        with open(os.path.join(self.control, "postrm")) as f:
            self.assertIn("delgroup --system zepra-tunlet", f.read())

    def test_unit_verifies(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("needs systemd-analyze")
        self.assertEqual(self.unit_value("Restart"), "on-failure")
        self.assertEqual(self.unit_value("ExecStart"), "/usr/bin/zepra-tunlet -daemon")
        # The binary is not installed on this machine: the same unit, pointed at the unpacked one.
        copy = os.path.join(self.tmp, "zepra-tunlet.service")
        with open(copy, "w") as f:
            f.write(self.unit.replace("/usr/bin/zepra-tunlet", os.path.join(self.root, "usr/bin/zepra-tunlet")))
        out = run("systemd-analyze", "verify", copy)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)

    def test_service_starts_as_the_unit_says(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare")
        scratch = os.path.join(self.tmp, "scratch")
        os.makedirs(scratch, exist_ok=True)
        argv = shlex.split(self.unit_value("ExecStart"))
        out = run("unshare", "--mount", "sh", "-c", IN_NAMESPACE, "sh", self.root, scratch, *argv, timeout=120)
        with open(os.path.join(scratch, "service.log")) as f:
            log = f.read()
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr + log)
        self.assertEqual(out.stdout.splitlines(), [
            "root root 755 directory",
            "root root 666 socket",
            "root root 700 directory",
            '{"v":1,"event":"state","state":"idle"}',
            "exit 0",
        ], log)
        self.assertIn("control-group=zepra-tunlet (64220)", log)


if __name__ == "__main__":
    unittest.main()
