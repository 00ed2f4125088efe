"""Leak protection while connected: nothing leaves in the clear when the tunnel's userspace WireGuard
dies, IPv6 is blocked unless kept outside on purpose, strict mode lets only the tunnel's own traffic
out, and no run, clean or killed, leaves a rule, route or table behind."""
import json
import os
import signal
import subprocess
import time
import unittest

from harness import E2ETestCase
from labkit import SYSTEM_PATH

# Shortened watch thresholds (whole seconds), so that a dead tunnel is noticed at once.
QUICK_WATCH = {
    "ZEPRA_HANDSHAKE_CHECK_INTERVAL": "1",
    "ZEPRA_FIRST_HANDSHAKE_LIMIT": "5",
    "ZEPRA_HANDSHAKE_MAX_AGE": "20",
}


class ProtectionTest(E2ETestCase):

    def setUp(self):
        super().setUp()
        self.lan_if = self.lab.env["LAB_CLIENT_IF"]
        self.public_ip6 = self.lab.env["LAB_PUBLIC_IP6"]
        self.before = self.lab.network_snapshot()

    def connect(self, *flags, env=None):
        run = self.start_engine(["-login", "alice", "-password-stdin", *flags], extra_env=env)
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        self.assertTrue(run.wait_for("[cli] leak protection: ", 10), run.text())
        return run

    def disconnect(self, run):
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assertTrue(run.has("[cli] leak protection removed"), run.text())
        self.assert_nothing_left(run)
        self.assert_network_as_before(run.text())

    def assert_network_as_before(self, context):
        after = self.lab.network_snapshot()
        for part, text in self.before.items():
            self.assertEqual(after[part], text, f"{part} changed by the run\n{context}")

    def ping(self, address, *extra, count=1):
        return self.lab.in_client("ping", "-c", str(count), "-W", "1", *extra, address).returncode == 0

    def ping6_public(self):
        return self.ping(self.public_ip6)

    def wireguard_go_pids(self):
        out = subprocess.run(["ip", "netns", "pids", self.lab.client_ns], capture_output=True, text=True).stdout
        pids = []
        for pid in out.split():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if b"wireguard-go" in f.read():
                        pids.append(int(pid))
            except OSError:
                pass
        return pids

    def test_dead_tunnel_sends_nothing_in_the_clear_and_comes_back(self):
        run = self.connect(env=QUICK_WATCH)
        self.assertTrue(run.wait_for("[cli] tunnel: first handshake after", 15), run.text())
        self.assertIn("blackhole default", self.lab.in_client("ip", "-4", "route", "show", "table", "51820").stdout)
        relay_port = self.lab.env["LAB_WG_PORT"]
        capture = self.lab.capture(self.lan_if)
        try:
            pids = self.wireguard_go_pids()
            self.assertNotEqual(pids, [], self.lab.client_processes())
            for pid in pids:
                os.kill(pid, signal.SIGKILL)
            # Traffic for the server while the tunnel is gone, then while it comes back.
            deadline = time.time() + 4
            while time.time() < deadline:
                for address in (self.lab.server_tunnel_ip, self.public_ip6):
                    self.lab.in_client("ping", "-c", "1", "-W", "0.2", address)
            self.assertTrue(run.wait_for("[cli] reconnecting: tunnel gone", 10), run.text())
            deadline = time.time() + 30
            while sum("connected via xturn0" in l for l in run.lines) < 2 and time.time() < deadline:
                run.wait_for("\0never\0", 0.5)
            self.assertTrue(run.wait_for("[cli] tunnel: first handshake after", 15), run.text())
        finally:
            packets = capture.stop()
        # The relay client's own datagrams to the server are the tunnel itself, encrypted (the
        # server's public address is the relay's peer here, pinned outside the tunnel by design);
        # nothing else may reach the server's addresses over the LAN.
        server = {self.lab.server_tunnel_ip, self.lab.public_ip, self.public_ip6}
        clear = [p for p in packets if p[2] in server and not (p[0] == "udp" and p[4] == relay_port)]
        self.assertEqual(clear, [], run.text())
        self.assertTrue(any(p[2] == self.lab.public_ip and p[0] == "udp" for p in packets),
                        "the capture saw not even the relay's traffic: it proves nothing")
        # The new tunnel is protected in its turn, and carries traffic again.
        self.assertGreaterEqual(sum("[cli] leak protection: " in l for l in run.lines), 2, run.text())
        self.assertEqual(self.lab.ping().returncode, 0, run.text())
        self.disconnect(run)

    def test_ipv6_blocked_while_connected_unless_kept_outside(self):
        self.assertTrue(self.ping6_public(), "the lab's IPv6 does not work to begin with")
        run = self.connect()
        self.assertTrue(run.has("IPv6 is blocked while connected"), run.text())
        self.assertFalse(self.ping6_public(), "IPv6 went out over the LAN while connected")
        self.assertEqual(self.lab.ping().returncode, 0, run.text())
        self.disconnect(run)
        self.assertTrue(self.ping6_public(), "IPv6 stays blocked after disconnect")

        run = self.connect("-keep-ipv6")
        self.assertTrue(run.has("IPv6 is kept outside the tunnel (-keep-ipv6)"), run.text())
        self.assertTrue(self.ping6_public(), "-keep-ipv6 still blocked IPv6")
        self.disconnect(run)

    def test_strict_mode_lets_only_the_tunnel_out(self):
        # Bound to the LAN interface, a ping to the server's tunnel address bypasses the tunnel's
        # routes: it works before, and is exactly what strict mode must stop.
        bound = ("-I", self.lan_if)
        self.assertTrue(self.ping(self.lab.server_tunnel_ip, *bound))
        run = self.connect("-strict")
        self.assertTrue(run.has("strict mode"), run.text())
        self.assertFalse(self.ping(self.lab.server_tunnel_ip, *bound), "strict mode let a bound ping out")
        self.assertEqual(self.lab.ping().returncode, 0, "the tunnel carries nothing in strict mode\n" + run.text())
        self.assertTrue(self.ping(self.lab.gateway), "the LAN is cut off in strict mode")
        # The allowed set is exactly what is pinned: the relay peer, the resolvers.
        allowed = self.lab.in_client("nft", "list", "set", "inet", "zepra_tunlet", "pinned").stdout
        for route in self.lab.pinned_routes():
            self.assertIn(route, allowed)
        with open(os.path.join(self.datadir, "run", "state.json")) as f:
            relay = json.load(f)["relay"]["pid"]
        os.kill(relay, 0)  # the relay client still runs: its addresses are pinned and allowed
        self.assertFalse(run.has("[cli] reconnecting"), run.text())
        self.disconnect(run)
        self.assertTrue(self.ping(self.lab.server_tunnel_ip, *bound), "blocked after disconnect")

    def test_a_protection_that_cannot_be_applied_ends_the_run(self):
        # An nft that refuses our rules (and only ours: wg-quick uses nft too, and removing must work).
        fake = os.path.join(self.workdir, "fakebin")
        os.makedirs(fake)
        with open(os.path.join(fake, "nft"), "w") as f:
            f.write("#!/bin/sh\n"
                    "input=$(cat)\n"
                    "case \"$input\" in *'chain output'*) echo 'Error: Could not process rule' >&2; exit 1 ;; esac\n"
                    "printf '%s\\n' \"$input\" | exec /usr/sbin/nft \"$@\"\n")
        os.chmod(os.path.join(fake, "nft"), 0o755)
        run = self.start_engine(["-login", "alice", "-password-stdin", "-strict"],
                                extra_env={"PATH": fake + ":" + SYSTEM_PATH})
        self.assertEqual(run.finish(), 1, run.text())
        self.assertTrue(run.has("[cli] error: leak protection: load nftables table inet zepra_tunlet"), run.text())
        self.assertFalse(run.has("[cli] leak protection: "), run.text())
        self.assert_nothing_left(run)
        self.assertFalse(os.path.exists(os.path.join(self.datadir, "run", "state.json")), run.text())
        self.assert_network_as_before(run.text())

    def test_killed_in_strict_mode_then_cleanup_leaves_nothing(self):
        run = self.connect("-strict")
        self.assertIn("zepra_tunlet", self.lab.in_client("nft", "list", "tables").stdout)
        run.signal(signal.SIGKILL)
        run.finish()
        cleanup = self.start_engine(["-cleanup"])
        self.assertEqual(cleanup.finish(), 0, cleanup.text())
        self.assertTrue(cleanup.has("[cli] recovered: removed leak protection"), cleanup.text())
        self.assert_nothing_left(cleanup)
        self.assertNotIn("zepra_tunlet", self.lab.in_client("nft", "list", "tables").stdout)
        self.assertNotIn("blackhole", self.lab.in_client("ip", "-4", "route", "show", "table", "all").stdout)
        self.assert_network_as_before(run.text() + "\n" + cleanup.text())
        self.assertTrue(self.ping(self.lab.public_ip), "the LAN does not work after -cleanup")
        self.assertTrue(self.ping6_public(), "IPv6 does not work after -cleanup")
        # A second cleanup finds nothing to do and says so.
        again = self.start_engine(["-cleanup"])
        self.assertEqual(again.finish(), 0, again.text())
        self.assertTrue(again.has("nothing left behind"), again.text())


if __name__ == "__main__":
    unittest.main()
