"""Several call links, some of them blocked: the engine tries the paths one after another, each for
a short while only, connects through one that works, remembers it for the network, and moves to
another when the one in use dies. Nothing is left behind after any of it."""
import json
import os
import time
import unittest

from harness import E2ETestCase, panel_config

import uplinks  # noqa: E402 (the lab's folder is on the path once harness is imported)

LINKS = [f"https://vk.invalid/call/join/e2e-path-{n}" for n in ("one", "two", "three")]

# Shortened watch thresholds, as the reconnect tests use; the paths' own limits keep their defaults.
QUICK_WATCH = {
    "ZEPRA_HANDSHAKE_CHECK_INTERVAL": "1",
    "ZEPRA_FIRST_HANDSHAKE_LIMIT": "5",
}


class PathTest(E2ETestCase):

    def setUp(self):
        super().setUp()
        config = panel_config(self.lab)
        config["xturn"] = dict(config["xturn"], vk_call_links=LINKS)
        self.panel.set_config(config)

    def memory_file(self):
        return os.path.join(self.datadir, "relay-paths.json")

    def stop(self, run):
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)

    def tried(self, run):
        return [l.split("[cli] relay: trying ", 1)[1] for l in run.lines if "[cli] relay: trying " in l]

    def test_two_blocked_links_then_the_third_and_it_is_remembered(self):
        env = dict(QUICK_WATCH, STANDIN_BLOCKED_LINKS=",".join(LINKS[:2]))
        began = time.time()
        run = self.start_engine(extra_env=env)
        self.assertTrue(run.wait_for("connected via xturn0", 50), run.text())
        self.ping_within(50 - (time.time() - began), run)
        self.assertEqual(self.tried(run), ["path 1 of 3", "path 2 of 3", "path 3 of 3"], run.text())
        self.assertTrue(run.has("[cli] relay: using path 3 of 3"), run.text())
        self.assertTrue(run.wait_for("[cli] tunnel: first handshake after", 10), run.text())
        # Written right after the reading that saw the handshake.
        deadline = time.time() + 5
        while not os.path.exists(self.memory_file()) and time.time() < deadline:
            time.sleep(0.05)
        with open(self.memory_file()) as f:
            text = f.read()
        self.assertEqual(len(json.loads(text)["networks"]), 1, text)
        self.assertNotIn("vk.invalid", text)
        self.stop(run)

        # The same network again: the third link at once, nothing else tried.
        began = time.time()
        run = self.start_engine(extra_env=env)
        self.assertTrue(run.wait_for("connected via xturn0", 15), run.text())
        self.ping_within(15 - (time.time() - began), run)
        self.assertEqual(self.tried(run), ["path 3 of 3 (worked last on this network)"], run.text())
        self.stop(run)

    def ping_through(self, run, seconds, after):
        """Pings once a second until one is answered after `after` (a time.time()); that moment."""
        deadline = time.time() + seconds
        while time.time() < deadline:
            sent = time.time()
            if self.lab.ping(count=1).returncode == 0 and sent > after:
                return sent
            time.sleep(max(0, sent + 1 - time.time()))
        self.fail(f"no ping through the tunnel within {seconds} s\n" + run.text())

    def wait_line(self, run, needle, seconds):
        """Waits for a line while pinging once a second (the traffic that tells a silent path);
        the time it was seen."""
        deadline = time.time() + seconds
        while not run.wait_for(needle, 0.1):
            if time.time() > deadline or run.proc.poll() is not None:
                self.fail(f"no line {needle!r} within {seconds} s\n" + run.text())
            self.lab.ping(count=1)
        return time.time()

    def test_the_working_link_dies_while_connected(self):
        env = dict(QUICK_WATCH, STANDIN_DYING_LINKS=LINKS[0], STANDIN_DIES_AFTER="8")
        run = self.start_engine(extra_env=env)
        self.assertTrue(run.wait_for("connected via xturn0", 20), run.text())
        self.assertTrue(run.has("[cli] relay: using path 1 of 3"), run.text())
        self.ping_within(10, run)
        died = self.wait_line(run, "no longer forwarding after 8s (STANDIN_DYING_LINKS)", 30)
        answered = self.ping_through(run, 30, died)
        self.assertLess(answered - died, 30, run.text())
        self.assertTrue(run.wait_for("[cli] tunnel: path 1 of 3 is silent", 5), run.text())
        self.assertTrue(run.wait_for("[cli] relay: using path 2 of 3", 5), run.text())
        self.assertFalse(run.has("[cli] error:"), run.text())
        self.stop(run)

    def test_data_dies_right_after_the_handshake(self):
        env = dict(QUICK_WATCH, STANDIN_DYING_LINKS=LINKS[0], STANDIN_DIES_AFTER="0")
        run = self.start_engine(extra_env=env)
        self.assertTrue(run.wait_for("connected via xturn0", 20), run.text())
        died = self.wait_line(run, "no longer forwarding after 0s (STANDIN_DYING_LINKS)", 10)
        moved = self.wait_line(run, "[cli] relay: using path 2 of 3", 20)
        self.assertLess(moved - died, 20, run.text())
        self.ping_through(run, 10, moved)
        self.assertTrue(run.has("[cli] tunnel: path 1 of 3 is silent"), run.text())
        self.stop(run)

    def until_the_next_path_gets_ready(self):
        """Connected through the first path, which dies right after its handshake; the two others
        are blocked, so the next path started stays not ready for its whole limit."""
        env = dict(QUICK_WATCH, STANDIN_DYING_LINKS=LINKS[0], STANDIN_DIES_AFTER="0",
                   STANDIN_BLOCKED_LINKS=",".join(LINKS[1:]))
        run = self.start_engine(extra_env=env)
        self.assertTrue(run.wait_for("connected via xturn0", 20), run.text())
        self.wait_line(run, "[cli] relay: trying path 2 of 3", 25)
        return run

    def test_a_lost_network_while_the_next_path_gets_ready_is_served_at_once(self):
        run = self.until_the_next_path_gets_ready()
        lost = time.time()
        flap = uplinks.flap(self.lab, 4, 1, wait=False)
        self.assertTrue(run.wait_for("[cli] waiting for network: no default route", 3), run.text())
        self.assertLess(time.time() - lost, 3, run.text())
        flap.join()
        # The network went away, not the path: it is not counted against path 2.
        self.assertFalse(run.has("[cli] relay: path 2 of 3 failed"), run.text())
        self.stop(run)

    def test_a_signal_while_the_next_path_gets_ready_ends_the_run_at_once(self):
        run = self.until_the_next_path_gets_ready()
        signalled = time.time()
        run.signal()
        self.assertEqual(run.finish(15), 0, run.text())
        self.assertLess(time.time() - signalled, 5, run.text())
        self.assertFalse(run.has("[cli] relay: path 2 of 3 failed"), run.text())
        self.assert_nothing_left(run)

    def test_every_link_blocked_fails_once_with_every_reason(self):
        env = dict(QUICK_WATCH, STANDIN_BLOCKED_LINKS=",".join(LINKS), ZEPRA_RELAY_READY_LIMIT="3")
        run = self.start_engine(extra_env=env)
        self.assertEqual(run.finish(60), 1, run.text())
        errors = [l for l in run.lines if l.startswith("[cli] error: ")]
        reason = "timeout waiting for free-turn DTLS (listen ok, TURN not established yet)"
        self.assertEqual(errors, ["[cli] error: no relay path was ready: 3 paths tried: " +
                                  "; ".join(f"path {n} of 3: {reason}" for n in (1, 2, 3))], run.text())
        self.assertFalse(os.path.exists(self.memory_file()))
        self.assert_nothing_left(run)


if __name__ == "__main__":
    unittest.main()
