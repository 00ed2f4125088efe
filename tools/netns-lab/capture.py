#!/usr/bin/env python3
"""Writes one line per IP packet an interface sends, until SIGTERM: "proto src dst sport dport".

Run it inside the namespace that holds the interface (ip netns exec NS capture.py IFACE OUT). It
prints "READY" once the socket listens, so that no packet sent after that is missed. A packet
socket sees what leaves through the interface itself, after routing and filtering: exactly what a
capture on the wire would show, without depending on tcpdump being installed."""
import ipaddress
import select
import signal
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def describe(frame):
    ethertype = struct.unpack("!H", frame[12:14])[0]
    payload = frame[14:]
    if ethertype == 0x0800 and len(payload) >= 20:
        proto = payload[9]
        src, dst = ipaddress.IPv4Address(payload[12:16]), ipaddress.IPv4Address(payload[16:20])
        l4 = payload[(payload[0] & 0x0F) * 4:]
    elif ethertype == 0x86DD and len(payload) >= 40:
        proto = payload[6]
        src, dst = ipaddress.IPv6Address(payload[8:24]), ipaddress.IPv6Address(payload[24:40])
        l4 = payload[40:]
    else:
        return None
    sport = dport = 0
    if proto in (6, 17) and len(l4) >= 4:
        sport, dport = struct.unpack("!HH", l4[:4])
    names = {1: "icmp", 6: "tcp", 17: "udp", 58: "icmp6"}
    return f"{names.get(proto, proto)} {src} {dst} {sport} {dport}"


def main():
    iface, out_path = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((iface, 0))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    print("READY", flush=True)
    with open(out_path, "w") as out:
        while not stop:
            try:
                ready, _, _ = select.select([sock], [], [], 0.2)
            except InterruptedError:
                continue
            if not ready:
                continue
            frame, addr = sock.recvfrom(65535)
            if addr[2] != PACKET_OUTGOING:
                continue
            line = describe(frame)
            if line:
                out.write(line + "\n")
                out.flush()


if __name__ == "__main__":
    main()
