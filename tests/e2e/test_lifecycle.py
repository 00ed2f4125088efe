"""Nothing left behind, whatever ends the engine: a kill at any moment (then -cleanup), a reader
that went away, a second engine on the same data directory, a closed terminal."""
import os
import random
import signal
import time
import unittest

from harness import E2ETestCase


class LifecycleTest(E2ETestCase):

    def state_file(self):
        return os.path.join(self.datadir, "run", "state.json")

    def run_conf(self):
        return os.path.join(self.datadir, "run", "xturn0.conf")

    def cleanup_leaves_nothing(self, context):
        cleanup = self.start_engine(["-cleanup"])
        self.assertEqual(cleanup.finish(), 0, context + "\n" + cleanup.text())
        self.assert_nothing_left(cleanup)
        self.assertFalse(os.path.exists(self.state_file()), context + "\n" + cleanup.text())
        self.assertFalse(os.path.exists(self.run_conf()), "the private key stayed:\n" + cleanup.text())
        return cleanup

    def test_killed_while_wg_quick_up_runs_then_cleanup(self):
        # wg-quick goes on after its engine died; the tunnel was recorded before it started.
        for delay in (0.0, 0.05, 0.1, 0.2):
            run = self.start_engine()
            self.assertTrue(run.wait_for("[wireguard] wg-quick up "), run.text())
            time.sleep(delay)
            run.signal(signal.SIGKILL)
            run.finish()
            cleanup = self.cleanup_leaves_nothing(f"killed {delay}s after wg-quick up started")
            self.assertFalse(cleanup.has("nothing left behind"), cleanup.text())
        # And the next run is not refused with "already exists".
        run = self.start_engine()
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)

    def test_teardown_with_the_output_pipe_closed(self):
        run = self.start_engine()
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        # The desktop panel died: nobody reads the engine's output any more.
        run.proc.stdout.close()
        run.signal()
        self.assertEqual(run.proc.wait(30), 0)
        self.assertFalse(self.lab.client_has_interface(), "wg-quick down died on the closed pipe")
        self.assertEqual(self.lab.pinned_routes(), [], self.lab.client_routes())
        self.assertEqual(self.lab.client_processes(), [])
        self.assertFalse(os.path.exists(self.state_file()))
        self.assertFalse(os.path.exists(self.run_conf()), "the private key stays after a clean teardown")

    def test_two_engines_started_together(self):
        for _ in range(3):
            first, second = self.start_engine(), self.start_engine()
            winner = None
            for run in (first, second):
                if run.wait_for("connected via xturn0", 60):
                    winner = run
            self.assertIsNotNone(winner, first.text() + "\n----\n" + second.text())
            loser = second if winner is first else first
            self.assertEqual(loser.finish(), 1, loser.text())
            self.assertTrue(loser.has(f"[cli] error: another engine is running (pid {winner.proc.pid})"),
                            loser.text())
            self.assertFalse(loser.has("[cli] recovered"), loser.text())
            # The loser touched nothing of the winner's.
            self.assertNotEqual(self.lab.pinned_routes(), [])
            self.assertTrue(os.path.exists(self.state_file()))
            self.assertEqual(self.lab.ping().returncode, 0, winner.text())
            winner.signal()
            self.assertEqual(winner.finish(), 0, winner.text())
            self.assert_nothing_left(winner)

    def test_hangup_while_connected_tears_down(self):
        for sig, name in ((signal.SIGHUP, "hangup"), (signal.SIGQUIT, "quit")):
            run = self.start_engine()
            self.assertTrue(run.wait_for("connected via xturn0"), run.text())
            run.signal(signal.SIGUSR1)  # ignored
            run.signal(sig)
            self.assertEqual(run.finish(), 0, run.text())
            self.assertTrue(run.has(f"[cli] signal {name} — shutting down"), run.text())
            self.assertFalse(run.has("signal user defined"), run.text())
            self.assert_nothing_left(run)
            self.assertFalse(os.path.exists(self.state_file()))

    def test_random_kills_then_cleanup_leave_nothing(self):
        # How long a connection takes here, so that the kills cover all of it and 2 s beyond.
        run = self.start_engine()
        started = time.time()
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        window = time.time() - started + 2.0
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        seed = int(os.environ.get("ZEPRA_E2E_SEED", str(int(time.time()))))
        rng = random.Random(seed)
        for i in range(40):
            delay = rng.uniform(0, window)
            run = self.start_engine()
            deadline = time.time() + delay
            while time.time() < deadline and run.proc.poll() is None:
                run.wait_for("\0never\0", min(0.05, max(0.0, deadline - time.time())))
            run.signal(signal.SIGKILL)
            run.finish()
            self.cleanup_leaves_nothing(f"seed {seed}, kill {i} at {delay:.3f}s:\n{run.text()}")
            self.runs.clear()


if __name__ == "__main__":
    unittest.main()
