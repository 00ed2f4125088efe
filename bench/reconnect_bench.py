#!/usr/bin/env python3
"""How soon traffic flows through the tunnel again after the relay client died, and after the
network's gateway changed.

In the network lab (a real wireguard-go tunnel through the relay stand-in), a prober pings the
server's tunnel address every few milliseconds through the tunnel interface only. Each run starts a
fresh engine (so that the relay death meets the back-off's first, immediate attempt), waits until it
is connected, then:
1. relay death: the relay client is killed with SIGKILL; the figure is the time from the kill to the
   first answer to a ping sent after it. Goal: under 250 ms.
2. gateway change: the client's default route moves to the other uplink and the old uplink goes down,
   as when a laptop leaves one network for another; the figure is the time from the move to the
   first answer to a ping sent after the old uplink was gone. Goal: under 1 s.
Beside each figure the moment the engine's "relay ready again" line was read, which tells the
engine's part (reaction and the new client's start-up) from what follows in the tunnel.

    sudo bench/reconnect_bench.py [--runs 5] [--interval 0.005]   (needs build/bin/zepra-tunlet)
"""
import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tools/netns-lab"))
from labkit import Emulator, EngineRun, Lab, panel_config, runnable  # noqa: E402
import uplinks  # noqa: E402

REPLY = re.compile(r"^\[(\d+\.\d+)\] \d+ bytes from .* time=([\d.]+) ms")
READY_AGAIN = "[cli] relay ready again"


class Prober:
    """ping through the tunnel interface at a fixed short interval; every answer as (sent, received)
    in wall-clock seconds, the sending moment being the answer's moment less its round trip."""

    def __init__(self, lab, interval, iface="xturn0"):
        self.answers = []
        self._cond = threading.Condition()
        # -I binds to the tunnel: a ping that found another way to the server's tunnel address would
        # say nothing about the tunnel.
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.client_ns, "ping", "-D", "-n", "-I", iface, "-i", str(interval), "-W", "1",
             lab.server_tunnel_ip], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            m = REPLY.match(line)
            if m:
                received = float(m.group(1))
                with self._cond:
                    self.answers.append((received - float(m.group(2)) / 1000, received))
                    self._cond.notify_all()

    def first_sent_after(self, t, timeout):
        """The moment the first answer to a ping sent after `t` arrived, or None."""
        deadline = time.time() + timeout
        with self._cond:
            while True:
                firsts = [r for s, r in self.answers if s > t]
                if firsts:
                    return firsts[0]
                left = deadline - time.time()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self._cond.wait(min(left, 0.05))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(5)


class Bench:
    def __init__(self, workdir, interval):
        self.workdir = workdir
        self.interval = interval
        self.lab = Lab(workdir)
        self.panel = Emulator(workdir, self.lab)
        self.panel.set_config(panel_config(self.lab))
        self.uplink = 1

    def close(self):
        self.panel.stop()
        self.lab.down()

    def relay_pid(self, datadir):
        try:
            with open(os.path.join(datadir, "run", "state.json")) as f:
                return json.load(f).get("relay", {}).get("pid")
        except (OSError, ValueError):
            return None

    def wait_ready_again(self, run, seen, t0, timeout=10):
        """When the engine's next "relay ready again" line (after `seen` of them) was read, from t0."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if sum(READY_AGAIN in l for l in run.lines) > seen:
                return time.time() - t0
            if not run.wait_for("\0never\0", 0.005) and run.proc.poll() is not None:
                break
        return None

    def link(self, n, state):
        self.lab.in_client("ip", "link", "set", uplinks.interface(self.lab, n), state)

    def one_run(self, i):
        datadir = os.path.join(self.workdir, f"data{i}")
        os.makedirs(datadir)
        run = EngineRun(self.lab, self.panel, datadir, ["-login", "alice", "-password-stdin"])
        prober = None
        try:
            if not run.wait_for("connected via xturn0", 60) or not run.wait_for("[cli] tunnel: first handshake", 20):
                raise SystemExit("no connection:\n" + run.text())
            prober = Prober(self.lab, self.interval)
            if prober.first_sent_after(time.time(), 5) is None:
                raise SystemExit("no ping through the tunnel:\n" + run.text())

            # The relay client dies.
            seen = sum(READY_AGAIN in l for l in run.lines)
            pid = self.relay_pid(datadir)
            t_kill = time.time()
            os.kill(pid, signal.SIGKILL)
            ready = self.wait_ready_again(run, seen, t_kill)
            first = prober.first_sent_after(t_kill, 10)
            death = (first - t_kill if first else None, ready)

            # Past the first few answers on the new path, then the gateway changes.
            prober.first_sent_after(time.time() + 0.2, 5)
            seen = sum(READY_AGAIN in l for l in run.lines)
            old, new = self.uplink, 3 - self.uplink
            t_move = time.time()
            uplinks.move_default(self.lab, new)
            self.link(old, "down")
            t_gone = time.time()
            self.uplink = new
            ready = self.wait_ready_again(run, seen, t_move)
            first = prober.first_sent_after(t_gone, 10)
            move = (first - t_move if first else None, ready)

            # The old uplink back, without its default route, for the next run to move to.
            self.link(old, "up")
            run.signal()
            run.finish()
            return death, move
        finally:
            if prober:
                prober.stop()
            if run.proc.poll() is None:
                run.proc.kill()
                run.proc.wait()


def ms(x):
    return "-" if x is None else f"{x * 1000:.0f}"


def summary(name, figures, goal):
    done = [f for f in figures if f is not None]
    if not done:
        print(f"{name}: no run got through")
        return
    lost = len(figures) - len(done)
    print(f"{name}: min {ms(min(done))} / median {ms(statistics.median(done))} / max {ms(max(done))} ms "
          f"over {len(done)} runs (goal < {goal} ms)" + (f"; {lost} runs with no answer in 10 s" if lost else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--interval", type=float, default=0.005, help="seconds between pings")
    args = ap.parse_args()
    reason = runnable()
    if reason:
        raise SystemExit("reconnect_bench: " + reason)
    # The lab's namespaces have fixed names: one lab user at a time.
    lock = open("/tmp/zepra-netlab.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    work = tempfile.mkdtemp(prefix="zt-reconnect-bench-")
    bench = None
    deaths, moves = [], []
    try:
        bench = Bench(work, args.interval)
        for i in range(args.runs):
            (death, death_ready), (move, move_ready) = bench.one_run(i)
            deaths.append(death)
            moves.append(move)
            print(f"run {i + 1}: relay death to first packet {ms(death)} ms (ready line read after "
                  f"{ms(death_ready)} ms); gateway change to first packet {ms(move)} ms (ready line read "
                  f"after {ms(move_ready)} ms)", flush=True)
    finally:
        if bench:
            bench.close()
        shutil.rmtree(work, ignore_errors=True)
    summary("relay death to first packet", deaths, 250)
    summary("gateway change to first packet", moves, 1000)


if __name__ == "__main__":
    main()
