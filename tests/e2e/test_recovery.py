"""An engine killed with SIGKILL leaves routes, its relay client and the tunnel behind; the next run
(or -cleanup) removes all of it before it changes anything itself."""
import os
import shutil
import signal
import subprocess
import time
import unittest

from harness import STANDIN, E2ETestCase


class RecoveryTest(E2ETestCase):

    def kill_after(self, line, extra_env=None):
        run = self.start_engine(extra_env=extra_env)
        self.assertTrue(run.wait_for(line), run.text())
        run.signal(signal.SIGKILL)
        run.finish()
        return run

    def reconnect_and_check(self, expected):
        second = self.start_engine()
        self.assertTrue(second.wait_for("connected via xturn0"), second.text())
        recovered = [l for l in second.lines if l.startswith("[cli] recovered: ")]
        for needle in expected:
            self.assertTrue(any(needle in l for l in recovered), second.text())
        # Every recovery step comes before this run pins anything of its own.
        self.assertLess(second.index("[cli] recovered: "), second.index("[cli] LAN gateway snapshot"))
        self.assertEqual(self.lab.ping().returncode, 0, second.text())
        second.signal()
        self.assertEqual(second.finish(), 0, second.text())
        self.assert_nothing_left(second)
        self.assertFalse(os.path.exists(os.path.join(self.datadir, "run", "state.json")))

    def test_killed_after_the_routes_were_pinned(self):
        # The relay never becomes ready, so the kill lands while only routes (and the client) exist.
        self.kill_after("[cli] pinned host route", {"STANDIN_BIND_DELAY": "30"})
        self.assertNotEqual(self.lab.pinned_routes(), [])
        self.reconnect_and_check([f"deleted host route {self.lab.public_ip}/32"])

    def test_killed_after_the_relay_started(self):
        self.kill_after("[freeturn] listen ready", {"STANDIN_DTLS": "never"})
        self.assertTrue(any("relay-standin" in c or "client-linux" in c for c in self.lab.client_processes()))
        self.reconnect_and_check(["stopped relay client pid", "deleted host route"])

    def test_killed_after_the_tunnel_came_up(self):
        self.kill_after("connected via xturn0")
        self.assertTrue(self.lab.client_has_interface())
        self.reconnect_and_check(["wg-quick down", "stopped relay client pid", "deleted host route"])

    def test_cleanup_flag_undoes_everything_and_reports(self):
        self.kill_after("connected via xturn0")
        cleanup = self.start_engine(["-cleanup"])
        self.assertEqual(cleanup.finish(), 0, cleanup.text())
        self.assertTrue(cleanup.has("[cli] recovered: wg-quick down"), cleanup.text())
        self.assert_nothing_left(cleanup)
        again = self.start_engine(["-cleanup"])
        self.assertEqual(again.finish(), 0, again.text())
        self.assertTrue(again.has("[cli] cleanup: nothing left behind"), again.text())

    def test_cleanup_stops_a_relay_client_given_with_freeturn(self):
        # The user's own client, outside the data directory, in a folder only root can change.
        own = os.path.join(self.workdir, "own", "relay-client")
        os.makedirs(os.path.dirname(own), mode=0o755)
        shutil.copy(STANDIN, own)
        run = self.start_engine(["-login", "alice", "-password-stdin", "-freeturn", own])
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        run.signal(signal.SIGKILL)
        run.finish()
        self.assertTrue(any(own in c for c in self.lab.client_processes()))
        cleanup = self.start_engine(["-cleanup"])
        self.assertEqual(cleanup.finish(), 0, cleanup.text())
        self.assertTrue(cleanup.has("[cli] recovered: stopped relay client pid"), cleanup.text())
        self.assertTrue(cleanup.has(f"({own})"), cleanup.text())
        self.assert_nothing_left(cleanup)
        again = self.start_engine(["-cleanup"])
        self.assertEqual(again.finish(), 0, again.text())
        self.assertTrue(again.has("[cli] cleanup: nothing left behind"), again.text())

    def test_a_live_engine_is_left_alone(self):
        first = self.start_engine()
        self.assertTrue(first.wait_for("connected via xturn0"), first.text())
        second = self.start_engine()
        self.assertEqual(second.finish(), 1, second.text())
        self.assertTrue(second.has(f"[cli] error: another engine is running (pid {first.proc.pid})"), second.text())
        self.assertEqual(self.lab.ping().returncode, 0, "the first engine's tunnel must still work")
        first.signal()
        self.assertEqual(first.finish(), 0, first.text())
        self.assert_nothing_left(first)


if __name__ == "__main__":
    unittest.main()
