"""A connection that breaks while connected comes back by itself, says so, and leaves nothing behind:
the relay client killed, a relay that stops forwarding, a relay that never reaches the peer, the
tunnel's userspace WireGuard killed."""
import json
import os
import signal
import subprocess
import time
import unittest

from harness import ASSET, KEY_NAME, E2ETestCase, panel_config

# Shortened watch thresholds (whole seconds), so that a dead path shows within a test's patience.
QUICK_WATCH = {
    "ZEPRA_HANDSHAKE_CHECK_INTERVAL": "1",
    "ZEPRA_FIRST_HANDSHAKE_LIMIT": "5",
    "ZEPRA_HANDSHAKE_MAX_AGE": "20",
}


# Thresholds shorter still, for the runs without keepalive: an idle tunnel's handshake outgrows
# them many times over within the test.
IDLE_WATCH = {
    "ZEPRA_HANDSHAKE_CHECK_INTERVAL": "1",
    "ZEPRA_FIRST_HANDSHAKE_LIMIT": "3",
    "ZEPRA_HANDSHAKE_MAX_AGE": "5",
}


class ReconnectTest(E2ETestCase):

    def without_keepalive(self, **overrides):
        """A key configuration as most operators hand them out: WireGuard makes no handshake and
        sends nothing while the user sends nothing."""
        conf = "".join(l for l in self.lab.client_conf.splitlines(keepends=True)
                       if not l.startswith("PersistentKeepalive"))
        self.assertNotIn("PersistentKeepalive", conf)
        self.panel.set_config(panel_config(self.lab, key_configs={KEY_NAME: conf}, **overrides))

    def state(self):
        with open(os.path.join(self.datadir, "run", "state.json")) as f:
            return json.load(f)

    def connect(self, extra_env=None):
        env = {"STANDIN_FAULT_ONCE": os.path.join(self.workdir, "fault-marker")}
        env.update(extra_env or {})
        run = self.start_engine(extra_env=env)
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        return run

    def wait_count(self, run, needle, count, timeout):
        deadline = time.time() + timeout
        while sum(needle in l for l in run.lines) < count:
            if time.time() > deadline or not run.wait_for("\0never\0", 0.2) and run.proc.poll() is not None:
                return False
        return True

    def stop_and_check_nothing_left(self, run):
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assertTrue(run.has("[cli] signal terminated — shutting down"), run.text())
        self.assert_nothing_left(run)
        self.assertFalse(os.path.exists(os.path.join(self.datadir, "run", "state.json")), run.text())
        # A tunnel brought up twice, or one whose interface died, must not leave wg-quick's policy
        # rules, routing table or firewall table behind.
        for family in ("-4", "-6"):
            rules = self.lab.in_client("ip", family, "rule", "show").stdout
            self.assertNotIn("lookup 51820", rules)
            self.assertNotIn("suppress_prefixlength", rules)
            routes = self.lab.in_client("ip", family, "route", "show", "table", "all").stdout
            self.assertNotIn("table 51820", routes)
            self.assertNotIn("xturn0", routes)
        self.assertNotIn("wg-quick-xturn0", self.lab.in_client("nft", "list", "ruleset").stdout)

    def client_pids(self, needle):
        found = []
        out = subprocess.run(["ip", "netns", "pids", self.lab.client_ns], capture_output=True, text=True).stdout
        for pid in out.split():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if needle in f.read():
                        found.append(int(pid))
            except OSError:
                pass
        return found

    def test_relay_client_killed_is_restarted(self):
        run = self.connect()
        self.assertEqual(self.lab.ping().returncode, 0, run.text())
        old = self.state()["relay"]["pid"]
        os.kill(old, signal.SIGKILL)
        self.assertTrue(run.wait_for("[cli] relay ready again", 30), run.text())
        ready = time.time()
        for needle in ("[freeturn] process exited: signal: killed",
                       "[cli] reconnecting: relay exited (attempt 1, in 0 s)"):
            self.assertTrue(run.has(needle), run.text())
        # The tunnel stayed up through it all.
        self.assertFalse(run.has("wg-quick down"), run.text())
        self.assertLess(self.ping_within(5, run) - ready, 5)
        new = self.state()["relay"]["pid"]
        self.assertNotEqual(new, old)
        with open(f"/proc/{new}/cmdline", "rb") as f:
            self.assertIn(ASSET.encode(), f.read())
        self.stop_and_check_nothing_left(run)

    def test_relay_that_stops_forwarding_is_restarted(self):
        # The silence rule would see it first (the lab's paths cover that); here the handshake's age
        # must do it alone: the silence limit is set longer than the test.
        env = dict(QUICK_WATCH, STANDIN_STOP_FORWARDING_AFTER="3", ZEPRA_PATH_SILENCE_LIMIT="600")
        run = self.connect(env)
        self.assertTrue(run.wait_for("[cli] tunnel: first handshake after ", 15), run.text())
        self.assertTrue(run.wait_for("[cli] tunnel: handshake lost (last one ", 60), run.text())
        self.assertTrue(run.wait_for("[cli] reconnecting: handshake lost (attempt 1, in 0 s)", 5), run.text())
        self.assertTrue(run.wait_for("[cli] relay ready again", 30), run.text())
        self.ping_within(15, run)
        self.assertFalse(run.has("[cli] error:"), run.text())
        self.stop_and_check_nothing_left(run)

    def test_relay_that_never_reaches_the_peer_says_no_handshake(self):
        # The relay forwards to a port where nothing listens: WireGuard never hears back.
        self.panel.set_config(panel_config(self.lab, xturn={
            "host": f"{self.lab.public_ip}:1", "vk_call_links": ["https://vk.invalid/call/join/e2e-link-one"],
            "local_listen_address": "127.0.0.1:9000", "threads": 4, "transport": "udp", "mode": "udp",
            "obf": "none", "obf_key": ""}))
        run = self.connect(QUICK_WATCH)
        self.assertTrue(run.wait_for("[cli] tunnel: no handshake ", 20), run.text())
        self.assertTrue(run.wait_for("[cli] reconnecting: no handshake (attempt 1, in 0 s)", 5), run.text())
        self.assertTrue(run.wait_for("[cli] relay ready again", 30), run.text())
        # The restarted relay is judged again, and found no better.
        self.assertTrue(run.wait_for("[cli] reconnecting: no handshake (attempt 2, in ", 30), run.text())
        self.assertFalse(run.has("first handshake"), run.text())
        self.stop_and_check_nothing_left(run)

    def test_idle_tunnel_without_keepalive_is_never_restarted(self):
        self.without_keepalive()
        run = self.connect(IDLE_WATCH)
        # Idle from the start (no handshake at all), then one exchange, then idle again: the
        # handshake grows many times older than its limit, and nothing is restarted.
        self.assertFalse(run.wait_for("reconnecting", 10), run.text())
        self.assertEqual(self.lab.ping(count=1).returncode, 0, run.text())
        self.assertTrue(run.wait_for("[cli] tunnel: first handshake after ", 5), run.text())
        self.assertFalse(run.wait_for("reconnecting", 25), run.text())
        for needle in ("reconnecting", "no handshake", "handshake lost", "relay ready again"):
            self.assertFalse(run.has(needle), run.text())
        self.assertEqual(self.lab.ping(count=1).returncode, 0, run.text())
        self.stop_and_check_nothing_left(run)

    def test_relay_that_stops_forwarding_without_keepalive_is_restarted_once_used(self):
        self.without_keepalive()
        run = self.connect(dict(IDLE_WATCH, STANDIN_STOP_FORWARDING_AFTER="4"))
        self.assertEqual(self.lab.ping(count=1).returncode, 0, run.text())
        self.assertTrue(run.wait_for("relay-standin: no longer forwarding", 10), run.text())
        # Idle on the dead path: nothing says it is dead yet.
        self.assertFalse(run.wait_for("reconnecting", 8), run.text())
        # The user sends; nothing comes back: the path is dead and the relay client starts over.
        restarted = "[cli] reconnecting: handshake lost (attempt 1, in 0 s)"
        deadline = time.time() + 30
        while not run.wait_for(restarted, 0.5) and time.time() < deadline:
            self.lab.ping(count=1)
        self.assertTrue(run.has(restarted), run.text())
        self.assertTrue(run.has("[cli] tunnel: handshake lost (last one "), run.text())
        self.assertTrue(run.wait_for("[cli] relay ready again", 30), run.text())
        self.ping_within(15, run)
        self.stop_and_check_nothing_left(run)

    def test_userspace_wireguard_killed_the_tunnel_comes_back(self):
        run = self.connect(QUICK_WATCH)
        self.assertTrue(run.wait_for("[cli] tunnel: first handshake after", 15), run.text())
        self.assertEqual(self.lab.ping().returncode, 0, run.text())
        pids = self.client_pids(b"wireguard-go")
        self.assertNotEqual(pids, [], self.lab.client_processes())
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        self.assertTrue(run.wait_for("[cli] tunnel: interface xturn0 is gone", 15), run.text())
        self.assertTrue(run.wait_for("[cli] reconnecting: tunnel gone (attempt 1, in 0 s)", 5), run.text())
        # Up again, announced as a connection of its own, and judged as one.
        self.assertTrue(self.wait_count(run, "connected via xturn0", 2, 30), run.text())
        self.assertTrue(self.wait_count(run, "[cli] tunnel: first handshake after", 2, 15), run.text())
        self.ping_within(10, run)
        self.stop_and_check_nothing_left(run)

    def test_userspace_wireguard_killed_then_stopped_leaves_nothing(self):
        # The engine is stopped before it notices the dead interface: its own teardown, not a
        # tunnel cycle, has to take away what wg-quick kept beside the interface.
        run = self.connect({"ZEPRA_HANDSHAKE_CHECK_INTERVAL": "600", "ZEPRA_FIRST_HANDSHAKE_LIMIT": "600"})
        self.assertIn("wg-quick-xturn0", self.lab.in_client("nft", "list", "tables").stdout)
        pids = self.client_pids(b"wireguard-go")
        self.assertNotEqual(pids, [], self.lab.client_processes())
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        deadline = time.time() + 10
        while self.lab.client_has_interface() and time.time() < deadline:
            time.sleep(0.05)
        self.assertFalse(self.lab.client_has_interface(), "the interface outlived wireguard-go")
        self.stop_and_check_nothing_left(run)
        self.assertTrue(run.has("[wireguard] removed wg-quick's nft tables and rules of xturn0"), run.text())


if __name__ == "__main__":
    unittest.main()
