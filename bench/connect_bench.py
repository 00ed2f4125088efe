#!/usr/bin/env python3
"""Engine overhead from exec to "connected via", against loopback stand-ins.

The engine runs a whole connection against our panel emulator (HTTPS on loopback), a relay stand-in
that is ready at once, and fake `ip`, `wg-quick`, `wg` and `nft` tools that touch nothing. The ratio is the
engine's wall time from exec to its "connected via" line, divided by the time its outside parts
needed in the same run:

- child processes: each fake tool records its own start and end; the relay counts from its start to
  the moment it became ready by its own clock (not when its line reached us through the engine).
  Only work that ends before "connected via" counts (the teardown after it does not), and child
  processes that overlap count once: the intervals are merged, not summed. Starting a shell, which a
  real tool does not need, is measured here and added once per merged stretch.
- HTTP round trips: the engine's requests, as the emulator recorded them, replayed here on as many
  TLS connections as the engine opened (requests that shared a connection share one here too).

The engine trusts a bundle of the system's certificate authorities plus the emulator's, as a real
system bundle would be (parsing some 140 certificates is part of the engine's work).

Also printed: the engine's own CPU time at "connected via" (free of the machine's noise), its
resident peak up to then (sign-in and start-up), and its resident peak while connected: the
kernel's high-water mark is reset when "connected via" arrives and read again after --hold seconds
of the connected loop (its handshake checks, the route monitor), so it is the peak of that stretch.
Goals: ratio 1.15 or less; resident peak while connected 6 MiB or less.

The steps after sign-in that need only the key (its configuration, its relay settings, the relay
client's release check and download) go out together. Loopback answers too fast for that to show:
--latency makes the emulator answer every request that much later, as a distant server does, and
--download-client has the engine check the release and download the relay client instead of being
given one. Then the engine's time is held against its outside parts done one after another (the
replay pays every delay in turn). Goal then: exec to "connected via" 0.8 of that sum or less.

--returning measures a returning user: one connection first, not measured, leaves the caches (the
relay settings, the verified client, the last key), and every measured run starts from them, so
the relay client starts while sign-in runs.

    bench/connect_bench.py [--runs N] [--hold SECONDS] [--latency MS] [--download-client] [--returning]
        (needs build/bin/zepra-tunlet, and root to reset a process's high-water mark)
"""
import argparse
import http.client
import json
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ENGINE = os.environ.get("ZEPRA_ENGINE_BIN", os.path.join(ROOT, "build/bin/zepra-tunlet"))
EMULATOR = os.path.join(ROOT, "tools/panel-emulator/emulator.py")
STANDIN = os.path.join(ROOT, "tools/relay-standin/relay-standin")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
TICKS = os.sysconf("SC_CLK_TCK")
ASSET = "client-linux-amd64" if os.uname().machine in ("x86_64", "amd64") else "client-linux-arm64"

TIMED_TOOL = """#!/bin/bash
t0=$EPOCHREALTIME
{body}
echo "{name} $t0 $EPOCHREALTIME" >> {log}
"""


def write_tool(bindir, name, body, log):
    path = os.path.join(bindir, name)
    with open(path, "w") as f:
        f.write(TIMED_TOOL.format(name=name, body=body, log=log))
    os.chmod(path, 0o755)


def shell_start_cost(samples=20):
    t = time.perf_counter()
    for _ in range(samples):
        subprocess.run(["/bin/bash", "-c", ":"], check=True)
    return (time.perf_counter() - t) / samples


def merged_length(intervals, shell_cost):
    """Total length of the union of intervals, plus one shell start per merged stretch."""
    total, end, stretches = 0.0, None, 0
    for start, stop in sorted(intervals):
        if end is None or start > end:
            total += stop - start
            end, stretches = stop, stretches + 1
        elif stop > end:
            total += stop - end
            end = stop
    return total + stretches * shell_cost


def recorded_requests(state):
    path = os.path.join(state, "requests.jsonl")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def replay(host, port, ca, requests):
    """The engine's requests, each group of one client port on one kept-alive TLS connection."""
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["http/1.1"])
    connections = {}
    for r in requests:
        connections.setdefault(r.get("client_port"), []).append(r)
    total = 0.0
    for group in connections.values():
        t = time.perf_counter()
        conn = http.client.HTTPSConnection(host, port, context=ctx)
        for r in group:
            path = r["path"] + ("?" + r["query"] if r.get("query") else "")
            headers = {k: v for k, v in r["headers"].items() if k.lower() not in ("host", "content-length")}
            conn.request(r["method"], path, body=r["body"].encode() if r["body"] else None, headers=headers)
            conn.getresponse().read()
        conn.close()
        total += time.perf_counter() - t
    return total, len(connections)


