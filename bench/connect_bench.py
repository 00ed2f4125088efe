#!/usr/bin/env python3
"""Engine overhead from exec to "connected via", against loopback stand-ins.

The engine runs a whole connection against our panel emulator (HTTPS on loopback), a relay stand-in
that is ready at once, and fake `ip`, `wg-quick` and `wg` tools that touch nothing. The figure is the
engine's wall time divided by the time its outside parts needed in the same run: every child
process's own run time (each tool records its start and end; the cost of starting a shell is measured
here and added per call; the relay counts until it printed its DTLS line) plus the HTTP round trips
(the same requests replayed here, each on a fresh TLS connection as the engine makes them).
Goal: 1.3 or less.

    bench/connect_bench.py [--runs N]      (needs build/bin/zepra-tunlet; no root needed)
"""
import argparse
import http.client
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
ENGINE = os.environ.get("ZEPRA_ENGINE_BIN", os.path.join(ROOT, "build/bin/zepra-tunlet"))
EMULATOR = os.path.join(ROOT, "tools/panel-emulator/emulator.py")
STANDIN = os.path.join(ROOT, "tools/relay-standin/relay-standin")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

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


def replay_requests(host, port, ca):
    """The engine's HTTP exchanges, each on a new TLS connection; returns the total seconds."""
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["http/1.1"])
    exchanges = [
        ("POST", "/api/client/login", json.dumps({"login": "bench", "password": "pw"}), {}),
        ("GET", "/api/client/keys", None, {"Authorization": "Bearer tok"}),
        ("GET", "/api/client/keys/wg-turn:bench/download", None, {"Authorization": "Bearer tok"}),
        ("GET", "/api/r-eruz/config?service_name=wg-turn", None, {}),
        ("GET", "/scripts/routes-macos.sh", None, {}),
    ]
    total = 0.0
    for method, path, body, headers in exchanges:
        t = time.perf_counter()
        conn = http.client.HTTPSConnection(host, port, context=ctx)
        conn.request(method, path, body=body, headers=headers)
        conn.getresponse().read()
        conn.close()
        total += time.perf_counter() - t
    return total


def one_run(work, panel_base, ca, shell_cost):
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir, exist_ok=True)
    log = os.path.join(work, "tools.log")
    open(log, "w").close()
    write_tool(bindir, "ip", 'case "$*" in *"show default"*) echo "default via 127.0.0.254 dev lo";; esac', log)
    write_tool(bindir, "wg-quick", ":", log)
    write_tool(bindir, "wg", "echo 'interface: xturn0'", log)
    relay = os.path.join(bindir, "relay")
    with open(relay, "w") as f:
        f.write(f"#!/bin/bash\necho \"relay $EPOCHREALTIME\" >> {log}\nexec {PYTHON} {STANDIN} \"$@\"\n")
    os.chmod(relay, 0o755)

    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    env = {
        "PATH": bindir + ":/usr/bin:/bin", "HOME": work, "SSL_CERT_FILE": ca,
        "ZEPRA_XTURN_CONFIG_URL": "", "ZEPRA_FREETURN_SCRIPTS_BASE": panel_base + "/scripts",
        "STANDIN_DTLS": "immediate",
    }
    argv = [ENGINE, "-api", panel_base, "-login", "bench", "-password-stdin", "-data-dir", data, "-freeturn", relay]
    start = time.time()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    proc.stdin.write(b"pw\n")
    proc.stdin.close()
    connected = dtls = None
    for raw in proc.stdout:
        line = raw.decode(errors="replace")
        now = time.time()
        if "Established DTLS connection" in line and dtls is None:
            dtls = now
        if "connected via" in line:
            connected = now
            break
    proc.terminate()
    proc.stdout.read()
    proc.wait(timeout=30)
    if connected is None:
        raise RuntimeError("the engine did not connect")

    children = 0.0
    for entry in open(log).read().split("\n"):
        parts = entry.split()
        if len(parts) == 3:
            children += float(parts[2]) - float(parts[1]) + shell_cost
        elif len(parts) == 2 and parts[0] == "relay":
            children += dtls - float(parts[1]) + shell_cost
    return connected - start, children


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="zt-connect-bench-")
    emulator = None
    try:
        state = os.path.join(work, "panel")
        emulator = subprocess.Popen([PYTHON, EMULATOR, "--state-dir", state], stdout=subprocess.PIPE, text=True)
        base = emulator.stdout.readline().split(" ", 1)[1].strip()
        ca = os.path.join(state, "certs", "ca.pem")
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
            }, f)
        shell_cost = shell_start_cost()
        print(f"shell start: {shell_cost * 1000:.2f} ms per call")
        ratios = []
        for i in range(args.runs):
            engine, children = one_run(work, base, ca, shell_cost)
            http_time = replay_requests(host, int(port), ca)
            outside = children + http_time
            ratios.append(engine / outside)
            print(f"run {i + 1}: exec to connected {engine * 1000:7.1f} ms | children {children * 1000:7.1f} ms"
                  f" + HTTP {http_time * 1000:6.1f} ms = {outside * 1000:7.1f} ms | ratio {engine / outside:.2f}")
        ratios.sort()
        print(f"median ratio {ratios[len(ratios) // 2]:.2f} (goal 1.3 or less)")
    finally:
        if emulator:
            emulator.terminate()
            emulator.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
