"""A returning user's connection: the relay client the last run left starts while sign-in runs."""
import os
import shutil
import signal
import time
import unittest

from harness import E2ETestCase, ASSET, STANDIN, panel_config


class HeadStartTest(E2ETestCase):

    def connect_once(self):
        first = self.start_engine()
        self.assertTrue(first.wait_for("connected via xturn0"), first.text())
        self.assertFalse(first.has("started ahead"), first.text())
        first.signal(signal.SIGTERM)
        self.assertEqual(first.finish(), 0, first.text())

    def newer_release(self):
        """A release v9.9.2 whose client is another file (another digest) that works the same."""
        newer = os.path.join(self.workdir, "relay-standin-v9.9.2")
        shutil.copyfile(STANDIN, newer)
        with open(newer, "a") as f:
            f.write("\n# v9.9.2\n")
        return {"latest": "v9.9.2", "tags": {"v9.9.2": {"assets": {ASSET: {"path": newer}}}},
                "routes_script": {"content": "#!/bin/sh\nexit 0\n"}}

    def test_the_client_started_ahead_is_kept_only_while_settings_and_release_stay(self):
        xturn = panel_config(self.lab)["xturn"]
        cases = [
            # what changed on the panel since the last run, and what the run says about the client
            ("nothing", {}, "kept: its settings and release are the run's"),
            ("relay settings", {"xturn": dict(xturn, vk_call_links=["https://vk.invalid/call/join/e2e-link-two"])},
             "stopped: the relay settings changed"),
            ("release", {"releases": self.newer_release()}, "stopped: the relay client was updated"),
        ]
        for what, change, verdict in cases:
            with self.subTest(changed=what):
                shutil.rmtree(self.datadir)
                os.makedirs(self.datadir)
                self.panel.set_config(panel_config(self.lab))
                self.connect_once()
                self.panel.set_config(panel_config(self.lab, **change))

                run = self.start_engine()
                self.assertTrue(run.wait_for("connected via xturn0"), run.text())
                ping = self.lab.ping()
                self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
                # Started before sign-in said anything, judged once the run's own settings and
                # client were settled, before the run waits for a client.
                ahead = run.index("[cli] relay client started ahead of sign-in")
                judged = run.index("[cli] relay client started ahead of sign-in " + verdict)
                self.assertTrue(0 <= ahead < run.index("[cli] using key name=") < run.index("[cli] xturn peer=")
                                < judged < run.index("[cli] relay: using "), run.text())
                starts = [l for l in run.lines if l.startswith("[cli] relay: trying ")]
                self.assertEqual(len(starts), 1 if what == "nothing" else 2, run.text())
                if what == "relay settings":
                    # The link the run settled is the one its client calls.
                    running = " ".join(self.lab.client_processes())
                    self.assertIn("e2e-link-two", running, run.text())
                    self.assertNotIn("e2e-link-one", running, run.text())
                run.signal(signal.SIGTERM)
                self.assertEqual(run.finish(), 0, run.text())
                self.assert_nothing_left(run)

    def test_a_sign_in_that_fails_takes_the_client_started_ahead_down(self):
        self.connect_once()
        cases = [
            # what the panel says now, and the run's error
            ("password changed", {"accounts": [{"login": "alice", "password": "another-pass", "token": "tok-new"}]},
             "[cli] error: auth: "),
            ("key withdrawn", {"keys": []}, "[cli] error: no active WireGuard-Turn keys on this account"),
        ]
        for what, change, error in cases:
            with self.subTest(what=what):
                self.panel.set_config(panel_config(self.lab, **change))
                run = self.start_engine()
                self.assertEqual(run.finish(60), 1, run.text())
                self.assertTrue(run.has("[cli] relay client started ahead of sign-in"), run.text())
                errors = [l for l in run.lines if l.startswith("[cli] error: ")]
                self.assertEqual(len(errors), 1, run.text())
                self.assertTrue(errors[0].startswith(error), run.text())
                self.assert_nothing_left(run)

    def test_a_stop_while_sign_in_hangs_takes_the_client_started_ahead_down(self):
        # The client runs with its routes pinned while the panel has not answered yet: a stop then
        # undoes both at once, without waiting for the panel.
        self.connect_once()
        self.panel.set_config(panel_config(self.lab, faults={"/api/client/keys": {"hang": 60}}))
        run = self.start_engine()
        self.assertTrue(run.wait_for("[cli] relay client started ahead of sign-in"), run.text())
        self.assertTrue(run.wait_for("[freeturn] Established DTLS connection"), run.text())
        self.assertTrue(run.wait_for("[cli] fetching the key list: no answer for 5 s"), run.text())
        started = time.time()
        run.signal(signal.SIGTERM)
        self.assertEqual(run.finish(20), 0, run.text())
        self.assertLess(time.time() - started, 10, run.text())
        self.assertTrue(run.has("[cli] signal terminated — shutting down"), run.text())
        self.assertFalse(run.has("[cli] error:"), run.text())
        self.assertTrue(run.has("[cli] cleared host route"), run.text())
        self.assert_nothing_left(run)

    def test_another_user_or_key_gets_no_head_start(self):
        self.connect_once()
        for args in (["-login", "bob", "-password-stdin"], ["-login", "alice", "-password-stdin", "-key", "other"]):
            with self.subTest(args=args):
                run = self.start_engine(args)
                run.finish(60)
                self.assertFalse(run.has("started ahead"), run.text())
                self.assert_nothing_left(run)


if __name__ == "__main__":
    unittest.main()
