#!/usr/bin/env python3
"""What watching a connection costs while all is well, and how soon traffic flows after the relay
client died.

In the network lab (a real wireguard-go tunnel through the relay stand-in), with the engine's built-in
watch settings:
1. idle cost: the engine's own CPU time over a window (default 60 s) of a healthy connection, from
   /proc (all its threads, those that ended included), and apart from it the CPU time of the children
   it reaped in that window (the `wg show` readings). Goal: engine under 0.1% of one core.
2. recovery: the relay client killed with SIGKILL, then the time to the new client's start (the
   engine's reaction), to its readiness (the client's own start-up, as the engine sees it), and to the
   first ping answered through the tunnel. Goal: kill to ping under 3 s plus the client's start-up.

    sudo bench/watch_bench.py [--window 60] [--kills 5]   (needs build/bin/zepra-tunlet)
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools/netns-lab"))
from labkit import Emulator, EngineRun, Lab, panel_config, runnable  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """(own, reaped children) CPU seconds of a process, user plus system."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    utime, stime, cutime, cstime = (int(x) for x in fields[11:15])
    return (utime + stime) / TICK, (cutime + cstime) / TICK


def relay_pid(datadir):
    try:
        with open(os.path.join(datadir, "run", "state.json")) as f:
            return json.load(f).get("relay", {}).get("pid")
    except (OSError, ValueError):
        return None


def count(run, needle):
    return sum(needle in line for line in run.lines)


def idle_cost(run, window):
    run.wait_for("\0never\0", 2)  # past the first readings after "connected via"
    own0, kids0 = cpu_seconds(run.proc.pid)
    wall0 = time.monotonic()
    run.wait_for("\0never\0", window)
    own1, kids1 = cpu_seconds(run.proc.pid)
    wall = time.monotonic() - wall0
    own, kids = own1 - own0, kids1 - kids0
    print(f"idle {wall:.1f} s: engine {own * 1000:.0f} ms CPU = {100 * own / wall:.3f}% of one core "
          f"(goal < 0.1%); reaped children (wg show) {kids * 1000:.0f} ms = {100 * kids / wall:.3f}% "
          f"(the kernel counts in steps of {1000 // TICK} ms)")


def recovery(lab, run, datadir, kills):
    reaction, startup, to_ping, total = [], [], [], []
    for i in range(kills):
        old = relay_pid(datadir)
        readies = count(run, "[cli] relay ready again")
        t_kill = time.monotonic()
        os.kill(old, signal.SIGKILL)
        while relay_pid(datadir) in (old, None):
            time.sleep(0.002)
        t_spawn = time.monotonic()
        while count(run, "[cli] relay ready again") <= readies:
            if not run.wait_for("\0never\0", 0.01) and run.proc.poll() is not None:
                raise SystemExit("the engine ended:\n" + run.text())
        t_ready = time.monotonic()
        while lab.in_client("ping", "-c", "1", "-W", "1", lab.server_tunnel_ip).returncode != 0:
            pass
        t_ping = time.monotonic()
        reaction.append(t_spawn - t_kill)
        startup.append(t_ready - t_spawn)
        to_ping.append(t_ping - t_ready)
        total.append(t_ping - t_kill)
        print(f"kill {i + 1}: new client after {reaction[-1] * 1000:.0f} ms, ready after "
              f"{startup[-1] * 1000:.0f} ms more, ping answered {to_ping[-1] * 1000:.0f} ms after that "
              f"(kill to ping {total[-1] * 1000:.0f} ms)")
        # Past the back-off's reset, so that every kill meets the first (0 s) delay.
        run.wait_for("\0never\0", 61 if i + 1 < kills else 0)
    med = statistics.median
    print(f"recovery, median of {kills}: kill to ping {med(total) * 1000:.0f} ms, of which the client's "
          f"start-up {med(startup) * 1000:.0f} ms; the rest {med(total) - med(startup):.2f} s (goal < 3 s)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--window", type=float, default=60)
    ap.add_argument("--kills", type=int, default=3)
    args = ap.parse_args()
    reason = runnable()
    if reason:
        raise SystemExit("watch_bench: " + reason)
    work = tempfile.mkdtemp(prefix="zt-watch-bench-")
    lab = Lab(work)
    panel = None
    run = None
    try:
        panel = Emulator(work, lab)
        panel.set_config(panel_config(lab))
        datadir = os.path.join(work, "data")
        os.makedirs(datadir)
        run = EngineRun(lab, panel, datadir, ["-login", "alice", "-password-stdin"])
        if not run.wait_for("connected via xturn0", 90):
            raise SystemExit("no connection:\n" + run.text())
        idle_cost(run, args.window)
        recovery(lab, run, datadir, args.kills)
        run.signal()
        run.finish()
    finally:
        if run and run.proc.poll() is None:
            run.proc.kill()
            run.proc.wait()
        if panel:
            panel.stop()
        lab.down()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
