#!/usr/bin/env python3
"""Time to traffic when some call links are blocked.

In the network lab (a real wireguard-go tunnel through the relay stand-in), with three call links of
which none, one or two are blocked (the stand-in's STANDIN_BLOCKED_LINKS: the client runs but is
never ready through them), the time from the engine's start to the first ping answered through the
tunnel: on a network seen for the first time (the blocked links are tried first, each until its ready
limit), and again on the same network (the path that worked is remembered and tried first). The
engine runs with its built-in settings (ready limit ZEPRA_RELAY_READY_LIMIT, 20 s); --ready-limit
shortens it.

    sudo bench/paths_bench.py [--ready-limit 20]   (needs build/bin/zepra-tunlet)
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools/netns-lab"))
from labkit import Emulator, EngineRun, Lab, panel_config, runnable  # noqa: E402

LINKS = [f"https://vk.invalid/call/join/bench-path-{n}" for n in ("one", "two", "three")]


def time_to_traffic(lab, panel, datadir, env):
    """Seconds from the engine's start to the first answered ping, and the paths it tried."""
    began = time.monotonic()
    run = EngineRun(lab, panel, datadir, ["-login", "alice", "-password-stdin"], extra_env=env)
    try:
        if not run.wait_for("connected via xturn0", 120):
            raise SystemExit("no connection:\n" + run.text())
        while lab.in_client("ping", "-c", "1", "-W", "1", lab.server_tunnel_ip).returncode != 0:
            if time.monotonic() - began > 180:
                raise SystemExit("no traffic:\n" + run.text())
        took = time.monotonic() - began
        # The path is remembered once the watch has seen its handshake.
        run.wait_for("[cli] tunnel: first handshake after", 15)
        tried = sum("[cli] relay: trying " in line for line in run.lines)
        run.signal()
        run.finish()
        return took, tried
    finally:
        if run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ready-limit", type=int, default=None)
    args = ap.parse_args()
    reason = runnable()
    if reason:
        raise SystemExit("paths_bench: " + reason)
    work = tempfile.mkdtemp(prefix="zt-paths-bench-")
    lab = Lab(work)
    panel = None
    try:
        panel = Emulator(work, lab)
        config = panel_config(lab)
        config["xturn"] = dict(config["xturn"], vk_call_links=LINKS)
        panel.set_config(config)
        for blocked in (0, 1, 2):
            datadir = os.path.join(work, f"data-{blocked}")
            os.makedirs(datadir)
            env = {"STANDIN_BLOCKED_LINKS": ",".join(LINKS[:blocked]), "ZEPRA_HANDSHAKE_CHECK_INTERVAL": "1"}
            if args.ready_limit:
                env["ZEPRA_RELAY_READY_LIMIT"] = str(args.ready_limit)
            first, tried_first = time_to_traffic(lab, panel, datadir, env)
            again, tried_again = time_to_traffic(lab, panel, datadir, env)
            print(f"{blocked} of 3 links blocked: first ping after {first:.1f} s ({tried_first} paths tried); "
                  f"on the same network again {again:.1f} s ({tried_again} tried)")
    finally:
        if panel:
            panel.stop()
        lab.down()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
