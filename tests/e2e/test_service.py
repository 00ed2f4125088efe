"""The privileged service: it runs as root in the lab, and clients of other users drive it over its
control socket. Users and groups are plain numbers of the test's own making (setpriv needs no
account), so nothing is added to the system's user database."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import time

from harness import E2ETestCase, STANDIN
from labkit import ENGINE, PYTHON, processes_holding

CONTROL_GID = 64210   # the control group
MEMBER = (64211, 64211, [CONTROL_GID])  # uid, gid, supplementary groups
OUTSIDER = (64212, 64212, [])
PASSWORD = "s3cret-pass"

# A client as another user would write it: request lines on standard input (so the password is in
# no argument vector), one answer line each on standard output.
CLIENT = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
f = s.makefile("rwb")
for line in sys.stdin.buffer:
    f.write(line); f.flush()
    sys.stdout.buffer.write(f.readline()); sys.stdout.flush()
"""


def request(kind, **members):
    return json.dumps({"v": 1, "type": kind, **members})


class Subscriber:
    """A root client that follows every event."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.file = self.sock.makefile("rwb")
        self.events = []
        self.send(request("subscribe"))

    def send(self, line):
        self.file.write(line.encode() + b"\n")
        self.file.flush()

    def mark(self):
        return len(self.events)

    def wait_state(self, state, timeout=60, since=0):
        """The first state event with `state` from event number `since` on, waiting for new ones."""
        deadline = time.time() + timeout
        seen = since
        while True:
            for e in self.events[seen:]:
                if e.get("event") == "state" and e.get("state") == state:
                    return e
            seen = len(self.events)
            left = deadline - time.time()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                line = self.file.readline()
            except socket.timeout:
                return None
            if not line:
                return None
            self.events.append(json.loads(line))

    def wait_log(self, needle, timeout=30):
        """Whether a log event with `needle` in its line arrives (or has arrived) within `timeout`."""
        deadline = time.time() + timeout
        seen = 0
        while True:
            if any(needle in e.get("line", "") for e in self.events[seen:] if e.get("event") == "log"):
                return True
            seen = len(self.events)
            left = deadline - time.time()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                line = self.file.readline()
            except socket.timeout:
                return False
            if not line:
                return False
            self.events.append(json.loads(line))

    def log_text(self):
        return "\n".join(e["line"] for e in self.events if e.get("event") == "log")

    def close(self):
        self.file.close()
        self.sock.close()


class ServiceTest(E2ETestCase):

    def setUp(self):
        super().setUp()
        # The other users must reach the socket's directory.
        os.chmod(self.workdir, 0o755)
        self.control = os.path.join(self.workdir, "run", "control.sock")

    def start_service(self, extra=()):
        run = self.start_engine(["-daemon", "-control", self.control, "-control-group", str(CONTROL_GID), *extra])
        return run

    def as_user(self, who, *lines):
        uid, gid, groups = who
        groups_arg = ["--groups", ",".join(map(str, groups))] if groups else ["--clear-groups"]
        out = subprocess.run(
            ["setpriv", f"--reuid={uid}", f"--regid={gid}", *groups_arg, "--inh-caps=-all", "--",
             PYTHON, "-c", CLIENT, self.control],
            input="".join(l + "\n" for l in lines), capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr)
        return [json.loads(l) for l in out.stdout.splitlines()]

    def cli(self, who, *args, password=None):
        """The engine's -status/-connect/-disconnect as another user: status, standard output, standard error."""
        uid, gid, groups = who
        groups_arg = ["--groups", ",".join(map(str, groups))] if groups else ["--clear-groups"]
        out = subprocess.run(
            ["setpriv", f"--reuid={uid}", f"--regid={gid}", *groups_arg, "--inh-caps=-all", "--",
             ENGINE, *args, "-control", self.control],
            input=(password + "\n") if password is not None else "", capture_output=True, text=True, timeout=120)
        return out.returncode, out.stdout, out.stderr

    def test_the_command_line_drives_the_service_without_sudo(self):
        service = self.start_service()
        self.assertTrue(service.wait_for("[service] listening on"), service.text())
        watcher = Subscriber(self.control)
        self.addCleanup(watcher.close)
        refusal = ('zepra-tunlet: not permitted: only root and members of the service\'s control group '
                   '("zepra-tunlet" unless it was started with another -control-group) may connect and disconnect\n')

        self.assertEqual(self.cli(OUTSIDER, "-connect", "-login", "alice", "-password-stdin", password=PASSWORD),
                         (1, "", refusal))
        self.assertEqual(self.cli(OUTSIDER, "-status"), (0, "Disconnected\n", ""))

        status, out, err = self.cli(MEMBER, "-connect", "-login", "alice", "-password-stdin", "-strict",
                                    password=PASSWORD)
        self.assertEqual((status, err), (0, ""), out + watcher.log_text())
        lines = out.splitlines()
        self.assertEqual(lines[0], "Connecting: starting")
        self.assertEqual(lines[-1], "Connected")
        self.assertIn("Connecting: signing in", lines)
        self.assertTrue(watcher.wait_log("strict mode: IPv4 only through the tunnel"), watcher.log_text())
        ping = self.lab.ping()
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(processes_holding(PASSWORD), [])

        self.assertEqual(self.cli(OUTSIDER, "-status"), (0, "Connected\n", ""))
        status, out, err = self.cli(MEMBER, "-status", "-json")
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out)["state"], "connected")
        self.assertEqual(self.cli(OUTSIDER, "-disconnect"), (1, "", refusal))
        self.assertTrue(self.lab.client_has_interface())
        # A second connect while connected is the service's refusal, said as such.
        status, out, err = self.cli(MEMBER, "-connect", "-login", "alice")
        self.assertEqual((status, err), (1, "zepra-tunlet: the service refused: a connection is already running\n"))

        status, out, err = self.cli(MEMBER, "-disconnect")
        self.assertEqual((status, out.splitlines()[-1], err), (0, "Disconnected", ""), out)
        self.assertFalse(self.lab.client_has_interface())
        self.assertEqual(self.lab.pinned_routes(), [], self.lab.client_routes())

        # Again without a password: the session the service saved signs in.
        status, out, err = self.cli(MEMBER, "-connect", "-login", "alice")
        self.assertEqual((status, out.splitlines()[-1], err), (0, "Connected", ""), out + watcher.log_text())
        self.assertTrue(watcher.wait_log("trying cached session"), watcher.log_text())
        self.assertEqual(self.cli(MEMBER, "-disconnect")[0], 0)
        self.assertFalse(self.lab.client_has_interface())

        service.signal(signal.SIGTERM)
        self.assertEqual(service.finish(), 0, service.text())
        self.assertNotIn(PASSWORD, service.text())
        self.assertEqual(self.cli(MEMBER, "-status"),
                         (1, "", f"zepra-tunlet: no service is listening on {self.control}; "
                                 "start it with: sudo systemctl start zepra-tunlet\n"))

    def test_a_group_member_connects_and_disconnects_an_outsider_only_reads(self):
        service = self.start_service()
        self.assertTrue(service.wait_for("[service] listening on"), service.text())
        st = os.stat(self.control)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o666))
        watcher = Subscriber(self.control)
        self.addCleanup(watcher.close)

        # The run's protection choices travel with the request.
        connect = request("connect", login="alice", password=PASSWORD, strict=True)
        self.assertEqual(self.as_user(OUTSIDER, connect, request("disconnect"), request("status")), [
            {"v": 1, "event": "error", "error": "not permitted"},
            {"v": 1, "event": "error", "error": "not permitted"},
            {"v": 1, "event": "state", "state": "idle"},
        ])

        answer = self.as_user(MEMBER, connect)
        self.assertEqual([a.get("state") for a in answer], ["connecting"], answer)
        self.assertIsNotNone(watcher.wait_state("connected"), watcher.log_text() + service.text())
        ping = self.lab.ping()
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertIn("[cli] connected via xturn0", watcher.log_text())
        self.assertTrue(watcher.wait_log("strict mode: IPv4 only through the tunnel"), watcher.log_text())

        self.assertEqual(processes_holding(PASSWORD), [])
        self.assertEqual(self.as_user(OUTSIDER, request("status")), [{"v": 1, "event": "state", "state": "connected"}])

        # The outsider may follow the state but not the engine's log; its disconnect changes nothing.
        self.assertEqual(self.as_user(OUTSIDER, request("disconnect"))[0]["error"], "not permitted")
        self.assertTrue(self.lab.client_has_interface())

        mark = watcher.mark()
        self.as_user(MEMBER, request("disconnect"))
        self.assertIsNotNone(watcher.wait_state("idle", since=mark), watcher.log_text())
        self.assertFalse(self.lab.client_has_interface())
        self.assertEqual(self.lab.pinned_routes(), [], self.lab.client_routes())
        self.assertNotIn("zepra_tunlet", self.lab.in_client("nft", "list", "tables").stdout)
        left = [c for c in self.lab.client_processes() if "-daemon" not in c]
        self.assertEqual(left, [])

        # The service outlives the connection; a termination signal ends it and removes the socket.
        self.assertEqual(self.as_user(MEMBER, request("status")), [{"v": 1, "event": "state", "state": "idle"}])
        service.signal(signal.SIGTERM)
        self.assertEqual(service.finish(), 0, service.text())
        self.assertFalse(os.path.exists(self.control))
        self.assertNotIn(PASSWORD, service.text())
        self.assertNotIn(PASSWORD, watcher.log_text())
        for root, _, names in os.walk(self.datadir):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), name)

    def test_stopping_the_service_disconnects(self):
        service = self.start_service()
        self.assertTrue(service.wait_for("[service] listening on"), service.text())
        watcher = Subscriber(self.control)
        self.addCleanup(watcher.close)
        watcher.send(request("connect", login="alice", password=PASSWORD))
        self.assertIsNotNone(watcher.wait_state("connected"), watcher.log_text() + service.text())
        service.signal(signal.SIGTERM)
        self.assertEqual(service.finish(), 0, service.text())
        self.assertFalse(self.lab.client_has_interface())
        self.assertEqual(self.lab.pinned_routes(), [], self.lab.client_routes())
        self.assertEqual(self.lab.client_processes(), [])

    def test_refuses_what_another_user_can_change(self):
        # A data directory that others may write: the service does not start.
        os.chmod(self.datadir, 0o777)
        refused = self.start_service()
        self.assertEqual(refused.finish(), 1, refused.text())
        self.assertTrue(refused.has(f"[service] error: data directory {self.datadir}: {self.datadir} "
                                    "is writable by users other than root"), refused.text())
        self.assertFalse(os.path.exists(self.control))
        os.chmod(self.datadir, 0o700)

        # A relay client in a directory that others may write: the run refuses to start it.
        shared = os.path.join(self.workdir, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        client = os.path.join(shared, "relay-client")
        shutil.copy(STANDIN, client)
        service = self.start_service(["-freeturn", client])
        self.assertTrue(service.wait_for("[service] listening on"), service.text())
        watcher = Subscriber(self.control)
        self.addCleanup(watcher.close)
        self.as_user(MEMBER, request("connect", login="alice", password=PASSWORD))
        failed = watcher.wait_state("failed")
        self.assertIsNotNone(failed, watcher.log_text())
        self.assertIn(f"refusing to run {client}: {shared} is writable by users other than root", failed["error"])
        self.assertFalse(self.lab.client_has_interface())
        self.assertEqual(self.lab.pinned_routes(), [], self.lab.client_routes())
        service.signal(signal.SIGTERM)
        self.assertEqual(service.finish(), 0, service.text())


if __name__ == "__main__":
    import unittest
    unittest.main()
