#!/usr/bin/env python3
"""Random SIGKILLs across a connection's life, each followed by -cleanup: what is left behind.

In the network lab (a real wireguard-go tunnel through the relay stand-in), the kills take turns
among three phases:
1. connect: the engine killed at a random moment between its start and 2 s after it is usually
   connected (the window measured once at the start);
2. reconnect: once connected, the relay client is killed, and the engine at a random moment of the
   3 s that follow, while it brings a new client up;
3. outage: once connected, the client's uplink goes down for 4 s, and the engine is killed at a random
   moment of the first 3 s, while it waits for the network with reject routes in place.
After each kill (and the end of the outage), `-cleanup` runs, and the client namespace is compared
with how it was before the first run: routes and rules of every table, the nft ruleset, the tunnel
interface, processes, the crash record and the run's key file. Goal: 0 leftovers, -cleanup never
fails. The seed is printed; give it again to repeat a run.

    sudo bench/kill_bench.py [--kills 200] [--seed N]   (needs build/bin/zepra-tunlet)
"""
import argparse
import fcntl
import json
import os
import random
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools/netns-lab"))
from labkit import Emulator, EngineRun, Lab, panel_config, runnable  # noqa: E402
import uplinks  # noqa: E402

PHASES = ("connect", "reconnect", "outage")
LOGIN = ["-login", "alice", "-password-stdin"]


def snapshot(lab):
    """The lab's network snapshot without the kernel's own IPv6 routes: it adds those for every link in
    its own time (and again after the outage's link flap), whoever runs there."""
    parts = lab.network_snapshot()
    parts["route -6"] = "\n".join(l for l in parts["route -6"].splitlines() if "proto kernel" not in l)
    return parts


class Bench:
    def __init__(self, workdir):
        self.lab = Lab(workdir)
        self.panel = Emulator(workdir, self.lab)
        self.panel.set_config(panel_config(self.lab))
        self.datadir = os.path.join(workdir, "data")
        os.makedirs(self.datadir)
        self.baseline = snapshot(self.lab)

    def close(self):
        self.panel.stop()
        self.lab.down()

    def engine(self, args):
        return EngineRun(self.lab, self.panel, self.datadir, args)

    def pause(self, run, seconds):
        """Reads the engine's log for `seconds` (or until it ends): a wait that keeps its pipe empty."""
        deadline = time.time() + seconds
        while time.time() < deadline and run.proc.poll() is None:
            run.wait_for("\0never\0", min(0.05, max(0.0, deadline - time.time())))

    def relay_pid(self):
        try:
            with open(os.path.join(self.datadir, "run", "state.json")) as f:
                return json.load(f).get("relay", {}).get("pid")
        except (OSError, ValueError):
            return None

    def connect_window(self):
        run = self.engine(LOGIN)
        started = time.time()
        if not run.wait_for("connected via xturn0"):
            sys.exit("the lab does not connect:\n" + run.text())
        window = time.time() - started + 2.0
        run.signal()
        run.finish()
        return window

    def kill_once(self, phase, rng, window):
        """Runs one phase and kills the engine in it; returns the moment of the kill (seconds)."""
        run = self.engine(LOGIN)
        outage = None
        if phase == "connect":
            delay = rng.uniform(0, window)
        else:
            if not run.wait_for("connected via xturn0"):
                print(f"  ({phase}: no connection, killed anyway)\n" + run.text())
            if phase == "reconnect":
                pid = self.relay_pid()
                if pid:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
            else:
                outage = uplinks.flap(self.lab, 4, wait=False)
            delay = rng.uniform(0, 3.0)
        self.pause(run, delay)
        run.signal(signal.SIGKILL)
        run.finish()
        if outage:
            outage.join()
        return delay, run

    def leftovers(self, cleanup, status):
        left = []
        if status != 0:
            left.append(f"-cleanup ended with status {status}")
        if any("terminate called" in line for line in cleanup.lines):
            left.append("-cleanup aborted")
        now = snapshot(self.lab)
        for part, text in now.items():
            if text != self.baseline[part]:
                left.append(f"{part} differs:\n{text}")
        if self.lab.client_has_interface():
            left.append("the tunnel interface is still there")
        if self.lab.client_processes():
            left.append(f"processes: {self.lab.client_processes()}")
        for name in ("state.json", "xturn0.conf"):
            if os.path.exists(os.path.join(self.datadir, "run", name)):
                left.append(f"run/{name} is still there")
        return left


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    args = parser.parse_args()
    reason = runnable()
    if reason:
        sys.exit(f"cannot run here: {reason}")
    # The lab's namespaces have fixed names: one lab on the machine at a time.
    lock = open("/tmp/zepra-netlab.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    workdir = tempfile.mkdtemp(prefix="zt-killbench-")
    bench = Bench(workdir)
    rng = random.Random(args.seed)
    print(f"seed {args.seed}, {args.kills} kills")
    counts = {p: [0, 0] for p in PHASES}  # kills, kills that left something
    try:
        window = bench.connect_window()
        bench.baseline = snapshot(bench.lab)  # after a clean run: the links are settled
        print(f"connect window {window:.2f} s")
        for i in range(args.kills):
            phase = PHASES[i % len(PHASES)]
            delay, run = bench.kill_once(phase, rng, window)
            cleanup = bench.engine(["-cleanup"])
            status = cleanup.finish()
            left = bench.leftovers(cleanup, status)
            counts[phase][0] += 1
            if left:
                counts[phase][1] += 1
                print(f"kill {i} ({phase} at {delay:.3f} s): " + "; ".join(left))
                print("  engine:\n    " + "\n    ".join(run.lines[-15:]))
                print("  cleanup:\n    " + "\n    ".join(cleanup.lines))
            elif (i + 1) % 10 == 0:
                print(f"{i + 1} kills, {sum(c[1] for c in counts.values())} with leftovers")
    finally:
        bench.close()
        shutil.rmtree(workdir, ignore_errors=True)
    for phase, (kills, bad) in counts.items():
        print(f"{phase:10} {kills:4} kills, {bad} with leftovers")
    total = sum(c[1] for c in counts.values())
    print(f"leftovers: {total} (0 expected)")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main())
