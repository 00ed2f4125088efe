"""Runs that go wrong, each to its end: the exit status, the exact text, and nothing left behind."""
import os
import shutil
import signal
import stat
import time
import unittest

from harness import ASSET, STANDIN, E2ETestCase, KEY_NAME, panel_config


class FaultTest(E2ETestCase):

    def connect_once(self):
        """A good run that fills every cache, then a clean stop."""
        run = self.start_engine()
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)

    def expect_fatal(self, run, text, timeout=60):
        self.assertEqual(run.finish(timeout), 1, run.text())
        errors = [l for l in run.lines if l.startswith("[cli] error: ")]
        self.assertEqual(len(errors), 1, run.text())
        self.assertTrue(errors[0].startswith("[cli] error: " + text), run.text())
        self.assert_nothing_left(run)

    def test_panel_unreachable_without_caches(self):
        self.panel.stop()
        run = self.start_engine()
        self.expect_fatal(run, f"auth: POST {self.panel.base}/api/client/login: ")
        self.assertTrue(run.has("Hint: check network/DNS (IPv6?), try: curl -4 -v "), run.text())

    def test_panel_unreachable_with_caches(self):
        self.connect_once()
        self.panel.stop()
        run = self.start_engine(["-login", "alice", "-password-stdin", "-key", KEY_NAME])
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        self.assertTrue(run.has("[cli] auth failed ("), run.text())
        self.assertTrue(run.has("; trying offline cache for -key"), run.text())
        self.assertTrue(run.has("offline=true cache=true"), run.text())
        self.assertTrue(run.has("[freeturn] using cached binary (updates disabled)"), run.text())
        self.assertEqual(self.lab.ping().returncode, 0)
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)

    def test_relay_configuration_502_without_a_cached_copy(self):
        # The built-in defaults stand in; the default relay is the lab's server.
        self.panel.set_config(panel_config(self.lab, faults={"/api/r-eruz/config": {"status": 502}}))
        relay = f"{self.lab.public_ip}:{self.lab.env['LAB_WG_PORT']}"
        run = self.start_engine(extra_env={"ZEPRA_DEFAULT_RELAY": relay})
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        self.assertTrue(run.has("[cli] xturn fetch warning: xturn config HTTP 502 (using cache/default)"), run.text())
        self.assertTrue(run.has(f"[cli] xturn peer={relay} listen=127.0.0.1:9000 threads=12"), run.text())
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)

    def test_relay_configuration_502_with_a_cached_copy(self):
        self.connect_once()
        self.panel.set_config(panel_config(self.lab, faults={"/api/r-eruz/config": {"status": 502}}))
        run = self.start_engine(extra_env={"ZEPRA_DEFAULT_RELAY": "192.0.2.1:1"})
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        self.assertFalse(run.has("xturn fetch warning"), run.text())
        self.assertTrue(run.has(f"[cli] xturn peer={self.lab.public_ip}:"), run.text())
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)

    def test_relay_client_exits_early(self):
        run = self.start_engine(extra_env={"STANDIN_NO_BIND": "1", "STANDIN_EXIT_AFTER": "1"})
        self.expect_fatal(run, "no relay path was ready: 1 path tried: path 1 of 1: "
                               "free-turn exited before tunnel was ready")
        self.assertTrue(run.has("[freeturn] process exited: exit status 1"), run.text())

    def test_relay_client_never_establishes_dtls(self):
        # The real limit of one path (20 s), which the only path of the settings gets once.
        run = self.start_engine(extra_env={"STANDIN_DTLS": "never"})
        self.expect_fatal(run, "no relay path was ready: 1 path tried: path 1 of 1: "
                               "timeout waiting for free-turn DTLS (listen ok, TURN not established yet)", 60)
        self.assertTrue(run.has("[cli] waiting for the relay client: 15 s of 20"), run.text())

    def test_wg_quick_up_fails(self):
        conf = self.lab.client_conf.replace("PrivateKey = ", "PrivateKey = not-base64-")
        self.panel.set_config(panel_config(self.lab, key_configs={KEY_NAME: conf}))
        run = self.start_engine()
        self.expect_fatal(run, "system wireguard: wg-quick up: exit status 1")

    def test_commands_in_the_key_configuration_are_not_run(self):
        marker = os.path.join(self.workdir, "post-up-ran")
        conf = self.lab.client_conf.replace("[Interface]\n", f"[Interface]\nPostUp = touch {marker}\n", 1)
        self.panel.set_config(panel_config(self.lab, key_configs={KEY_NAME: conf}))
        run = self.start_engine()
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        self.assertTrue(run.has("[wireguard] removed PostUp from the key's configuration"), run.text())
        self.assertFalse(os.path.exists(marker))
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)

    def test_a_listen_address_that_is_not_one_address_is_refused(self):
        marker = os.path.join(self.workdir, "post-up-ran")
        config = panel_config(self.lab)
        config["xturn"]["local_listen_address"] = f"127.0.0.1:9000\nPostUp = touch {marker}"
        self.panel.set_config(config)
        run = self.start_engine()
        self.expect_fatal(run, 'relay listen address "127.0.0.1:9000\\nPostUp = touch ')
        self.assertFalse(os.path.exists(marker))

    def slow_wg_quick(self):
        """A wg-quick that waits 30 s before it does anything on "up"."""
        bindir = os.path.join(self.workdir, "slowbin")
        os.makedirs(bindir)
        path = os.path.join(bindir, "wg-quick")
        with open(path, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = up ] && sleep 30\nexec /usr/bin/wg-quick "$@"\n')
        os.chmod(path, stat.S_IRWXU)
        return {"PATH": bindir + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")}

    def assert_prompt_shutdown(self, run, started):
        self.assertEqual(run.finish(20), 0, run.text())
        self.assertLess(time.time() - started, 10, run.text())
        self.assertTrue(run.has("[cli] signal terminated — shutting down"), run.text())
        self.assertFalse(run.has("[cli] error:"), run.text())
        self.assert_nothing_left(run)

    def test_one_of_the_steps_that_go_out_together_fails_while_another_is_in_flight(self):
        # The key's configuration, its relay settings and the relay client are fetched side by side.
        # Whichever fails, the run ends as it did with the steps one after another, without waiting
        # for the one still in flight, and leaves nothing behind, not even a half-written download;
        # a failure that the run lives with is told in its old place.
        key = f"/api/client/keys/{KEY_NAME}/download"
        settings = "/api/r-eruz/config"
        client = f"/releases/download/v9.9.1/{ASSET}"
        bad_digest = {"latest": "v9.9.1", "tags": {"v9.9.1": {"assets": {
            ASSET: {"path": STANDIN, "digest": "sha256:" + "0" * 64}}}}, "routes_script": {"content": "#!/bin/sh\n"}}
        cases = [
            # what fails, what is in flight meanwhile, extra config, the error (None: it connects)
            ("key download", {key: {"status": 500}, client: {"hang": 60}}, {}, "download key: "),
            ("key download", {key: {"status": 500}, settings: {"hang": 60}}, {}, "download key: "),
            ("relay client's digest", {key: {"throttle": 200}}, {"releases": bad_digest}, "free-turn binary: "),
            ("relay settings", {settings: {"status": 502}, client: {"throttle": 4000}}, {}, None),
        ]
        for what, faults, extra, error in cases:
            with self.subTest(what=what, in_flight=sorted(faults)):
                shutil.rmtree(self.datadir)
                os.makedirs(self.datadir)
                self.panel.set_config(panel_config(self.lab, faults=faults, **extra))
                started = time.time()
                run = self.start_engine()
                if error:
                    self.expect_fatal(run, error)
                    self.assertLess(time.time() - started, 30, "waited for the step in flight\n" + run.text())
                    # A download cut short leaves no part; one that had finished is a verified copy
                    # that the next run uses.
                    bin_dir = os.path.join(self.datadir, "bin")
                    kept = os.listdir(bin_dir) if os.path.isdir(bin_dir) else []
                    self.assertEqual([f for f in kept if f.endswith(".tmp")], [], run.text())
                    if client in faults and "hang" in faults[client]:
                        self.assertNotIn(ASSET, kept, run.text())
                else:
                    self.assertTrue(run.wait_for("connected via xturn0"), run.text())
                    run.signal()
                    self.assertEqual(run.finish(), 0, run.text())
                    self.assert_nothing_left(run)
                # Each step's lines in the order of the steps: the key, its relay settings, the client;
                # the steps after a failed key download never had their turn and say nothing.
                order = [run.index("[cli] using key name="), run.index("[cli] key conf downloaded"),
                         run.index("[cli] xturn peer="), run.index("[freeturn] platform=")]
                if what == "key download":
                    self.assertEqual(order[1:], [-1, -1, -1], run.text())
                    self.assertFalse(run.has("[freeturn]") or run.has("xturn fetch"), run.text())
                else:
                    self.assertEqual(order, sorted(order), run.text())
                    self.assertGreaterEqual(order[0], 0, run.text())
                if what == "relay settings":
                    warning = run.index("[cli] xturn fetch warning: xturn config HTTP 502")
                    self.assertEqual(warning + 1, order[2], run.text())

    def test_sigterm_during_provisioning(self):
        self.panel.set_config(panel_config(self.lab, faults={f"/releases/download/v9.9.1/{ASSET}": {"hang": 60}}))
        run = self.start_engine()
        self.assertTrue(run.wait_for("[freeturn] downloading "), run.text())
        time.sleep(0.5)
        started = time.time()
        run.signal()
        self.assert_prompt_shutdown(run, started)
        self.assertEqual([f for f in os.listdir(os.path.join(self.datadir, "bin")) if f.endswith(".tmp")], [])

    def test_sigterm_during_wait_ready(self):
        run = self.start_engine(extra_env={"STANDIN_DTLS": "never"})
        self.assertTrue(run.wait_for("[freeturn] listen ready"), run.text())
        started = time.time()
        run.signal()
        self.assert_prompt_shutdown(run, started)
        self.assertTrue(run.has("[cli] cleared host route"), run.text())

    def test_sigterm_during_wg_quick_up(self):
        run = self.start_engine(extra_env=self.slow_wg_quick())
        self.assertTrue(run.wait_for("[wireguard] wg-quick up "), run.text())
        time.sleep(0.5)
        started = time.time()
        run.signal()
        self.assert_prompt_shutdown(run, started)


if __name__ == "__main__":
    unittest.main()
