#!/usr/bin/env python3
"""The demo: one full connection in the network lab, then the teardown.

A server namespace runs a real WireGuard peer and the panel emulator; the client namespace runs the
engine, which signs in, downloads and verifies the relay client, pins the relay's route to the LAN
gateway, brings the tunnel up with wg-quick, pings the server through it and resolves a name through
the resolver the key names behind the tunnel (the LAN's resolver answers it otherwise). SIGTERM then takes
everything down, and the demo shows that nothing is left. Whatever happens, the lab is removed.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from labkit import Emulator, EngineRun, Lab, panel_config, runnable


def say(text):
    print(f"\n== {text}", flush=True)


def show(title, text):
    say(title)
    print(text.rstrip() or "(nothing)", flush=True)


DEMO_NAME = "portal.zepra.test"
TUNNEL_ANSWER = "198.51.100.77"
LAN_ANSWER = "192.0.2.77"
DNSANSWER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dnsanswer.py")


def resolve(lab):
    """The address the client's system resolver gives for DEMO_NAME."""
    out = lab.in_client(sys.executable, "-c", "import socket,sys; print(socket.gethostbyname(sys.argv[1]))",
                        DEMO_NAME)
    return out.stdout.strip() or out.stderr.strip() or "(no answer)"


def main():
    reason = runnable()
    if reason:
        print(f"demo: {reason}", file=sys.stderr)
        return 1
    # A Ctrl+C or SIGTERM of the demo itself still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    workdir = tempfile.mkdtemp(prefix="zt-demo-")
    lab = panel = run = None
    resolvers = []
    try:
        say("making the lab: server and client namespaces, a real WireGuard peer on the server")
        lab = Lab(workdir)
        panel = Emulator(workdir, lab)
        panel.set_config(panel_config(lab))
        print(f"panel emulator at {panel.base}; WireGuard server at {lab.public_ip}:51820 "
              f"(tunnel address {lab.server_tunnel_ip})")
        # Two resolvers that answer one name differently: the LAN's on the gateway, and the one the
        # key's configuration names (DNS = the server's tunnel address), reachable only through it.
        for listen, answer in ((lab.gateway, LAN_ANSWER), (lab.server_tunnel_ip, TUNNEL_ANSWER)):
            resolver = subprocess.Popen(["ip", "netns", "exec", lab.server_ns, sys.executable, DNSANSWER, listen,
                                         answer], stdout=subprocess.PIPE, text=True)
            resolvers.append(resolver)
            resolver.stdout.readline()
        show(f"{DEMO_NAME} before connecting (the LAN's resolver answers {LAN_ANSWER})", resolve(lab))

        say("engine: zepra-tunlet -login alice -password-stdin (log follows)")
        datadir = os.path.join(workdir, "data")
        os.makedirs(datadir)
        run = EngineRun(lab, panel, datadir, ["-login", "alice", "-password-stdin"],
                        echo=lambda line: print("   engine | " + line, flush=True))
        if not run.wait_for("connected via xturn0", 90):
            print("demo: the engine did not connect", file=sys.stderr)
            return 1

        show("client routes (the relay peer and the resolvers are pinned to the LAN gateway)",
             lab.client_routes())
        show("ping through the tunnel", lab.ping().stdout)
        named = resolve(lab)
        show(f"{DEMO_NAME} while connected (the tunnel's resolver answers {TUNNEL_ANSWER})", named)

        say("SIGTERM to the engine")
        started = time.time()
        run.signal(signal.SIGTERM)
        status = run.finish(60)
        print(f"engine exited with status {status} after {time.time() - started:.1f} s")

        left = []
        if lab.client_has_interface():
            left.append("the xturn0 interface")
        if lab.pinned_routes():
            left.append("host routes " + " ".join(lab.pinned_routes()))
        if lab.client_processes():
            left.append("processes " + "; ".join(lab.client_processes()))
        if named != TUNNEL_ANSWER:
            left.append(f"{DEMO_NAME} was not resolved through the tunnel")
        if resolve(lab) != LAN_ANSWER:
            left.append("the resolver configuration")
        show("client routes after the teardown", lab.client_routes())
        if status != 0 or left:
            print("demo: FAILED: " + ("; ".join(left) or f"status {status}"), file=sys.stderr)
            return 1
        say("demo: OK: connected, pinged and resolved a name through the tunnel, and took everything down again")
        return 0
    finally:
        if run and run.proc.poll() is None:
            run.proc.kill()
        for resolver in resolvers:
            resolver.kill()
            resolver.wait()
        if panel:
            panel.stop()
        if lab:
            lab.down()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
