"""The network changes under a connected engine: the pinned routes follow the gateway, a network
without one gets reject routes instead of a traffic loop through the tunnel, unrelated route changes
are left alone, and nothing stays behind afterwards, not even after a SIGKILL during an outage."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from harness import E2ETestCase

import uplinks  # noqa: E402 (the lab's folder is on the path once harness is imported)

MiB = 1 << 20


def measured(text):
    """A figure of the lab run, for the README's network section."""
    print("measured: " + text, file=sys.stderr)

KiB = 1 << 10
FAIL_METRIC = "metric 65535"


class NetworkFollowTest(E2ETestCase):

    def connect(self):
        run = self.start_engine()
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        self.assertTrue(run.wait_for("[cli] tunnel: first handshake after", 20), run.text())
        self.assertEqual(self.lab.ping(count=1).returncode, 0, run.text())
        return run

    def state(self):
        with open(os.path.join(self.datadir, "run", "state.json")) as f:
            return json.load(f)

    def recorded(self):
        return sorted(k[:-3] for k in self.state()["routes"])

    def reject_routes(self):
        """The reject routes that stand in for pins while there is no network."""
        return [l.split()[1] for l in self.lab.client_routes().splitlines()
                if l.split()[:1] in (["unreachable"], ["blackhole"]) and FAIL_METRIC not in l]

    def fail_routes(self):
        """The routes kept behind the pins, which fail the packets once a pin is gone."""
        return [l.split()[1] for l in self.lab.client_routes().splitlines()
                if l.startswith("unreachable ") and FAIL_METRIC in l]

    def tx_bytes(self):
        out = self.lab.in_client("cat", "/sys/class/net/xturn0/statistics/tx_bytes").stdout
        return int(out.strip())

    def wait_until(self, what, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if what():
                return True
            time.sleep(0.1)
        return what()

    def link(self, n, state):
        self.lab.in_client("ip", "link", "set", uplinks.interface(self.lab, n), state)

    def stop_and_check_nothing_left(self, run):
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)
        self.assertEqual(self.reject_routes(), [], self.lab.client_routes())
        self.assertFalse(os.path.exists(os.path.join(self.datadir, "run", "state.json")), run.text())

    def test_gateway_move_repins_and_restarts_the_relay(self):
        run = self.connect()
        old_relay = self.state()["relay"]["pid"]
        pinned = self.recorded()
        gw1, gw2 = uplinks.gateway(self.lab, 1), uplinks.gateway(self.lab, 2)
        self.assertEqual(set(uplinks.pinned_via(self.lab).values()), {gw1})

        moved = time.time()
        uplinks.move_default(self.lab, 2)
        self.link(1, "down")
        self.assertTrue(self.wait_until(
            lambda: {a: uplinks.pinned_via(self.lab).get(a) for a in pinned} == {a: gw2 for a in pinned}, 5),
            self.lab.client_routes() + run.text())
        self.assertTrue(run.wait_for("[cli] relay ready again", 5), run.text())
        self.assertLess(time.time() - moved, 5, run.text())
        self.ping_within(5, run)

        changed = [l for l in run.lines if l.startswith("[cli] network changed: ")]
        self.assertEqual(changed, [f"[cli] network changed: gateway {gw1} → {gw2}; {len(pinned)} routes re-pinned"],
                         run.text())
        self.assertTrue(run.has("[cli] reconnecting: network changed (attempt 1, in 0 s)"), run.text())
        self.assertFalse(run.has("waiting for network"), run.text())
        self.assertEqual(self.state()["gateway"], gw2)
        self.assertNotEqual(self.state()["relay"]["pid"], old_relay)
        self.stop_and_check_nothing_left(run)

    def test_link_flap_rejects_instead_of_looping_then_comes_back(self):
        run = self.connect()
        pinned = self.recorded()
        before = self.tx_bytes()
        # Traffic into the tunnel all along: without the pins it would circle through the relay.
        pinger = subprocess.Popen(["ip", "netns", "exec", self.lab.client_ns, "ping", "-q", "-i", "0.2", "-W", "1",
                                   self.lab.server_tunnel_ip], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: pinger.poll() is None and (pinger.kill(), pinger.wait()))
        flap = uplinks.flap(self.lab, 2, 1, wait=False)
        self.assertTrue(run.wait_for("[cli] waiting for network: no default route", 2), run.text())
        self.assertTrue(self.wait_until(lambda: sorted(self.reject_routes()) == pinned, 1), self.lab.client_routes())
        self.assertTrue(self.state()["rejected"])
        flap.join()
        back = time.time()
        sent = self.tx_bytes() - before
        pinger.kill()
        pinger.wait()
        self.assertLess(sent, MiB, f"{sent} bytes sent into the tunnel during the outage\n" + run.text())

        self.ping_within(5, run, since=back)
        self.assertTrue(run.wait_for("[cli] relay ready again", 5), run.text())
        gw1 = uplinks.gateway(self.lab, 1)
        self.assertTrue(run.has(f"[cli] network changed: gateway none → {gw1}; {len(pinned)} routes re-pinned"),
                        run.text())
        # What the panel turns into "Waiting for network", "Reconnecting…", "Connected", in that order.
        order = [run.index("[cli] waiting for network:"), run.index("[cli] reconnecting: network changed"),
                 run.index("[cli] relay ready again")]
        self.assertEqual(order, sorted(order), run.text())
        self.assertEqual(self.reject_routes(), [], self.lab.client_routes())
        self.assertEqual({a: uplinks.pinned_via(self.lab).get(a) for a in pinned}, {a: gw1 for a in pinned})
        self.assertNotIn("rejected", self.state())
        self.stop_and_check_nothing_left(run)

    def test_unrelated_route_changes_cause_nothing(self):
        run = self.connect()
        relay = self.state()["relay"]["pid"]
        routes = self.lab.client_routes()
        gw1 = uplinks.gateway(self.lab, 1)
        batch = "".join(f"route add 192.0.2.{i}/32 via {gw1}\nroute del 192.0.2.{i}/32\n" for i in range(1, 51))
        done = self.lab.in_client("ip", "-batch", "-", input=batch)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Longer than the longest wait before a reaction.
        time.sleep(3)
        self.assertFalse(run.has("[cli] network changed"), run.text())
        self.assertFalse(run.has("[cli] reconnecting"), run.text())
        self.assertEqual(self.state()["relay"]["pid"], relay)
        self.assertEqual(self.lab.client_routes(), routes)
        self.stop_and_check_nothing_left(run)

    def test_killed_during_an_outage_cleanup_leaves_nothing(self):
        run = self.connect()
        self.link(1, "down")
        self.assertTrue(run.wait_for("[cli] waiting for network: no default route", 3), run.text())
        self.assertTrue(self.wait_until(lambda: len(self.reject_routes()) == len(self.recorded()), 2))
        run.signal(signal.SIGKILL)
        run.finish()
        cleanup = self.start_engine(["-cleanup"])
        self.assertEqual(cleanup.finish(), 0, cleanup.text())
        self.assertTrue(cleanup.has("[cli] recovered: deleted reject route"), cleanup.text())
        self.assertEqual(self.reject_routes(), [], self.lab.client_routes())
        self.assert_nothing_left(cleanup)
        self.assertFalse(os.path.exists(os.path.join(self.datadir, "run", "state.json")), cleanup.text())

    # What the loop would cost: the relay's own packets through the tunnel at megabytes a second.
    # A ping every 0.1 s through the tunnel is the only traffic that may go in meanwhile.
    LOOP_LIMIT = 64 * KiB

    def routes_everywhere(self):
        """The client's IPv4 routes of every table, sorted: what a run must leave as it found it."""
        return sorted(self.lab.in_client("ip", "-4", "route", "show", "table", "all").stdout.splitlines())

    def start_pinger(self):
        pinger = subprocess.Popen(["ip", "netns", "exec", self.lab.client_ns, "ping", "-q", "-i", "0.1", "-W", "1",
                                   self.lab.server_tunnel_ip], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: pinger.poll() is None and (pinger.kill(), pinger.wait()))
        return pinger

    def tx_bytes_or_zero(self):
        out = self.lab.in_client("cat", "/sys/class/net/xturn0/statistics/tx_bytes")
        return int(out.stdout.strip()) if out.returncode == 0 else 0

    def assert_rejected_within(self, seconds, since, run):
        """Every recorded pin has its reject route within `seconds` of `since`."""
        self.assertTrue(self.wait_until(lambda: set(self.recorded()) <= set(self.reject_routes()),
                                        since + seconds - time.time()),
                        f"no reject routes within {seconds} s\n" + self.lab.client_routes() + run.text())

    def first_ping_after(self, since, limit):
        """Seconds from `since` to the first answered ping, trying every 0.1 s for `limit` seconds."""
        while time.time() < since + limit:
            if self.lab.in_client("ping", "-c", "1", "-W", "0.2", self.lab.server_tunnel_ip).returncode == 0:
                return time.time() - since
            time.sleep(0.05)
        return None

    def end_and_compare(self, run, kill, before, env=None):
        """Ends the run by its teardown or by SIGKILL and -cleanup (in the run's environment); the
        routes of every table are as before it, the fail routes gone with the pins."""
        if kill:
            run.signal(signal.SIGKILL)
            run.finish()
            cleanup = self.start_engine(["-cleanup"], extra_env=env)
            self.assertEqual(cleanup.finish(), 0, cleanup.text())
            run = cleanup
        else:
            run.signal()
            self.assertEqual(run.finish(), 0, run.text())
        self.assertEqual(self.fail_routes(), [], self.lab.client_routes())
        self.assert_nothing_left(run)
        self.assertEqual(self.routes_everywhere(), before, run.text())

    def test_a_network_lost_while_connecting_is_rejected_at_once_and_the_connect_goes_on(self):
        slowbin = os.path.join(self.workdir, "slowbin")
        os.makedirs(slowbin)
        with open(os.path.join(slowbin, "wg-quick"), "w") as f:
            f.write('#!/bin/sh\n[ "$1" = up ] && sleep 2\nexec /usr/bin/wg-quick "$@"\n')
        os.chmod(os.path.join(slowbin, "wg-quick"), 0o700)
        slow_up = {"PATH": slowbin + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}
        # The moment the link goes down: the relay's readiness wait (the link back before the relay
        # binds: the stand-in, unlike a real client, cannot wait for a network), wg-quick up,
        # "connected via"; each run ended by its teardown or by SIGKILL and -cleanup.
        cases = [("readiness wait", {"STANDIN_BIND_DELAY": "3"}, "Resolved TURN server", True, True),
                 ("wg-quick up", slow_up, "[wireguard] wg-quick up ", False, True),
                 ("connected via", {}, "connected via xturn0", False, False)]
        before = self.routes_everywhere()
        for name, env, moment, back_early, kill in cases:
            with self.subTest(name):
                pinger = self.start_pinger()
                run = self.start_engine(extra_env=env)
                self.assertTrue(run.wait_for(moment, 30), run.text())
                down = time.time()
                self.link(1, "down")
                self.assert_rejected_within(1, down, run)
                rejected = time.time()
                self.assertTrue(run.wait_for("[cli] waiting for network: no default route", 5), run.text())
                if back_early:
                    # Back while the relay still waits: it gets ready on the network as it is now.
                    time.sleep(max(0, down + 1.2 - time.time()))
                    self.link(1, "up")
                    uplinks.move_default(self.lab, 1)
                # The connect goes on: the tunnel comes up, and the relay client waits for the network.
                self.assertTrue(run.wait_for("connected via xturn0", 20), run.text())
                if not back_early:
                    time.sleep(2)  # long enough for a loop to show: megabytes a second
                sent = self.tx_bytes_or_zero()
                if not back_early:
                    self.link(1, "up")
                    uplinks.move_default(self.lab, 1)
                self.assertLess(sent, self.LOOP_LIMIT, f"{sent} bytes into the tunnel while {name}\n" + run.text())
                measured(f"link down during {name}: reject routes after {rejected - down:.2f} s, "
                         f"{sent} bytes into the tunnel")
                self.assertIsNotNone(self.first_ping_after(time.time(), 10), run.text())
                self.assertFalse(run.has("[cli] error:"), run.text())
                if back_early:
                    # Ready on the network as it came back: no reason to start the relay over.
                    self.assertFalse(run.has("[cli] reconnecting: network changed"), run.text())
                pinger.kill()
                pinger.wait()
                self.end_and_compare(run, kill, before, env)

    def test_flaps_and_a_move_loop_nothing_into_the_tunnel(self):
        before = self.routes_everywhere()
        run = self.connect()
        pinned = self.recorded()
        self.assertEqual(sorted(self.fail_routes()), pinned, self.lab.client_routes())
        self.assertEqual(self.state()["fail_metric"], 65535)
        pinger = self.start_pinger()
        for seconds in (2, 5, 30):
            with self.subTest(flap=seconds):
                start = self.tx_bytes()
                down = time.time()
                flap = uplinks.flap(self.lab, seconds, 1, wait=False)
                self.assert_rejected_within(1, down, run)
                rejected = time.time()
                flap.join()
                back = time.time()
                sent = self.tx_bytes() - start
                self.assertLess(sent, self.LOOP_LIMIT, f"{sent} bytes into the tunnel in a {seconds} s flap")
                took = self.first_ping_after(back, 5)
                run.wait_for("[cli] relay ready again", 5)  # the log up to here, for the messages
                self.assertIsNotNone(took, run.text())
                self.assertTrue(run.has(f"[cli] network changed: gateway none → {uplinks.gateway(self.lab, 1)}"),
                                run.text())
                self.assertLess(took, 1, f"ping back {took:.2f} s after the link\n" + run.text())
                measured(f"flap of {seconds} s: reject routes after {rejected - down:.2f} s, {sent} bytes into the "
                         f"tunnel, ping back {took:.2f} s after the link")
                self.assertEqual(sorted(self.fail_routes()), pinned, self.lab.client_routes())

        # A move with the old uplink going down: what goes into the tunnel before the re-pin.
        gw2 = uplinks.gateway(self.lab, 2)
        start = self.tx_bytes()
        uplinks.move_default(self.lab, 2)
        self.link(1, "down")
        self.assertTrue(self.wait_until(
            lambda: all(uplinks.pinned_via(self.lab).get(a) == gw2 for a in self.recorded()), 5),
            self.lab.client_routes() + run.text())
        sent = self.tx_bytes() - start
        self.assertLess(sent, self.LOOP_LIMIT, f"{sent} bytes into the tunnel before the re-pin")
        measured(f"move: {sent} bytes into the tunnel before the re-pin")
        pinger.kill()
        pinger.wait()
        changed = [l for l in run.lines if "gateway " + gw2 + " → " + gw2 in l]
        self.assertEqual(changed, [], run.text())

        # Killed on the new network: -cleanup takes the pins and their fail routes; with the old
        # uplink back as it was, every table is as before the run.
        run.signal(signal.SIGKILL)
        run.finish()
        cleanup = self.start_engine(["-cleanup"])
        self.assertEqual(cleanup.finish(), 0, cleanup.text())
        self.link(1, "up")
        uplinks.move_default(self.lab, 1)
        self.assertEqual(self.fail_routes(), [], self.lab.client_routes())
        self.assert_nothing_left(cleanup)
        self.assertEqual(self.routes_everywhere(), before, cleanup.text())


if __name__ == "__main__":
    unittest.main()
