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
import threading
import time

from harness import E2ETestCase, STANDIN
from labkit import EMULATOR, ENGINE, PYTHON, panel_config, processes_holding

CONTROL_GID = 64210   # the control group
MEMBER = (64211, 64211, [CONTROL_GID])  # uid, gid, supplementary groups
OUTSIDER = (64212, 64212, [])
OTHER_MEMBER = (64213, 64213, [CONTROL_GID])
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

    def start_service(self, extra=(), env=None):
        run = self.start_engine(["-daemon", "-control", self.control, "-control-group", str(CONTROL_GID), *extra],
                                extra_env=env)
        return run

    def assert_connected_with_details(self, answer):
        """A status answer of a connection that is up carries its details: since when, the tunnel, the bytes."""
        self.assertEqual([a.get("state") for a in answer], ["connected"], answer)
        self.assertEqual(answer[0].get("tunnel"), "xturn0", answer)
        self.assertGreater(answer[0].get("since", 0), 1_600_000_000, answer)
        self.assertIsInstance(answer[0].get("rx"), int, answer)
        self.assertIsInstance(answer[0].get("tx"), int, answer)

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
        self.assertEqual(lines[0], "Connecting: preparing")
        self.assertIn("Connecting: signing in", lines)
        self.assertIn("Connecting: downloading relay client", lines)
        # It ends on the connection, said with its details.
        connected = lines.index("Connected via xturn0")
        self.assertTrue(lines[connected + 1].startswith("  since: "), out)
        self.assertTrue(lines[-1].startswith("  received: "), out)
        self.assertTrue(watcher.wait_log("strict mode: IPv4 only through the tunnel"), watcher.log_text())
        ping = self.lab.ping()
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(processes_holding(PASSWORD), [])

        status, out, err = self.cli(OUTSIDER, "-status")
        self.assertEqual((status, err, out.splitlines()[0]), (0, "", "Connected via xturn0"), out)
        self.assertIn("\n  last handshake: ", out)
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
        self.assertEqual((status, err), (0, ""), out + watcher.log_text())
        self.assertIn("Connected via xturn0", out.splitlines(), out)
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
        # The states came from the run's state descriptor, each phase of the connect in its turn.
        phases = []
        for e in watcher.events:
            if e.get("event") == "state" and e.get("state") == "connecting" and e.get("phase") not in phases[-1:]:
                phases.append(e.get("phase"))
        self.assertEqual(phases, ["preparing", "signing in", "downloading relay client", "starting relay",
                                  "waiting for relay", "bringing tunnel up"], watcher.events)
        self.assert_connected_with_details(self.as_user(OUTSIDER, request("status")))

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

    def test_a_client_that_stops_reading_is_dropped_and_holds_nothing_up(self):
        # While connecting, the relay prints one line of over a mebibyte and then thousands more.
        service = self.start_service(env={"STANDIN_LONG_LINE": "1500000", "STANDIN_FLOOD": "12000"})
        self.assertTrue(service.wait_for("[service] listening on"), service.text())
        drain = Drain(service)
        silent = socket.socket(socket.AF_UNIX)
        self.addCleanup(silent.close)
        silent.connect(self.control)
        silent.sendall((request("subscribe") + "\n").encode())
        watcher = Follower(self.control)
        self.addCleanup(watcher.close)

        answer = self.as_user(MEMBER, request("connect", login="alice", password=PASSWORD))
        self.assertEqual([a.get("state") for a in answer], ["connecting"], answer)
        self.assertTrue(watcher.wait_for(lambda e: e.get("state") == "connected", 120),
                        str(watcher.events[-3:]) + "\n".join(l for l in service.lines if "[service]" in l))
        self.assert_connected_with_details(self.as_user(OUTSIDER, request("status")))

        # The reader got every line, the long one cut to a size a panel shows.
        self.assertTrue(watcher.wait_for(lambda e: e.get("line", "").endswith("[freeturn] flood line 11999")),
                        watcher.log_text()[-3000:])
        self.assertFalse([e for e in watcher.events if e.get("event") == "error"])
        lines = [e["line"] for e in watcher.events if e.get("event") == "log"]
        long = [l for l in lines if "[freeturn] long line xxx" in l]
        self.assertEqual(len(long), 1, [l[:100] for l in lines[:20]])
        self.assertLess(len(long[0]), 17 * 1024)
        self.assertRegex(long[0], r"x … \(\d+ bytes cut\)$")

        # The silent one was dropped: what fitted in its socket, then the reason, then the end.
        silent.settimeout(15)
        received = b""
        while True:
            chunk = silent.recv(1 << 16)
            if not chunk:
                break
            received += chunk
        last = json.loads(received.splitlines()[-1])
        self.assertEqual(last["event"], "error", last)
        self.assertIn("dropped: more than 256 KiB of events waited for this client", last["error"])

        mark = watcher.mark()
        self.as_user(MEMBER, request("disconnect"))
        self.assertTrue(watcher.wait_for(lambda e: e.get("state") == "idle", since=mark), watcher.log_text()[-3000:])
        service.signal(signal.SIGTERM)
        drain.close()
        self.assertEqual(service.finish(), 0, service.text()[-3000:])
        self.assert_nothing_left(service)

    def start_other_panel(self):
        """A second panel server, as a member could run one: the same certificate authority (the test
        trusts one), its own accounts and its own record of what it was sent."""
        state = os.path.join(self.workdir, "other-panel")
        os.makedirs(state)
        with open(os.path.join(state, "config.json"), "w") as f:
            json.dump(panel_config(self.lab, accounts=[
                {"login": "alice", "password": PASSWORD, "token": "tok-other"}]), f)
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.server_ns, PYTHON, EMULATOR, "--state-dir", state,
             "--cert-dir", os.path.join(self.panel.state, "certs"), "--host", self.lab.gateway, "--port", "8444"],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.terminate(), proc.wait()))
        line = proc.stdout.readline().strip()
        self.assertTrue(line.startswith("READY "), line)
        return line.split(" ", 1)[1], os.path.join(state, "requests.jsonl")

    def test_each_member_has_a_session_of_their_own_sent_to_its_own_panel_only(self):
        service = self.start_service()
        self.assertTrue(service.wait_for("[service] listening on"), service.text())
        drain = Drain(service)
        watcher = Subscriber(self.control)
        self.addCleanup(watcher.close)

        def connect(who, **members):
            mark = watcher.mark()
            answer = self.as_user(who, request("connect", login="alice", **members))
            self.assertEqual([a.get("state") for a in answer], ["connecting"], answer)
            return mark

        # The first member signs in with the password: the session is theirs.
        mark = connect(MEMBER, password=PASSWORD)
        self.assertIsNotNone(watcher.wait_state("connected", since=mark), watcher.log_text())
        mark = watcher.mark()
        self.as_user(MEMBER, request("disconnect"))
        self.assertIsNotNone(watcher.wait_state("idle", since=mark), watcher.log_text())
        first_dir = os.path.join(self.datadir, "users", str(MEMBER[0]))
        self.assertTrue(os.path.exists(os.path.join(first_dir, "session.json")))

        # The second member, without the password, rides on nothing: not here, not through a panel
        # server of their own.
        other_base, other_requests = self.start_other_panel()
        refused = 'password required (no valid cached session for "alice")'
        for members in ({}, {"api": other_base}):
            mark = connect(OTHER_MEMBER, **members)
            failed = watcher.wait_state("failed", since=mark)
            self.assertIsNotNone(failed, watcher.log_text())
            self.assertIn(refused, failed["error"])

        # The first member's saved token goes to the panel that issued it and to no other; a request
        # for another one signs in afresh there.
        mark = connect(MEMBER, api=other_base)
        failed = watcher.wait_state("failed", since=mark)
        self.assertIsNotNone(failed, watcher.log_text())
        self.assertIn(refused, failed["error"])
        self.assertFalse(os.path.exists(other_requests), "the other panel was sent something")
        mark = connect(MEMBER, api=other_base, password=PASSWORD)
        self.assertIsNotNone(watcher.wait_state("connected", since=mark), watcher.log_text())
        mark = watcher.mark()
        self.as_user(MEMBER, request("disconnect"))
        self.assertIsNotNone(watcher.wait_state("idle", since=mark), watcher.log_text())
        with open(other_requests) as f:
            sent = f.read()
        self.assertIn("POST", sent)
        self.assertNotIn("tok-alice", sent)

        # Nothing of the first member's sign-in is anywhere the second member's runs look.
        second_dir = os.path.join(self.datadir, "users", str(OTHER_MEMBER[0]))
        self.assertFalse(os.path.exists(os.path.join(second_dir, "session.json")))
        self.assertFalse(os.path.exists(os.path.join(self.datadir, "session.json")))
        for root, _, names in os.walk(second_dir):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(b"tok-", f.read(), name)

        service.signal(signal.SIGTERM)
        drain.close()
        self.assertEqual(service.finish(), 0, service.text()[-3000:])
        self.assert_nothing_left(service)

    def test_a_restarted_service_takes_over_a_live_run_or_undoes_a_dead_one(self):
        for everything in (False, True):
            with self.subTest(killed="the control group" if everything else "the service alone"):
                service = self.start_service()
                self.assertTrue(service.wait_for("[service] listening on"), service.text())
                watcher = Subscriber(self.control)
                self.as_user(MEMBER, request("connect", login="alice", password=PASSWORD))
                self.assertIsNotNone(watcher.wait_state("connected"), watcher.log_text())
                watcher.close()
                if everything:
                    # As systemd ends a unit that hangs: every process of it at once.
                    for pid in subprocess.run(["ip", "netns", "pids", self.lab.client_ns], capture_output=True,
                                              text=True).stdout.split():
                        try:
                            os.kill(int(pid), signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                else:
                    service.signal(signal.SIGKILL)
                service.finish()

                again = self.start_service()
                self.assertTrue(again.wait_for("[service] listening on"), again.text())
                if everything:
                    # Nothing of the run is alive: it is undone before anything starts again.
                    self.assertTrue(again.wait_for("[cli] recovered: "), again.text())
                drain = Drain(again)
                watcher = Subscriber(self.control)
                if everything:
                    # The user never disconnected: once the dead run is undone, the connection comes back.
                    self.assertIsNotNone(watcher.wait_state("connected"), again.text()[-3000:])
                    self.assertTrue(again.has("[service] bringing back the connection of uid"), again.text())
                    mark = watcher.mark()
                    self.as_user(MEMBER, request("disconnect"))
                    self.assertIsNotNone(watcher.wait_state("idle", since=mark), again.text())
                else:
                    # The run went on: the new service has it, says so, and its disconnect ends it.
                    # A run taken over publishes to nobody any more: connected, through its tunnel.
                    status = self.as_user(OUTSIDER, request("status"))
                    self.assertEqual([(s.get("state"), s.get("tunnel")) for s in status], [("connected", "xturn0")],
                                     again.text())
                    self.assertTrue(again.has("[service] took over the running engine (pid "), again.text())
                    ping = self.lab.ping()
                    self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
                    mark = watcher.mark()
                    self.assertEqual(self.as_user(MEMBER, request("disconnect"))[0].get("event"), "state")
                    self.assertIsNotNone(watcher.wait_state("idle", since=mark), again.text())
                self.assertFalse(self.lab.client_has_interface())
                self.assertEqual(self.lab.pinned_routes(), [], self.lab.client_routes())
                self.assertNotIn("zepra_tunlet", self.lab.in_client("nft", "list", "tables").stdout)
                left = [c for c in self.lab.client_processes() if "-daemon" not in c]
                self.assertEqual(left, [])
                # The service is its own again: a new connection starts and ends as usual.
                mark = watcher.mark()
                self.as_user(MEMBER, request("connect", login="alice", password=PASSWORD))
                self.assertIsNotNone(watcher.wait_state("connected", since=mark), again.text())
                mark = watcher.mark()
                self.as_user(MEMBER, request("disconnect"))
                self.assertIsNotNone(watcher.wait_state("idle", since=mark), again.text())
                watcher.close()
                again.signal(signal.SIGTERM)
                drain.close()
                self.assertEqual(again.finish(), 0, again.text()[-3000:])
                self.assert_nothing_left(again)

    def wish_path(self, who=MEMBER):
        return os.path.join(self.datadir, "users", str(who[0]), "reconnect.json")

    def restart_service(self, service):
        """Stops the service as an upgrade does and starts it again: the new one and its follower."""
        service.signal(signal.SIGTERM)
        self.assertEqual(service.finish(), 0, service.text()[-3000:])
        self.assertFalse(self.lab.client_has_interface())
        again = self.start_service()
        self.assertTrue(again.wait_for("[service] listening on"), again.text())
        watcher = Subscriber(self.control)
        self.addCleanup(watcher.close)
        return again, watcher

    def assert_stays_idle(self, service, watcher):
        # Long enough for a connection brought back to have said so.
        self.assertIsNone(watcher.wait_state("connecting", timeout=4), service.text())
        self.assertEqual(self.as_user(OUTSIDER, request("status")), [{"v": 1, "event": "state", "state": "idle"}])
        self.assertFalse(service.has("[service] bringing back"), service.text())

    def test_a_connection_the_user_left_up_comes_back_when_the_service_starts_again(self):
        service = self.start_service()
        self.assertTrue(service.wait_for("[service] listening on"), service.text())
        watcher = Subscriber(self.control)
        self.addCleanup(watcher.close)
        self.as_user(MEMBER, request("connect", login="alice", password=PASSWORD, strict=True))
        self.assertIsNotNone(watcher.wait_state("connected"), watcher.log_text())
        st = os.stat(self.wish_path())
        self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
        with open(self.wish_path()) as f:
            wish = json.load(f)
        self.assertNotIn(PASSWORD, json.dumps(wish))
        self.assertEqual((wish["request"]["login"], wish["request"]["strict"], wish["wanted"]), ("alice", True, True))

        # Stopped under a connection, as an upgrade stops it: back without the user, from the caches.
        service, watcher = self.restart_service(service)
        self.assertIsNotNone(watcher.wait_state("connected", timeout=90), service.text()[-3000:])
        self.assertTrue(watcher.wait_log("-cache-tunnel: using cached key/xturn only"), watcher.log_text())
        self.assertTrue(watcher.wait_log("strict mode: IPv4 only through the tunnel"), watcher.log_text())
        ping = self.lab.ping()
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertEqual(self.panel_logins(), 1)

        # The user's disconnect is kept across the next start.
        mark = watcher.mark()
        self.as_user(MEMBER, request("disconnect"))
        self.assertIsNotNone(watcher.wait_state("idle", since=mark), service.text())
        self.assertFalse(os.path.exists(self.wish_path()))
        service, watcher = self.restart_service(service)
        self.assert_stays_idle(service, watcher)
        service.signal(signal.SIGTERM)
        self.assertEqual(service.finish(), 0, service.text())
        self.assert_nothing_left(service)

    def panel_logins(self):
        return sum(1 for r in self.panel.requests() if r.get("path") == "/api/client/login")

    def test_after_a_machine_restart_only_a_chosen_connection_comes_back(self):
        service = self.start_service()
        self.assertTrue(service.wait_for("[service] listening on"), service.text())
        for chosen in (False, True):
            with self.subTest(reconnect_after_restart=chosen):
                watcher = Subscriber(self.control)
                self.addCleanup(watcher.close)
                if chosen:
                    # From a terminal, as a user would choose it there.
                    status, out, err = self.cli(MEMBER, "-connect", "-login", "alice", "-password-stdin",
                                                "-reconnect-after-restart", password=PASSWORD)
                    self.assertEqual((status, err), (0, ""), out)
                else:
                    self.as_user(MEMBER, request("connect", login="alice", password=PASSWORD))
                self.assertIsNotNone(watcher.wait_state("connected"), watcher.log_text())
                service.signal(signal.SIGTERM)
                self.assertEqual(service.finish(), 0, service.text())
                # As if the machine had restarted since.
                with open(self.wish_path()) as f:
                    wish = json.load(f)
                wish["boot"] = "an-earlier-boot"
                with open(self.wish_path(), "w") as f:
                    json.dump(wish, f)
                service = self.start_service()
                self.assertTrue(service.wait_for("[service] listening on"), service.text())
                watcher = Subscriber(self.control)
                self.addCleanup(watcher.close)
                if chosen:
                    self.assertIsNotNone(watcher.wait_state("connected", timeout=90), service.text()[-3000:])
                    mark = watcher.mark()
                    self.as_user(MEMBER, request("disconnect"))
                    self.assertIsNotNone(watcher.wait_state("idle", since=mark), service.text())
                else:
                    self.assert_stays_idle(service, watcher)
                    # Not taken up now, never later either.
                    self.assertFalse(os.path.exists(self.wish_path()))
        service.signal(signal.SIGTERM)
        self.assertEqual(service.finish(), 0, service.text())
        self.assert_nothing_left(service)

    @staticmethod
    def wait_until(test, timeout=30):
        deadline = time.time() + timeout
        while not test():
            if time.time() > deadline:
                return False
            time.sleep(0.1)
        return True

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



class Drain:
    """Reads a run's output in the background, as the journal reads the service's: a test that waits
    on clients meanwhile must not stall the service on a full pipe."""

    def __init__(self, run):
        self.run = run
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stop.is_set() and self.run._read_some(0.2):
            pass

    def close(self):
        self.stop.set()
        self.thread.join()


class Follower(Subscriber):
    """A subscriber that takes every event as it comes, in the background, whatever the test does:
    raw bytes in large reads, parsed only when the test looks."""

    def __init__(self, path):
        super().__init__(path)
        self.raw = bytearray()
        self.arrived = threading.Condition()
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        self.sock.settimeout(None)
        while True:
            chunk = self.sock.recv(1 << 20)
            with self.arrived:
                self.raw += chunk
                self.arrived.notify_all()
            if not chunk:
                return

    def _take(self):
        # The bytes are taken under the lock and parsed outside it: the reader never waits for a
        # parse, so the service never sees this client fall behind on a busy machine.
        with self.arrived:
            end = self.raw.rfind(b"\n") + 1
            data = bytes(self.raw[:end])
            del self.raw[:end]
        for line in data.splitlines():
            self.events.append(json.loads(line))

    def wait_for(self, test, timeout=60, since=0):
        deadline = time.monotonic() + timeout
        scanned = since
        while True:
            self._take()
            if any(test(e) for e in self.events[scanned:]):
                return True
            scanned = max(scanned, len(self.events))
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return False
            with self.arrived:
                if self.raw.rfind(b"\n") < 0:
                    self.arrived.wait(min(remaining, 0.5))

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join()
        super().close()


if __name__ == "__main__":
    import unittest
    unittest.main()
