#!/usr/bin/env python3
"""Records what the kernel's rtnetlink socket says while routes and links change, and prints it as
the fixture header tests/unit/netmon_fixtures.h. Needs root; works in a network namespace of its
own, which it removes again.

    sudo tests/unit/netmon_record.py > tests/unit/netmon_fixtures.h
"""
import os
import select
import socket
import subprocess
import sys

RTMGRP_LINK = 0x1
RTMGRP_IPV4_ROUTE = 0x40

# (fixture name, command run inside the namespace)
STEPS = [
    ("link_created", "ip link add ztnm0 type veth peer name ztnm1"),
    ("links_up", "ip link set ztnm1 up && ip link set ztnm0 up"),
    ("address_added", "ip addr add 10.9.0.2/24 dev ztnm0"),
    ("default_added", "ip route add default via 10.9.0.1 dev ztnm0"),
    ("pin_added", "ip route add 198.18.5.1/32 via 10.9.0.1"),
    ("default_replaced", "ip route replace default via 10.9.0.254 dev ztnm0"),
    ("tunnel_table_added", "ip route add default dev ztnm0 table 51820"),
    ("multipath_added", "ip route add 203.0.113.0/24 nexthop via 10.9.0.1 nexthop via 10.9.0.3"),
    ("pin_deleted", "ip route del 198.18.5.1/32"),
    ("carrier_lost", "ip link set ztnm1 down"),
    ("carrier_back", "ip link set ztnm1 up"),
    ("link_down", "ip link set ztnm0 down"),
    ("link_deleted", "ip link del ztnm0"),
]


def record():
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE)
    sock.bind((0, RTMGRP_LINK | RTMGRP_IPV4_ROUTE))
    out = []
    for name, cmd in STEPS:
        subprocess.run(cmd, shell=True, check=True)
        datagrams = []
        while select.select([sock], [], [], 0.3)[0]:
            datagrams.append(sock.recv(65536))
        out.append((name, cmd, datagrams))
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--inside":
        steps = record()
        for name, cmd, datagrams in steps:
            print(name, cmd.replace(" ", "_"), *(d.hex() for d in datagrams))
        return
    ns = "zt-nmrec-%d" % os.getpid()
    subprocess.run(["ip", "netns", "add", ns], check=True)
    try:
        text = subprocess.run(["ip", "netns", "exec", ns, sys.executable, __file__, "--inside"], check=True,
                              capture_output=True, text=True).stdout
    finally:
        subprocess.run(["ip", "netns", "del", ns])
    print("#pragma once")
    print("// rtnetlink messages recorded by netmon_record.py (x86-64 Linux, kernel %s): what a socket" % os.uname().release)
    print("// subscribed to IPv4 route and link changes received after each command, one read per string.")
    print("// Host byte order: the fixtures only hold on a little-endian machine.")
    print("#include <string_view>")
    print("#include <vector>")
    print()
    print("namespace netmon_fixtures {")
    print()
    print("struct Recorded {")
    print("  std::string_view name;")
    print("  std::string_view command;")
    print("  std::vector<std::string_view> reads;  // hex")
    print("};")
    print()
    print("inline const std::vector<Recorded>& recordedNetlink() {")
    print("  static const std::vector<Recorded> all = {")
    for line in text.splitlines():
        name, cmd, *reads = line.split()
        print("      {\"%s\",\n       \"%s\",\n       {" % (name, cmd.replace("_", " ")))
        for r in reads:
            print("           \"%s\"," % r)
        print("       }},")
    print("  };")
    print("  return all;")
    print("}")
    print()
    print("}  // namespace netmon_fixtures")


if __name__ == "__main__":
    main()
