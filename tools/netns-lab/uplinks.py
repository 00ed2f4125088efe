"""The client namespace's two uplinks, for tests that make the network change under a running
engine: move the default route from one uplink to the other, or take one down for a while. Works on
a labkit.Lab; everything goes through lab.sh, which documents the layout.
"""
import subprocess
import threading

from labkit import LAB


def gateway(lab, n):
    """The gateway of uplink n (1 or 2) as the client sees it."""
    return lab.env["LAB_GATEWAY" if n == 1 else "LAB_GATEWAY2"]


def interface(lab, n):
    """The client's interface of uplink n."""
    return lab.env["LAB_CLIENT_IF" if n == 1 else "LAB_CLIENT_IF2"]


def move_default(lab, n):
    """Points the client's default route at uplink n, as a move to another network does."""
    subprocess.run([LAB, "uplink", lab.dir, str(n)], check=True, capture_output=True)


def flap(lab, seconds, n=1, wait=True):
    """Takes uplink n down for `seconds` and up again (its default route put back if it had it).
    With wait=False it runs in the background; the returned thread ends when the flap is over."""
    def run():
        subprocess.run([LAB, "flap", lab.dir, str(seconds), str(n)], check=True, capture_output=True)
    if wait:
        run()
        return None
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def default_route(lab):
    """The client's default route in the main table: (gateway, interface), or None."""
    for line in lab.in_client("ip", "-4", "route", "show", "default").stdout.splitlines():
        f = line.split()
        if len(f) >= 5 and f[0] == "default" and f[1] == "via" and f[3] == "dev":
            return f[2], f[4]
    return None


def pinned_via(lab):
    """Host routes in the client's main table, each with the gateway it goes through."""
    out = {}
    for line in lab.client_routes().splitlines():
        f = line.split()
        if len(f) >= 3 and f[1] == "via" and "/" not in f[0] and f[0] != "default":
            out[f[0]] = f[2]
    return out
