#!/usr/bin/env python3
"""A stand-in for the operator's panel service and the relay client's release server.

Serves the panel API, the R-ERUZ configuration endpoint and the release endpoints over HTTPS on
loopback, with behaviour (accounts, keys, faults) read from STATE_DIR/config.json on every request
and every request appended to STATE_DIR/requests.jsonl. With --proxy it is an HTTP proxy instead
(CONNECT and plain forwarding) that records its targets the same way. Standard library only.
See README.md beside this file for the config.json format.
"""

import argparse
import fcntl
import gzip
import hashlib
import http.server
import ipaddress
import json
import os
import select
import socket
import socketserver
import ssl
import struct
import subprocess
import threading
import time
import urllib.parse

SERVER_NAMES = ["127.0.0.1", "localhost", "::1", "panel.test"]


# ---- certificates ----------------------------------------------------------------------------

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_ca(cert_dir, name, subject):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "3650", "-subj", subject,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cert_dir)


def make_server_cert(cert_dir, name, ca, extra_names=()):
    names = SERVER_NAMES + [n for n in extra_names if n not in SERVER_NAMES]
    sans = ",".join(("IP:" if is_ip(n) else "DNS:") + n for n in names)
    ext = os.path.join(cert_dir, f"{name}.ext")
    with open(ext, "w") as f:
        f.write(f"subjectAltName={sans}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", "/CN=127.0.0.1", cwd=cert_dir)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-set_serial", "0x" + os.urandom(8).hex(), "-days", "825", "-extfile", ext,
            "-out", f"{name}.pem", cwd=cert_dir)
    os.remove(os.path.join(cert_dir, f"{name}.csr"))
    os.remove(ext)


