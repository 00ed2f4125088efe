"""End-to-end test base: every test gets its own lab and panel, removed again whatever happened."""
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/netns-lab"))

from labkit import ASSET, KEY_NAME, STANDIN, Emulator, EngineRun, Lab, panel_config, runnable  # noqa: E402,F401


class E2ETestCase(unittest.TestCase):
    """Makes a lab (and, unless `with_panel` is False, a panel) for every test and removes it after."""

    with_panel = True

    def setUp(self):
        reason = runnable()
        if reason:
            self.skipTest(reason)
        self.workdir = tempfile.mkdtemp(prefix="zt-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, ignore_errors=True)
        self.lab = Lab(self.workdir)
        self.addCleanup(self.lab.down)
        self.panel = None
        if self.with_panel:
            self.panel = Emulator(self.workdir, self.lab)
            self.addCleanup(self.panel.stop)
            self.panel.set_config(panel_config(self.lab))
        self.datadir = os.path.join(self.workdir, "data")
        os.makedirs(self.datadir)
        self.runs = []
        self.addCleanup(self._stop_runs)

    def _stop_runs(self):
        for run in self.runs:
            if run.proc.poll() is None:
                run.proc.kill()
                run.proc.wait()

    def start_engine(self, args=None, extra_env=None, panel=True, states=False):
        args = ["-login", "alice", "-password-stdin"] if args is None else args
        run = EngineRun(self.lab, self.panel if panel else None, self.datadir, args, extra_env, states=states)
        self.runs.append(run)
        return run

    def ping_within(self, seconds, run, since=None):
        """Pings through the tunnel until one answers, at most `seconds` after `since` (now by
        default); returns when it answered."""
        since = since or time.time()
        while time.time() < since + seconds:
            if self.lab.ping(count=1).returncode == 0:
                return time.time()
        self.fail(f"no ping through the tunnel within {seconds} s\n" + run.text())

    def assert_nothing_left(self, run):
        self.assertFalse(self.lab.client_has_interface(), "the tunnel interface is still there")
        self.assertEqual(self.lab.pinned_routes(), [], "host routes are left:\n" + self.lab.client_routes())
        rejects = [l for l in self.lab.client_routes().splitlines() if l.startswith(("unreachable ", "blackhole "))]
        self.assertEqual(rejects, [], "reject routes are left")
        self.assertEqual(self.lab.client_processes(), [], "processes are left in the client namespace")
        self.assertNotIn("s3cret-pass", run.text())
