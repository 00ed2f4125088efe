"""The pieces of a lab run: namespaces with a real WireGuard server, our panel emulator inside the
server namespace, and the engine as a black box in the client namespace. Used by the end-to-end
tests and by the demo.
"""
import json
import os
import re
import select
import shutil
import signal
import subprocess
import time

SOURCE_DIR = os.environ.get("ZEPRA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
ENGINE = os.environ.get("ZEPRA_ENGINE_BIN", os.path.join(SOURCE_DIR, "build/bin/zepra-tunlet"))
LAB = os.path.join(SOURCE_DIR, "tools/netns-lab/lab.sh")
EMULATOR = os.path.join(SOURCE_DIR, "tools/panel-emulator/emulator.py")
CAPTURE = os.path.join(SOURCE_DIR, "tools/netns-lab/capture.py")
STANDIN = os.path.join(SOURCE_DIR, "tools/relay-standin/relay-standin")
ASSET = "client-linux-amd64" if os.uname().machine in ("x86_64", "amd64") else "client-linux-arm64"
KEY_NAME = "wg-turn:home"
# The system interpreter starts in a fraction of the time a version-manager shim on PATH takes.
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else "python3"
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")
# The engine runs as root with the system's own tools. A version manager's shim on the caller's PATH
# would put itself between "env" and the relay stand-in's interpreter, and the running stand-in would
# then no longer show the interpreter its first line names, which is how recovery knows it.
SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def runnable():
    """Why the end-to-end suite cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    if not shutil.which("wg-quick") or not shutil.which("wireguard-go"):
        return "needs wireguard-tools and wireguard-go"
    if not os.path.exists("/dev/net/tun"):
        return "needs /dev/net/tun"
    return None


class Lab:
    """tools/netns-lab: server and client namespaces, the server's WireGuard peer."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "lab")
        subprocess.run([LAB, "up", self.dir], check=True, capture_output=True)
        self.env = {}
        with open(os.path.join(self.dir, "lab.env")) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                self.env[k] = v
        self.id = self.env["LAB_ID"]
        self.client_ns = self.env["LAB_CLIENT_NS"]
        self.server_ns = self.env["LAB_SERVER_NS"]
        self.gateway = self.env["LAB_GATEWAY"]
        self.public_ip = self.env["LAB_PUBLIC_IP"]
        self.server_tunnel_ip = self.env["LAB_SERVER_TUNNEL_IP"]
        with open(os.path.join(self.dir, "client.conf")) as f:
            self.client_conf = f.read()

    def down(self):
        subprocess.run([LAB, "down", self.dir], capture_output=True)

    def in_client(self, *argv, **kw):
        return subprocess.run(["ip", "netns", "exec", self.client_ns, *argv], capture_output=True, text=True, **kw)

    def client_routes(self):
        return self.in_client("ip", "-4", "route", "show").stdout

    def pinned_routes(self):
        """Host routes through the LAN gateway in the client namespace."""
        return [l.split()[0] for l in self.client_routes().splitlines() if re.match(r"^\d+\.\d+\.\d+\.\d+ via ", l)]

    def client_has_interface(self, name="xturn0"):
        return self.in_client("ip", "link", "show", name).returncode == 0

    def client_processes(self):
        """Commands of the processes left in the client namespace."""
        out = subprocess.run(["ip", "netns", "pids", self.client_ns], capture_output=True, text=True).stdout.split()
        cmds = []
        for pid in out:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmds.append(f.read().replace(b"\0", b" ").decode(errors="replace").strip())
            except OSError:
                pass
        return [c for c in cmds if c]

    def ping(self, count=3):
        return self.in_client("ping", "-c", str(count), "-W", "2", self.server_tunnel_ip)

    def network_snapshot(self):
        """The client's routes of every table, its rules and its nft ruleset, both families: what a
        run must leave exactly as it found it."""
        parts = {}
        for family in ("-4", "-6"):
            parts["route " + family] = self.in_client("ip", family, "route", "show", "table", "all").stdout
            parts["rule " + family] = self.in_client("ip", family, "rule", "show").stdout
        parts["nft"] = self.in_client("nft", "list", "ruleset").stdout
        return parts

    def capture(self, iface):
        """A Capture of what the client sends out through `iface`, running until it is stopped."""
        return Capture(self, iface)


class Capture:
    """tools/netns-lab/capture.py in the client namespace: one line per IP packet sent."""

    def __init__(self, lab, iface):
        self.path = os.path.join(lab.dir, f"capture-{iface}-{time.time_ns()}.txt")
        self.proc = subprocess.Popen(["ip", "netns", "exec", lab.client_ns, PYTHON, CAPTURE, iface, self.path],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if line != "READY":
            self.proc.kill()
            raise RuntimeError("capture did not start: " + line)

    def stop(self):
        """Ends the capture; the packets as (proto, src, dst, sport, dport) tuples."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()
        with open(self.path) as f:
            return [tuple(l.split()) for l in f if l.strip()]


class Emulator:
    """The panel emulator inside the server namespace, reachable from the client over the LAN."""

    def __init__(self, workdir, lab, port=8443):
        self.state = os.path.join(workdir, "panel")
        os.makedirs(self.state, exist_ok=True)
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.server_ns, PYTHON, EMULATOR, "--state-dir", self.state,
             "--host", lab.gateway, "--port", str(port)],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("READY "):
            raise RuntimeError("panel emulator did not start: " + line)
        self.base = line.split(" ", 1)[1]
        self.ca = os.path.join(self.state, "certs", "ca.pem")

    def set_config(self, config):
        tmp = os.path.join(self.state, "config.json.tmp")
        with open(tmp, "w") as f:
            json.dump(config, f)
        os.replace(tmp, os.path.join(self.state, "config.json"))

    def requests(self):
        path = os.path.join(self.state, "requests.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(l) for l in f if l.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def panel_config(lab, **overrides):
    """An account with one key whose configuration points at the lab's real WireGuard server."""
    config = {
        "accounts": [{"login": "alice", "password": "s3cret-pass", "token": "tok-alice"}],
        "keys": [{"id": 7, "name": KEY_NAME, "vpn_name": "Home", "service_name": "wg-turn",
                  "service_type": "wireguard-turn", "frozen": False}],
        "key_configs": {KEY_NAME: lab.client_conf},
        "xturn": {"host": f"{lab.public_ip}:{lab.env['LAB_WG_PORT']}",
                  "vk_call_links": ["https://vk.invalid/call/join/e2e-link-one"],
                  "local_listen_address": "127.0.0.1:9000", "threads": 4, "transport": "udp",
                  "mode": "udp", "obf": "none", "obf_key": ""},
        "releases": {"latest": "v9.9.1", "tags": {"v9.9.1": {"assets": {ASSET: {"path": STANDIN}}}},
                     "routes_script": {"content": "#!/bin/sh\nexit 0\n"}},
    }
    config.update(overrides)
    return config


def engine_env(base, home, ca):
    """The whole environment of an engine in the lab: downloads from the emulator at `base`."""
    return {
        "PATH": SYSTEM_PATH,
        "HOME": home,
        "SSL_CERT_FILE": ca,
        "ZEPRA_XTURN_CONFIG_URL": "",
        "ZEPRA_XTURN_TOKEN": "",
        "ZEPRA_FREETURN_LATEST_API": base + "/repos/free-turn/free-turn/releases/latest",
        "ZEPRA_FREETURN_DOWNLOAD_BASE": base + "/releases/download",
        "ZEPRA_FREETURN_LATEST_DOWNLOAD": base + "/releases/latest/download/",
        "ZEPRA_FREETURN_SCRIPTS_BASE": base + "/scripts",
        "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD": "1",
        "STANDIN_DTLS": "immediate",
    }


def processes_holding(secret):
    """(pid, "cmdline" or "environ") of every process whose argument vector or environment holds
    `secret`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        for name in ("cmdline", "environ"):
            try:
                with open(f"/proc/{pid}/{name}", "rb") as f:
                    if secret.encode() in f.read():
                        found.append((pid, name))
            except OSError:
                pass
    return found


class EngineRun:
    """One engine process in the client namespace, its log read line by line as it arrives."""

    def __init__(self, lab, emulator, datadir, args, extra_env=None, password="s3cret-pass", echo=None,
                 states=False):
        base = emulator.base if emulator else "https://192.0.2.1:9"
        env = engine_env(base, home=datadir, ca=emulator.ca if emulator else "/nonexistent")
        env.update(extra_env or {})
        argv = ["ip", "netns", "exec", lab.client_ns, "env", "-i"] + [f"{k}={v}" for k, v in env.items()]
        # With `states`, the engine publishes its states on a pipe of its own (-state-fd).
        self._states_fd, state_w = os.pipe() if states else (None, None)
        argv += [ENGINE, "-api", base, "-data-dir", datadir]
        argv += ["-state-fd", str(state_w)] if states else []
        argv += args
        use_stdin = "-password-stdin" in args
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE if use_stdin else subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     pass_fds=(state_w,) if states else ())
        if states:
            os.close(state_w)
            os.set_blocking(self._states_fd, False)
        self._state_buf = b""
        self.state_objects = []
        if use_stdin:
            self.proc.stdin.write((password + "\n").encode())
            self.proc.stdin.close()
        self.lines = []
        self._buf = b""
        self._echo = echo  # called with every line as it arrives

    def _read_some(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            return True
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return False
        self._buf += chunk
        while b"\n" in self._buf:
            line, self._buf = self._buf.split(b"\n", 1)
            text = line.decode(errors="replace")
            self.lines.append(LOG_PREFIX.sub("", text))
            if self._echo:
                self._echo(text)
        return True

    def states(self):
        """Every state object the engine has published so far (with `states`), in order."""
        while self._states_fd is not None:
            try:
                chunk = os.read(self._states_fd, 65536)
            except BlockingIOError:
                break
            if not chunk:
                os.close(self._states_fd)
                self._states_fd = None
                break
            self._state_buf += chunk
        while b"\n" in self._state_buf:
            line, self._state_buf = self._state_buf.split(b"\n", 1)
            self.state_objects.append(json.loads(line))
        return self.state_objects

    def wait_for(self, needle, timeout=60):
        """Reads until a line contains `needle`; True when it did, False at the end or the timeout."""
        deadline = time.time() + timeout
        seen = 0
        while time.time() < deadline:
            for line in self.lines[seen:]:
                if needle in line:
                    return True
            seen = len(self.lines)
            if not self._read_some(min(0.2, max(0.0, deadline - time.time()))):
                return any(needle in l for l in self.lines[seen:])
        return False

    def signal(self, sig=signal.SIGTERM):
        # "ip netns exec" executes the engine in place, so the pid is the engine's own.
        self.proc.send_signal(sig)

    def finish(self, timeout=60):
        """Reads to the end of the output and returns the exit status."""
        deadline = time.time() + timeout
        while time.time() < deadline and self._read_some(0.2):
            pass
        try:
            return self.proc.wait(max(1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise

    def text(self):
        return "\n".join(self.lines)

    def has(self, needle):
        return any(needle in l for l in self.lines)

    def index(self, needle):
        for i, l in enumerate(self.lines):
            if needle in l:
                return i
        return -1
