"""The desktop panel of an ordinary user against the engine service, with the service started the
way its systemd unit starts it: its ExecStart, its directories and the restrictions of its
[Service] section applied by hand in a mount namespace of its own (systemd does not run here).
Users and groups are numbers of the test's own making, as in test_service."""
import os
import shlex
import shutil
import stat
import subprocess

from harness import E2ETestCase, EngineRun
from labkit import ENGINE, SOURCE_DIR, SYSTEM_PATH, engine_env, processes_holding

UNIT = os.path.join(SOURCE_DIR, "packaging/linux/zepra-tunlet.service")
DRIVER = os.environ.get("ZEPRA_PANEL_DRIVER", "")
SYSCALL_FILTER = os.environ.get("ZEPRA_SYSCALL_FILTER", "")
CONTROL_GID = 64230
MEMBER = (64231, 64231, [CONTROL_GID])
OUTSIDER = (64232, 64232, [])
PASSWORD = "s3cret-pass"

# Every line of the unit's [Service] section, and how it holds here. A line that is not in this
# table, or has another value, fails the test: a new restriction must be applied below (or said
# why it cannot be) before the suite counts it as proven.
APPLIED = {
    "ExecStart": "/usr/bin/zepra-tunlet -daemon",   # run as it stands, the binary at that path
    "RuntimeDirectory": "zepra-tunlet",             # /run/zepra-tunlet, made fresh
    "RuntimeDirectoryMode": "0755",
    "StateDirectory": "zepra-tunlet",               # /var/lib/zepra-tunlet, made fresh
    "StateDirectoryMode": "0700",
    "NoNewPrivileges": "yes",                       # setpriv --no-new-privs
    "PrivateTmp": "yes",                            # empty /tmp and /var/tmp
    "ProtectHome": "read-only",                     # /home, /root read-only; /run/user gone with /run
    "ProtectSystem": "true",                        # /usr and /boot read-only
    "ProtectControlGroups": "yes",                  # /sys/fs/cgroup read-only
    "ProtectKernelTunables": "no",                  # nothing to apply
    "UMask": "0077",
}
# systemd's system-call filters, each applied by syscall-filter with the option named here.
FILTERS = {
    "RestrictAddressFamilies": ("AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                                ["--address-families", "AF_UNIX,AF_INET,AF_INET6,AF_NETLINK"]),
    "RestrictRealtime": ("yes", ["--restrict-realtime"]),
    "RestrictSUIDSGID": ("yes", ["--restrict-suid-sgid"]),
    "LockPersonality": ("yes", ["--lock-personality"]),
    "SystemCallArchitectures": ("native", ["--native-arch"]),
}
# How systemd starts, restarts and stops the process: not a restriction of what it may do.
LIFECYCLE = {"Type", "Restart", "RestartSec", "KillMode", "TimeoutStopSec"}

# Run in the client namespace under "unshare --mount": $1 the service's scratch directory (bin/,
# run/, state/, group, syscall-filter), $2 the test panel's CA; the rest is /run/syscall-filter with
# its options, the environment and ExecStart. What the service needs from outside is copied to
# /run before PrivateTmp= hides /tmp and /var/tmp, where the checkout (and so the build) may be.
AS_THE_UNIT_SAYS = r"""
set -eu
svc=$1 ca=$2; shift 2
mount --make-rprivate /
# RuntimeDirectory=: a fresh /run/zepra-tunlet; the test's users reach its socket through $svc/run.
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/zepra-tunlet
mount --bind "$svc/run" /run/zepra-tunlet
cp "$ca" /run/test-ca.pem
cp "$svc/syscall-filter" /run/syscall-filter
# StateDirectory=
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mkdir -m 0700 /var/lib/zepra-tunlet
mount --bind "$svc/state" /var/lib/zepra-tunlet
# What the package brings: its group and /usr/bin/zepra-tunlet.
mount --bind "$svc/group" /etc/group
mount -t overlay overlay -o "lowerdir=$svc/bin:/usr/bin" /usr/bin
# Read-only as systemd makes it: the whole tree, the mounts below it included.
read_only() {
  [ -d "$1" ] || return 0
  mount --rbind "$1" "$1"
  awk -v top="$1" '$5 == top || index($5, top "/") == 1 { print $5 }' /proc/self/mountinfo | sort -u |
    while read -r m; do mount -o remount,bind,ro "$m"; done
}
read_only /usr; read_only /boot; read_only /efi                   # ProtectSystem=true
read_only /home; read_only /root                                # ProtectHome=read-only
read_only /sys/fs/cgroup                                   # ProtectControlGroups=yes
mount -t tmpfs -o mode=1777 tmpfs /tmp                          # PrivateTmp=yes
mount -t tmpfs -o mode=1777 tmpfs /var/tmp
umask 0077                                                      # UMask=0077
exec setpriv --no-new-privs -- "$@"                             # NoNewPrivileges=yes, then the filters
"""


def unit_service_section():
    values, section = {}, None
    with open(UNIT) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key] = value
    return values


