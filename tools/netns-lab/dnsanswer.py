#!/usr/bin/env python3
"""A resolver of the lab's own: answers every A question on UDP with one fixed address, so that the
tests and the demo can tell which resolver a name went to by the address it came back with.

    dnsanswer.py LISTEN_ADDRESS ANSWER_ADDRESS

Other questions get an empty answer. It serves until it is killed."""
import socket
import struct
import sys


def answer(query, address):
    if len(query) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", query[:6])
    if flags & 0x8000 or qdcount != 1:
        return None
    end = 12
    while end < len(query) and query[end] != 0:
        end += 1 + query[end]
    end += 5  # the root label, QTYPE, QCLASS
    if end > len(query):
        return None
    question = query[12:end]
    qtype, = struct.unpack("!H", question[-4:-2])
    header = struct.pack("!HHHHHH", ident, 0x8180 | (flags & 0x0100), 1, 1 if qtype == 1 else 0, 0, 0)
    if qtype != 1:
        return header + question
    record = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    return header + question + record


def main():
    listen, address = sys.argv[1], sys.argv[2]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((listen, 53))
    print("ready", flush=True)
    while True:
        query, peer = sock.recvfrom(512)
        reply = answer(query, address)
        if reply:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
