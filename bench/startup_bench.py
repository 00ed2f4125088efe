#!/usr/bin/env python3
"""Start-up and size of the engine, and the size of the panel that carries it.

Start-up: `zepra-tunlet -version` against `/bin/true`, each run as a fresh process, many times per
round; the figure per round is the ratio of the medians (wall time), and beside it the ratio of the
CPU time the kernel accounted to each (less sensitive to a busy machine) and the page faults of
each start (free of noise; on this virtual machine each costs several microseconds, and most of the
engine's are the loader's relocation of its read-only pointer tables, mostly OpenSSL's). The shared
libraries the engine loads are listed: each costs the dynamic loader relocations at every start.
Goal: start-up 2 times /bin/true or less; the engine the panel embeds is stripped.

    bench/startup_bench.py [--rounds N] [--runs-per-round N]
"""
import argparse
import os
import statistics
import subprocess
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build")
ENGINE = os.environ.get("ZEPRA_ENGINE_BIN", os.path.join(BUILD, "bin/zepra-tunlet"))
STRIPPED = os.path.join(BUILD, "stripped/zepra-tunlet")
PANEL = os.path.join(BUILD, "bin/zepra-tunlet-gui")


def timed(argv, runs):
    """Median wall seconds, CPU seconds and minor page faults of `runs` fresh processes."""
    walls, cpus, faults = [], [], []
    for _ in range(runs):
        t = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, {}, file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
        _, _, usage = os.wait4(pid, 0)
        walls.append(time.perf_counter() - t)
        cpus.append(usage.ru_utime + usage.ru_stime)
        faults.append(usage.ru_minflt)
    return statistics.median(walls), statistics.median(cpus), statistics.median(faults)


def spread(values, unit=""):
    values = sorted(values)
    return f"min {values[0]:.2f}{unit}  median {statistics.median(values):.2f}{unit}  max {values[-1]:.2f}{unit}"


def shared_libraries(path):
    out = subprocess.run(["ldd", path], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.strip() and "vdso" not in line]


def mb(path):
    return os.path.getsize(path) / 1e6 if os.path.exists(path) else float("nan")


def measure(label, path, args):
    engine = [path, "-version"]
    timed(engine, 5)  # the executable's pages in the page cache, as after any first start
    walls, cpus, engine_ms = [], [], []
    for i in range(args.rounds):
        true_wall, true_cpu, true_faults = timed(["/bin/true"], args.runs_per_round)
        wall, cpu, faults = timed(engine, args.runs_per_round)
        walls.append(wall / true_wall)
        cpus.append(cpu / true_cpu if true_cpu else float("nan"))
        engine_ms.append(wall * 1000)
        print(f"{label}, round {i + 1}: -version {wall * 1000:.2f} ms, /bin/true {true_wall * 1000:.2f} ms: "
              f"{walls[-1]:.2f}x wall, {cpus[-1]:.2f}x CPU; {faults:.0f} page faults against {true_faults:.0f}")
    print(f"{label}: {args.rounds} rounds of {args.runs_per_round} starts each")
    print(f"  -version against /bin/true, wall  {spread(walls, 'x')}   (goal 2x or less)")
    print(f"  -version against /bin/true, CPU   {spread(cpus, 'x')}")
    print(f"  -version, ms                      {spread(engine_ms)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--runs-per-round", type=int, default=200)
    args = ap.parse_args()
    for label, path in (("engine as built", ENGINE), ("engine as the panel installs it (stripped)", STRIPPED)):
        if os.path.exists(path):
            measure(label, path, args)
    libs = shared_libraries(ENGINE)
    print(f"  shared libraries loaded           {len(libs)}: {' '.join(os.path.basename(l) for l in libs)}")
    print(f"  engine {mb(ENGINE):.1f} MB with symbols; stripped {mb(STRIPPED):.1f} MB, its symbols apart in "
          f"{mb(STRIPPED + '.debug'):.1f} MB")
    print(f"  panel executable {mb(PANEL):.1f} MB, carrying the stripped engine of {mb(STRIPPED):.1f} MB"
          f"   (goal: the embedded engine stripped)")


if __name__ == "__main__":
    main()