def proc_figures(pid):
    """CPU seconds (user + system) and resident peak and current in MiB of a live process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICKS
    mem = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmHWM", "VmRSS"):
                mem[name] = int(value.split()[0]) / 1024
    return cpu, mem["VmHWM"], mem["VmRSS"]


def peak_while_connected(pid, hold):
    """The resident high-water mark over `hold` seconds, counted from now, in MiB."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")  # resets VmHWM to the current resident set
    time.sleep(hold)
    return proc_figures(pid)[1]


def one_run(work, panel_base, bundle, shell_cost, hold, download_client, state, fresh=True):
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir, exist_ok=True)
    log = os.path.join(work, "tools.log")
    open(log, "w").close()
    write_tool(bindir, "ip", 'case "$*" in *show*) echo "default via 127.0.0.254 dev lo";; esac', log)
    write_tool(bindir, "wg-quick", ":", log)
    # A peer that shook hands just now, so the connected loop has nothing to repair.
    write_tool(bindir, "wg", 'case "$*" in *latest-handshakes*) printf "aGVsbG8=\\t%s\\n" "$(date +%s)";; '
               '*) echo "interface: xturn0";; esac', log)
    write_tool(bindir, "nft", "cat > /dev/null", log)
    relay = os.path.join(bindir, "relay")
    with open(relay, "w") as f:
        f.write(f"#!/bin/bash\necho \"relay-start $EPOCHREALTIME\" >> {log}\nexec {PYTHON} {STANDIN} \"$@\"\n")
    os.chmod(relay, 0o755)

    data = os.path.join(work, "data")
    if fresh:
        shutil.rmtree(data, ignore_errors=True)
    env = {
        "PATH": bindir + ":/usr/bin:/bin", "HOME": work, "SSL_CERT_FILE": bundle,
        "ZEPRA_XTURN_CONFIG_URL": "", "ZEPRA_FREETURN_SCRIPTS_BASE": panel_base + "/scripts",
        "ZEPRA_FREETURN_LATEST_API": panel_base + "/repos/free-turn/free-turn/releases/latest",
        "ZEPRA_FREETURN_DOWNLOAD_BASE": panel_base + "/releases/download",
        "ZEPRA_FREETURN_LATEST_DOWNLOAD": panel_base + "/releases/latest/download/",
        "STANDIN_DTLS": "immediate", "STANDIN_READY_FILE": log,
    }
    argv = [ENGINE, "-api", panel_base, "-login", "bench", "-password-stdin", "-data-dir", data]
    if download_client:
        # The relay client the engine downloads is the timed wrapper above.
        with open(os.path.join(state, "config.json")) as f:
            config = json.load(f)
        config["releases"]["tags"] = {"v1.0.0": {"assets": {ASSET: {"path": relay}}}}
        config["releases"]["latest"] = "v1.0.0"
        with open(os.path.join(state, "config.json"), "w") as f:
            json.dump(config, f)
    else:
        argv += ["-freeturn", relay]
    start = time.time()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    proc.stdin.write(b"pw\n")
    proc.stdin.close()
    connected = figures = None
    seen = []
    for raw in proc.stdout:
        seen.append(raw.decode(errors="replace"))
        if b"connected via" in raw:
            connected = time.time()
            figures = proc_figures(proc.pid)
            figures += (peak_while_connected(proc.pid, hold),)
            break
    proc.terminate()
    proc.stdout.read()
    proc.wait(timeout=30)
    if connected is None:
        raise RuntimeError("the engine did not connect:\n" + "".join(seen[-15:]))

    intervals, relay_start = [], None
    for entry in open(log).read().split("\n"):
        parts = entry.split()
        if len(parts) == 3:
            intervals.append((float(parts[1]), float(parts[2])))
        elif len(parts) == 2 and parts[0] == "relay-start" and relay_start is None:
            relay_start = float(parts[1])
        elif len(parts) == 2 and parts[0] == "relay-ready" and relay_start is not None:
            intervals.append((relay_start, float(parts[1])))
    # Work that ends after "connected via" is the teardown, or a check the user never waited for.
    before = [(a, b) for a, b in intervals if b <= connected]
    return connected - start, merged_length(before, shell_cost), figures