def ensure_certs(cert_dir, extra_names=()):
    """ca.pem + server.pem (trusted chain) and unknown-ca.pem + unknown-server.pem (the fault)."""
    os.makedirs(cert_dir, exist_ok=True)
    with open(os.path.join(cert_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # emulators sharing a cert dir make the files once
        if not os.path.exists(os.path.join(cert_dir, "unknown-server.pem")):
            make_ca(cert_dir, "ca", "/CN=Zepra Panel Emulator Test CA")
            make_server_cert(cert_dir, "server", "ca", extra_names)
            make_ca(cert_dir, "unknown-ca", "/CN=Unknown Test CA")
            make_server_cert(cert_dir, "unknown-server", "unknown-ca", extra_names)


def tls_context(cert_dir, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(cert_dir, f"{name}.pem"), os.path.join(cert_dir, f"{name}.key"))
    # Offer h2 first so a test can show that the client still chooses http/1.1.
    ctx.set_alpn_protocols(["h2", "http/1.1"])
    return ctx


def is_ip(text):
    try:
        ipaddress.ip_address(text)
        return True
    except ValueError:
        return False


# ---- state -----------------------------------------------------------------------------------

class State:
    def __init__(self, state_dir):
        self.dir = state_dir
        self.lock = threading.Lock()

    def config(self):
        try:
            with open(os.path.join(self.dir, "config.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        entry["time"] = time.time()
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock, open(os.path.join(self.dir, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(line)


def file_bytes(source):
    """Bytes of an asset or script: {"path": file} or {"content": text} or {"content_hex": hex}."""
    if "path" in source:
        with open(source["path"], "rb") as f:
            return f.read()
    if "content_hex" in source:
        return bytes.fromhex(source["content_hex"])
    return source.get("content", "").encode()


# ---- the panel -------------------------------------------------------------------------------

# Fault members that shape the normal answer instead of replacing it.
SHAPING = {"throttle", "no_length", "delay"}


class PanelHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ZepraPanelEmulator/1"
    # A response goes out as one write where it fits the buffer (flushed when the request is done),
    # and without Nagle's algorithm: headers and body written apart would otherwise wait for the
    # client's delayed ACK, some 40 ms per exchange that no real panel costs.
    disable_nagle_algorithm = True
    wbufsize = 1 << 16

    def setup(self):
        self.alpn = None
        if self.server.tls_for is not None:
            self.request.settimeout(30)
            try:
                self.request = self.server.tls_for().wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.server.state.record({"method": "", "path": "", "tls_error": str(e),
                                          "client": self.client_address[0]})
                raise
            self.request.settimeout(None)
            self.alpn = self.request.selected_alpn_protocol()
            if self.alpn == "h2":  # offered only to be refused: record the choice and hang up
                self.server.state.record({"method": "", "path": "", "alpn": "h2",
                                          "client": self.client_address[0]})
                raise ConnectionAbortedError("client chose h2")
        super().setup()

    def log_message(self, fmt, *args):  # keep stdout for the READY line only
        pass

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_GET

    # -- request plumbing --

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        self.route_path, self.query = url.path, urllib.parse.parse_qs(url.query)
        self.body = body
        self.server.state.record({
            "method": self.command, "path": url.path, "query": url.query,
            "headers": dict(self.headers.items()), "body": body.decode("utf-8", "replace"),
            "alpn": self.alpn, "client": self.client_address[0], "client_port": self.client_address[1],
        })
        cfg = self.server.state.config()
        fault = self.fault_for(cfg)
        if fault is not None and not set(fault) <= SHAPING:
            return self.apply_fault(fault)
        status, payload, ctype = self.route(cfg)
        shape = fault or {}
        if shape.get("delay"):
            time.sleep(float(shape["delay"]))
        self.send(status, payload, ctype, throttle=shape.get("throttle"), sized=not shape.get("no_length"))

    def fault_for(self, cfg):
        faults = cfg.get("faults") or {}
        for key in (f"{self.command} {self.route_path}", self.route_path, "*"):
            if key in faults:
                return faults[key]
        return None

    def send(self, status, payload, ctype="application/json", headers=None, compress=False, throttle=None,
             sized=True):
        if not isinstance(payload, bytes):
            payload = json.dumps(payload).encode()
        if compress:
            payload = gzip.compress(payload)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if compress:
            self.send_header("Content-Encoding", "gzip")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if sized:
            self.send_header("Content-Length", str(len(payload)))
        else:  # the body ends where the connection does
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        if self.command == "HEAD":
            return
        if not throttle:
            self.wfile.write(payload)
            return
        # A slow link: a tenth of the rate every tenth of a second.
        step = max(1, int(throttle) // 10)
        try:
            for at in range(0, len(payload), step):
                if self.server.stopping:
                    break
                self.wfile.write(payload[at:at + step])
                self.wfile.flush()
                time.sleep(0.1)
        except OSError:
            pass  # the client gave up
        self.close_connection = True

    def apply_fault(self, fault):
        if fault.get("hang"):
            deadline = time.monotonic() + float(fault["hang"])
            while time.monotonic() < deadline and not self.server.stopping:
                time.sleep(0.05)
            self.close_connection = True
            return
        if fault.get("reset"):
            self.request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            return
        status = int(fault.get("status", 200))
        if "oversize" in fault:
            return self.send_oversize(status, int(fault["oversize"]))
        if "json" in fault:
            payload, ctype = json.dumps(fault["json"]).encode(), "application/json"
        elif fault.get("garbage"):
            payload, ctype = b"\x00\xff<html>garbage{{{\xfe", "application/json"
        elif "body_hex" in fault:
            payload, ctype = bytes.fromhex(fault["body_hex"]), "application/octet-stream"
        else:
            payload, ctype = str(fault.get("body", "")).encode(), "text/plain"
        self.send(status, payload, ctype, fault.get("headers"), bool(fault.get("gzip")))

    def send_oversize(self, status, size):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b"x" * 65536
        try:
            while size > 0:
                self.wfile.write(chunk[:size])
                size -= len(chunk)
        except OSError:
            pass  # the client stopped reading at its cap
        self.close_connection = True

    # -- routes --

    def bearer(self):
        value = self.headers.get("Authorization") or ""
        return value[len("Bearer "):] if value.startswith("Bearer ") else None

    def account_for_token(self, cfg):
        token = self.bearer()
        for account in cfg.get("accounts", []):
            tokens = account.get("tokens") or [account.get("token")]
            if token and token in tokens:
                return account
        return None

    def route(self, cfg):
        p, m = self.route_path, self.command
        if m == "POST" and p == "/api/client/login":
            return self.login(cfg)
        if p == "/api/r-eruz/config":
            return self.xturn(cfg)
        if p.startswith("/api/client/"):
            account = self.account_for_token(cfg)
            if account is None:
                return 401, {"error": "unauthorized"}, "application/json"
            if p == "/api/client/auth/check":
                return 200, {"ok": True, "login": account.get("login", "")}, "application/json"
            if p == "/api/client/keys":
                return 200, account.get("keys", cfg.get("keys", [])), "application/json"
            parts = p.split("/")  # "", api, client, keys, <escaped name>, download
            if len(parts) == 6 and parts[3] == "keys" and parts[5] == "download":
                name = urllib.parse.unquote(parts[4])
                configs = cfg.get("key_configs", {})
                if name in configs:
                    return 200, configs[name].encode(), "text/plain"
                return 404, {"error": "key not found"}, "application/json"
        return self.release_route(cfg, p) or (404, {"error": "not found"}, "application/json")

    def login(self, cfg):
        try:
            req = json.loads(self.body or b"{}")
        except ValueError:
            return 400, {"error": "bad request"}, "application/json"
        for account in cfg.get("accounts", []):
            if account.get("login", "").lower() == str(req.get("login", "")).lower() and \
                    account.get("password") == req.get("password"):
                tokens = account.get("tokens") or [account.get("token", "")]
                user = {"login": account.get("user_login", account.get("login")),
                        "keys": account.get("keys", cfg.get("keys", []))}
                return 200, {"token": tokens[0], "user": user}, "application/json"
        return 401, {"error": "invalid login or password"}, "application/json"

    def xturn(self, cfg):
        want = cfg.get("xturn_token")
        if want and self.bearer() != want:
            return 401, {"error": "unauthorized"}, "application/json"
        service = (self.query.get("service_name") or [""])[0]
        by_service = cfg.get("xturn_by_service", {})
        return 200, by_service.get(service, cfg.get("xturn", {})), "application/json"

    # -- releases --

    def release_json(self, releases, tag):
        assets = []
        for name, source in releases.get("tags", {}).get(tag, {}).get("assets", {}).items():
            asset = {"name": name, "browser_download_url": f"{self.base_url()}/releases/download/{tag}/{name}"}
            digest = source.get("digest", "sha256:" + hashlib.sha256(file_bytes(source)).hexdigest())
            if digest is not None:
                asset["digest"] = digest
            assets.append(asset)
        return {"tag_name": tag, "assets": assets}

    def release_route(self, cfg, p):
        releases = cfg.get("releases") or {}
        latest = releases.get("latest", "")
        tags = releases.get("tags", {})
        segs = p.split("/")
        if p.endswith("/routes-macos.sh") and "routes_script" in releases:
            return 200, file_bytes(releases["routes_script"]), "text/plain"
        if p.endswith("/releases/latest"):
            if not latest:
                return 404, {"message": "Not Found"}, "application/json"
            return 200, self.release_json(releases, latest), "application/json"
        if len(segs) >= 3 and segs[-3:-1] == ["releases", "tags"]:
            if segs[-1] not in tags:
                return 404, {"message": "Not Found"}, "application/json"
            return 200, self.release_json(releases, segs[-1]), "application/json"
        if len(segs) >= 4 and segs[-4:-1] == ["releases", "latest", "download"]:
            return self.asset(tags, latest, segs[-1])
        if len(segs) >= 4 and segs[-4:-2] == ["releases", "download"]:
            return self.asset(tags, segs[-2], segs[-1])
        return None

    def asset(self, tags, tag, name):
        source = tags.get(tag, {}).get("assets", {}).get(name)
        if source is None:
            return 404, b"Not Found", "text/plain"
        return 200, file_bytes(source), "application/octet-stream"

    def base_url(self):
        return self.server.base_url


class PanelServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, tls_for, family):
        self.address_family = family
        self.state, self.tls_for, self.stopping = state, tls_for, False
        super().__init__(addr, PanelHandler)

    def server_bind(self):
        # HTTPServer would look up the host's full name here, which can take seconds without DNS.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def handle_error(self, request, client_address):
        pass  # resets, handshake failures and clients that stop reading are expected here


# ---- the proxy -------------------------------------------------------------------------------

class ProxyHandler(socketserver.StreamRequestHandler):
    """CONNECT tunnels and plain absolute-URI forwarding, to loopback targets only."""

    rbufsize = 0  # unbuffered: whatever follows the request head must reach the relay untouched
    disable_nagle_algorithm = True  # relayed records go on at once, as through a real proxy

    def handle(self):
        head = []
        while True:
            line = self.rfile.readline(65537)
            if not line or line in (b"\r\n", b"\n"):
                break
            head.append(line.decode("latin-1").rstrip("\r\n"))
        if not head:
            return
        method, target, _ = (head[0].split(" ") + ["", ""])[:3]
        headers = dict(h.split(":", 1) for h in head[1:] if ":" in h)
        headers = {k.strip(): v.strip() for k, v in headers.items()}
        self.server.state.record({"method": method, "path": target, "query": "", "headers": headers,
                                  "body": "", "alpn": None, "client": self.client_address[0]})
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            upstream = self.connect(host, int(port or 443))
            if upstream is None:
                return
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            return self.relay(upstream, b"")
        url = urllib.parse.urlsplit(target)
        upstream = self.connect(url.hostname or "", url.port or 80)
        if upstream is None:
            return
        origin = (url.path or "/") + ("?" + url.query if url.query else "")
        lines = [f"{method} {origin} HTTP/1.1"] + [
            h for h in head[1:] if not h.lower().startswith(("proxy-", "connection:"))]
        self.relay(upstream, ("\r\n".join(lines + ["Connection: close", "", ""])).encode("latin-1"))

    def connect(self, host, port):
        host = host.strip("[]")
        host = (self.server.state.config().get("proxy_hosts") or {}).get(host, host)
        try:
            addr = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0][4][0]
            if not ipaddress.ip_address(addr).is_loopback:  # never a real network target
                raise OSError("not a loopback address")
            upstream = socket.create_connection((addr, port), timeout=10)
            upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return upstream
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return None

    def relay(self, upstream, first):
        upstream.settimeout(None)
        if first:
            upstream.sendall(first)
        ends = [self.connection, upstream]
        try:
            while True:
                ready, _, _ = select.select(ends, [], [], 60)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
        except OSError:
            pass
        finally:
            upstream.close()


class ProxyServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, state, family):
        self.address_family = family
        self.state = state
        super().__init__(addr, ProxyHandler)

    def handle_error(self, request, client_address):
        pass


# ---- main ------------------------------------------------------------------------------------

def watch_parent(server):
    """Ends the emulator when the process that started it is gone, so tests leave nothing behind."""
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    server.stopping = True
    os._exit(0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert-dir", help="default: STATE_DIR/certs")
    ap.add_argument("--plain", action="store_true", help="serve plain HTTP instead of HTTPS")
    ap.add_argument("--proxy", action="store_true", help="run an HTTP proxy (CONNECT) instead")
    args = ap.parse_args()

    os.makedirs(args.state_dir, exist_ok=True)
    state = State(args.state_dir)
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    host_text = f"[{args.host}]" if ":" in args.host else args.host

    if args.proxy:
        server = ProxyServer((args.host, args.port), state, family)
        server.stopping = False
        base = f"http://{host_text}:{server.server_address[1]}"
    else:
        tls_for = None
        if not args.plain:
            cert_dir = args.cert_dir or os.path.join(args.state_dir, "certs")
            # A lab host serves on its own address: the certificate names it too.
            ensure_certs(cert_dir, [args.host])
            trusted = tls_context(cert_dir, "server")
            unknown = tls_context(cert_dir, "unknown-server")
            tls_for = lambda: unknown if state.config().get("server_cert") == "unknown_ca" else trusted
        server = PanelServer((args.host, args.port), state, tls_for, family)
        base = f"{'http' if args.plain else 'https'}://{host_text}:{server.server_address[1]}"
        server.base_url = base

    threading.Thread(target=watch_parent, args=(server,), daemon=True).start()
    print(f"READY {base}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping = True


if __name__ == "__main__":
    main()