class PanelServiceTest(E2ETestCase):

    def setUp(self):
        super().setUp()
        if not DRIVER or not SYSCALL_FILTER:
            self.skipTest("needs the desktop panel (panel-drive) and syscall-filter")
        os.chmod(self.workdir, 0o755)
        self.svc = os.path.join(self.workdir, "svc")
        for name, mode in (("bin", 0o755), ("run", 0o755), ("state", 0o700)):
            os.makedirs(os.path.join(self.svc, name))
            os.chmod(os.path.join(self.svc, name), mode)
        os.chmod(self.svc, 0o755)
        shutil.copy(ENGINE, os.path.join(self.svc, "bin/zepra-tunlet"))
        shutil.copy(SYSCALL_FILTER, os.path.join(self.svc, "syscall-filter"))
        os.chmod(os.path.join(self.svc, "bin/zepra-tunlet"), 0o755)
        with open("/etc/group") as f, open(os.path.join(self.svc, "group"), "w") as out:
            out.write(f.read() + f"zepra-tunlet:x:{CONTROL_GID}:\n")
        os.chmod(os.path.join(self.svc, "group"), 0o644)
        self.socket = os.path.join(self.svc, "run/control.sock")

    def start_as_the_unit_says(self):
        section = unit_service_section()
        filters = []
        for key, value in section.items():
            if key in LIFECYCLE:
                continue
            if key in FILTERS:
                want, options = FILTERS[key]
                filters += options
            else:
                want = APPLIED.get(key)
            self.assertIsNotNone(want, f"{key}= in the unit is not applied here")
            self.assertEqual(value, want, f"{key}= changed in the unit: apply the new value here")
        argv = ["/run/syscall-filter", *filters, "--", *shlex.split(section["ExecStart"])]
        service = UnitService(self.lab, self.panel, self.svc, argv)
        self.runs.append(service)
        self.assertTrue(service.wait_for("[service] listening on /run/zepra-tunlet/control.sock"), service.text())
        self.assert_restricted(service.proc.pid)
        return service

    def assert_restricted(self, pid):
        """The restrictions are in force for the service process itself, not only asked for."""
        with open(f"/proc/{pid}/comm") as f:
            self.assertEqual(f.read().strip(), "zepra-tunlet")
        with open(f"/proc/{pid}/status") as f:
            status = f.read()
        self.assertIn("NoNewPrivs:\t1", status)
        self.assertIn("Umask:\t0077", status)
        self.assertIn("Seccomp:\t2", status)
        mounts = {}
        with open(f"/proc/{pid}/mountinfo") as f:
            for line in f:
                fields = line.split()
                fstype = fields[fields.index("-") + 1]
                mounts[fields[4]] = (fields[5].split(","), fstype)  # the last one is on top
        for path in ("/usr", "/usr/bin", "/boot", "/home", "/root"):
            if os.path.isdir(path):
                self.assertIn("ro", mounts[path][0], path)
        for path in ("/tmp", "/var/tmp"):
            self.assertEqual(mounts[path][1], "tmpfs", path)

    def run_panel(self, who, *steps, password=""):
        """The panel of user `who` run through `steps`: its printed lines before the log, and the log."""
        uid, gid, groups = who
        home = os.path.join(self.workdir, f"home-{uid}")
        if not os.path.isdir(home):
            os.makedirs(os.path.join(home, "run"))
            for d in (home, os.path.join(home, "run")):
                os.chown(d, uid, gid)
                os.chmod(d, 0o700)
        env = {"HOME": home, "XDG_CONFIG_HOME": home + "/config", "XDG_DATA_HOME": home + "/share",
               "XDG_CACHE_HOME": home + "/cache", "XDG_RUNTIME_DIR": home + "/run", "PATH": SYSTEM_PATH,
               "QT_QPA_PLATFORM": "offscreen", "ZEPRA_SERVICE_SOCKET": self.socket}
        groups_arg = ["--groups", ",".join(map(str, groups))] if groups else ["--clear-groups"]
        out = subprocess.run(
            ["setpriv", f"--reuid={uid}", f"--regid={gid}", *groups_arg, "--inh-caps=-all", "--",
             "env", "-i", *[f"{k}={v}" for k, v in env.items()], DRIVER,
             "--login", "alice", "--api", self.panel.base, *steps],
            input=password + "\n", capture_output=True, text=True, timeout=300)
        said, _, log = out.stdout.partition("--- log\n")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return said.splitlines(), log

    def test_an_ordinary_users_panel_connects_through_the_service_as_its_unit_starts_it(self):
        service = self.start_as_the_unit_says()
        self.assertIn("control-group=zepra-tunlet (64230)", service.text())
        run_dir, sock = os.stat(os.path.join(self.svc, "run")), os.stat(self.socket)
        self.assertTrue(stat.S_ISSOCK(sock.st_mode))
        self.assertEqual((sock.st_uid, sock.st_gid, stat.S_IMODE(sock.st_mode)), (0, 0, 0o666))
        self.assertEqual((run_dir.st_uid, stat.S_IMODE(run_dir.st_mode)), (0, 0o755))

        # Outside the group: the service refuses, and the panel says why.
        said, _ = self.run_panel(OUTSIDER, "connect", "wait=Error@20", "detail", "show", password=PASSWORD)
        self.assertIn("not permitted: only root and members of the group zepra-tunlet", said[0])
        self.assertEqual(said[1], "status=Error connect=1 disconnect=0")

        # A member connects; the status follows the service's states; closing the panel leaves the
        # tunnel up.
        said, log = self.run_panel(MEMBER, "show", "connect", "wait=Connected", "show", "history", "close",
                                   password=PASSWORD)
        self.assertEqual(said[:2], ["status=Idle connect=1 disconnect=0", "status=Connected connect=0 disconnect=1"])
        # The way there as the service's states read, in their order (a quick one may pass unseen).
        seen = said[2].removeprefix("history=").split("|")
        order = ["Idle", "Starting…", "Authenticating…", "Starting free-turn…", "DTLS established", "Connected"]
        self.assertEqual(seen, sorted(set(seen), key=order.index), said[2])
        self.assertEqual(seen[-1], "Connected")
        self.assertIn("Authenticating…", seen)
        self.assertIn("[cli] connected via xturn0", log)
        self.assertNotIn(PASSWORD, log)
        self.assertTrue(self.lab.client_has_interface(), service.text())
        ping = self.lab.ping()
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(processes_holding(PASSWORD), [])

        # A panel opened now shows the connection at once, and its Disconnect ends it.
        said, log = self.run_panel(MEMBER, "wait=Connected@5", "show", "disconnect", "wait=Idle", "show", "close")
        self.assertEqual(said, ["status=Connected connect=0 disconnect=1", "status=Idle connect=1 disconnect=0"])
        self.assertIn("stopping…", log)
        self.assertFalse(self.lab.client_has_interface())
        self.assertEqual(self.lab.pinned_routes(), [], self.lab.client_routes())

        # The data directory stays root's alone under UMask=0077.
        for root, dirs, names in os.walk(os.path.join(self.svc, "state")):
            for name in dirs + names:
                mode = stat.S_IMODE(os.lstat(os.path.join(root, name)).st_mode)
                self.assertEqual(mode & 0o022, 0, os.path.join(root, name))

        service.signal()
        self.assertEqual(service.finish(), 0, service.text())
        self.assertFalse(os.path.exists(self.socket))
        self.assertNotIn(PASSWORD, service.text())


class UnitService(EngineRun):
    """The service as its unit starts it, in the client namespace; its output read like a run's."""

    def __init__(self, lab, emulator, svc, argv):
        env = engine_env(emulator.base, home="/root", ca="/run/test-ca.pem")
        split = argv.index("--") + 1
        argv = [*argv[:split], "env", "-i", *[f"{k}={v}" for k, v in env.items()], *argv[split:]]
        full = ["ip", "netns", "exec", lab.client_ns, "unshare", "--mount", "sh", "-c", AS_THE_UNIT_SAYS, "sh",
                svc, emulator.ca, *argv]
        self.proc = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.lines = []
        self._buf = b""
        self._echo = None


if __name__ == "__main__":
    import unittest
    unittest.main()