def summary(values):
    values = sorted(values)
    return f"min {values[0]:.2f}  median {statistics.median(values):.2f}  max {values[-1]:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--hold", type=float, default=6.0, help="seconds connected before the peak is read")
    ap.add_argument("--latency", type=float, default=0.0, help="ms the emulator waits before every answer")
    ap.add_argument("--download-client", action="store_true",
                    help="the engine checks the release and downloads the relay client")
    ap.add_argument("--returning", action="store_true",
                    help="every measured run starts from the caches a first connection left")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zt-connect-bench-")
    emulator = None
    try:
        state = os.path.join(work, "panel")
        emulator = subprocess.Popen([PYTHON, EMULATOR, "--state-dir", state], stdout=subprocess.PIPE, text=True)
        base = emulator.stdout.readline().split(" ", 1)[1].strip()
        ca = os.path.join(state, "certs", "ca.pem")
        bundle = os.path.join(work, "bundle.pem")
        with open(bundle, "w") as out:
            if os.path.exists(SYSTEM_BUNDLE):
                out.write(open(SYSTEM_BUNDLE).read())
            out.write(open(ca).read())
        host, port = base.split("//")[1].rsplit(":", 1)
        conf = ("[Interface]\nPrivateKey = aGVsbG8=\nAddress = 10.9.0.2/32\n\n[Peer]\nPublicKey = aGVsbG8=\n"
                "AllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.1:51820\n")
        with open(os.path.join(state, "config.json"), "w") as f:
            json.dump({
                "accounts": [{"login": "bench", "password": "pw", "token": "tok"}],
                "keys": [{"id": 1, "name": "wg-turn:bench", "service_type": "wg-turn"}],
                "key_configs": {"wg-turn:bench": conf},
                "xturn": {"host": "127.0.0.1:9", "vk_call_links": ["https://vk.invalid/call/join/bench"],
                          "local_listen_address": "127.0.0.1:39017", "threads": 2},
                "releases": {"routes_script": {"content": "#!/bin/sh\n"}},
                "faults": {"*": {"delay": args.latency / 1000}} if args.latency else {},
            }, f)
        shell_cost = shell_start_cost()
        print(f"shell start: {shell_cost * 1000:.2f} ms per call; trust bundle of "
              f"{open(bundle).read().count('BEGIN CERTIFICATE')} certificates")
        ratios, cpus, peaks, connected_peaks, engines, outsides = [], [], [], [], [], []
        if args.returning:
            one_run(work, base, bundle, shell_cost, 0, args.download_client, state)
        for i in range(args.runs):
            requests_log = os.path.join(state, "requests.jsonl")
            if os.path.exists(requests_log):
                os.remove(requests_log)
            engine, children, (cpu, peak, rss, connected_peak) = one_run(
                work, base, bundle, shell_cost, args.hold, args.download_client, state, not args.returning)
            http_time, connections = replay(host, int(port), bundle, recorded_requests(state))
            outside = children + http_time
            ratios.append(engine / outside)
            engines.append(engine * 1000)
            outsides.append(outside * 1000)
            cpus.append(cpu * 1000)
            peaks.append(peak)
            connected_peaks.append(connected_peak)
            print(f"run {i + 1}: exec to connected {engine * 1000:6.1f} ms | children {children * 1000:6.1f} ms"
                  f" + HTTP {http_time * 1000:5.1f} ms ({connections} connections) = {outside * 1000:6.1f} ms"
                  f" | ratio {engine / outside:.2f} | engine CPU {cpu * 1000:4.0f} ms"
                  f" | resident peak {peak:.1f} MiB up to connected ({rss:.1f} MiB then),"
                  f" {connected_peak:.1f} MiB over {args.hold:g} s connected")
        print(f"{args.runs} runs (latency {args.latency:g} ms per answer, relay client "
              f"{'checked and downloaded' if args.download_client else 'given'}"
              f"{', from the caches of a first connection' if args.returning else ''}):")
        print(f"  exec to connected, ms              {summary(engines)}")
        print(f"  outside parts one after another, ms {summary(outsides)}")
        print(f"  ratio                              {summary(ratios)}   (goal 1.15 or less)")
        print(f"  engine CPU at connected, ms        {summary(cpus)}")
        print(f"  resident peak up to connected, MiB {summary(peaks)}")
        print(f"  resident peak while connected, MiB {summary(connected_peaks)}   (goal 6 or less)")
    finally:
        if emulator:
            emulator.terminate()
            emulator.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
