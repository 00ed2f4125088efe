"""A whole connection: sign-in, relay client from the release server, pinned routes, a real tunnel."""
import hashlib
import os
import signal
import time
import unittest

from harness import E2ETestCase, KEY_NAME, ASSET, STANDIN


class ConnectTest(E2ETestCase):

    def test_connects_pings_and_tears_everything_down(self):
        run = self.start_engine(states=True)
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())

        # The engine published each phase of the connect, then the connection with its details.
        deadline = time.time() + 10
        while time.time() < deadline and not any(s["state"] == "connected" for s in run.states()):
            time.sleep(0.1)
        states = run.states()
        self.assertEqual([s.get("phase") for s in states if s["state"] == "connecting"],
                         ["signing in", "downloading relay client", "starting relay", "waiting for relay",
                          "bringing tunnel up"], states)
        connected = [s for s in states if s["state"] == "connected"]
        self.assertTrue(connected, states)
        self.assertEqual(connected[0]["tunnel"], "xturn0")
        self.assertLessEqual(abs(connected[0]["since"] - time.time()), 60, connected[0])

        # The relay client came from the release server and passed its digest check.
        client = os.path.join(self.datadir, "bin", ASSET)
        with open(client, "rb") as got, open(STANDIN, "rb") as want:
            self.assertEqual(hashlib.sha256(got.read()).digest(), hashlib.sha256(want.read()).digest())
        self.assertTrue(run.has(f"[freeturn] installed {client} (v9.9.1)"), run.text())

        # The relay peer is pinned through the LAN gateway; only that makes the ping below work.
        self.assertIn(f"{self.lab.public_ip} via {self.lab.gateway}", self.lab.client_routes())
        ping = self.lab.ping()
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)

        # The cached configuration now points at the local relay.
        with open(os.path.join(self.datadir, "keys", KEY_NAME.replace(":", "_") + ".conf")) as f:
            self.assertIn("Endpoint = 127.0.0.1:9000", f.read())

        run.signal(signal.SIGTERM)
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)
        # Idle is said once everything is undone, and it is the last word.
        self.assertEqual(run.states()[-1], {"state": "idle"}, run.states())

        # The teardown runs in reverse order: tunnel, relay client, routes.
        stop = run.index("[cli] signal terminated — shutting down")
        down = run.index("[wireguard] wg-quick down")
        cleared = run.index("[cli] cleared host route")
        self.assertTrue(0 <= stop < down < cleared, run.text())
        self.assertTrue(run.lines[-1].startswith("[cli] cleared host route"), run.text())

    def test_a_second_signal_does_not_cut_the_teardown_short(self):
        run = self.start_engine()
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        run.signal(signal.SIGINT)
        run.signal(signal.SIGINT)
        run.signal(signal.SIGTERM)
        self.assertEqual(run.finish(), 0, run.text())
        self.assertEqual(len([l for l in run.lines if "— shutting down" in l]), 1, run.text())
        self.assertTrue(run.has("[cli] signal interrupt — shutting down"), run.text())
        self.assert_nothing_left(run)

    def test_second_connection_from_the_caches_alone(self):
        first = self.start_engine()
        self.assertTrue(first.wait_for("connected via xturn0"), first.text())
        first.signal(signal.SIGINT)
        self.assertEqual(first.finish(), 0, first.text())
        self.assertTrue(first.has("[cli] signal interrupt — shutting down"), first.text())

        # The panel is gone; the cache-tunnel mode reconnects without it.
        self.panel.stop()
        second = self.start_engine(["-cache-tunnel"])
        self.assertTrue(second.wait_for("connected via xturn0"), second.text())
        self.assertTrue(second.has(f'[cli] last tunnel key="{KEY_NAME}"'), second.text())
        ping = self.lab.ping()
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        second.signal()
        self.assertEqual(second.finish(), 0, second.text())
        self.assert_nothing_left(second)


if __name__ == "__main__":
    unittest.main()
