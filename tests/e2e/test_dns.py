"""Names resolved through the tunnel: while connected the system asks the key's DNS server behind the
tunnel, not the LAN's, no DNS question leaves over the LAN but the relay client's to its pinned
resolvers, a DHCP client's rewrite of the resolver file is followed, and no run, clean or killed,
leaves the resolver file other than it was. The client's resolver file is the lab's own
(/etc/netns/NAME/resolv.conf, mounted over /etc/resolv.conf in the client's mount namespaces)."""
import os
import signal
import subprocess
import sys
import time
import unittest
from unittest import mock

from harness import E2ETestCase

import labkit  # noqa: E402  (harness puts the lab's tools on the path)

NAME = "portal.zepra.test"
TUNNEL_ANSWER = "198.51.100.77"
LAN_ANSWER = "192.0.2.77"
DNSANSWER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/netns-lab/dnsanswer.py")


class DNSTest(E2ETestCase):

    def setUp(self):
        super().setUp()
        self.lan_if = self.lab.env["LAB_CLIENT_IF"]
        self.resolv = f"/etc/netns/{self.lab.client_ns}/resolv.conf"
        # The LAN's resolver on the gateway, the tunnel's on the server's tunnel address: the same
        # name, two answers.
        self.serve(self.lab.gateway, LAN_ANSWER)
        self.serve(self.lab.server_tunnel_ip, TUNNEL_ANSWER)
        # A resolver file as a user has it: not our default mode, some comments, no final line end.
        with open(self.resolv, "w") as f:
            f.write(f"# from DHCP\nnameserver {self.lab.gateway}\noptions timeout:1 attempts:1")
        os.chmod(self.resolv, 0o640)
        self.before = self.resolver_file()

    def serve(self, listen, answer):
        proc = subprocess.Popen(["ip", "netns", "exec", self.lab.server_ns, sys.executable, DNSANSWER, listen, answer],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        self.assertEqual(proc.stdout.readline().strip(), "ready")

    def resolver_file(self):
        st = os.lstat(self.resolv)
        with open(self.resolv, "rb") as f:
            return (f.read(), st.st_mode, st.st_uid, st.st_gid)

    def lookup(self):
        out = self.lab.in_client(sys.executable, "-c", "import socket,sys; print(socket.gethostbyname(sys.argv[1]))",
                                 NAME)
        return out.stdout.strip() or out.stderr.strip()

    def connect(self, *flags):
        run = self.start_engine(["-login", "alice", "-password-stdin", *flags])
        self.assertTrue(run.wait_for("connected via xturn0"), run.text())
        return run

    def disconnect(self, run):
        run.signal()
        self.assertEqual(run.finish(), 0, run.text())
        self.assert_nothing_left(run)

    def test_names_go_through_the_tunnel_and_the_file_comes_back(self):
        self.assertEqual(self.lookup(), LAN_ANSWER)
        run = self.connect()
        self.assertTrue(run.wait_for(f"[cli] DNS through the tunnel: {self.lab.server_tunnel_ip}", 10), run.text())
        pinned = set(self.lab.pinned_routes())
        self.assertNotIn(self.lab.server_tunnel_ip, pinned, "the tunnel's resolver is pinned outside the tunnel")
        self.assertIn(self.lab.gateway, pinned, "the LAN's resolver is no longer pinned for the relay client")
        capture = self.lab.capture(self.lan_if)
        try:
            self.assertEqual(self.lookup(), TUNNEL_ANSWER, run.text())
        finally:
            packets = capture.stop()
        self.assertTrue(any(p[2] == self.lab.public_ip for p in packets), "the capture saw nothing: it proves nothing")
        dns = [p for p in packets if p[0] in ("udp", "tcp") and p[4] == "53" and p[2] not in pinned]
        self.assertEqual(dns, [], "DNS questions left over the LAN")
        self.disconnect(run)
        self.assertTrue(run.has("[cli] DNS settings restored"), run.text())
        self.assertEqual(self.resolver_file(), self.before)
        self.assertEqual(self.lookup(), LAN_ANSWER)

        # Killed: the file stays ours until -cleanup puts it back.
        run = self.connect()
        self.assertTrue(run.wait_for("[cli] DNS through the tunnel", 10), run.text())
        run.proc.send_signal(signal.SIGKILL)
        run.finish()
        self.assertNotEqual(self.resolver_file(), self.before)
        cleanup = self.start_engine(["-cleanup"], panel=False)
        self.assertEqual(cleanup.finish(), 0, cleanup.text())
        self.assertTrue(cleanup.has("[cli] recovered: restored the system's DNS settings"), cleanup.text())
        self.assertEqual(self.resolver_file(), self.before)

    def test_a_rewrite_while_connected_is_followed_and_restored(self):
        run = self.connect()
        self.assertTrue(run.wait_for("[cli] DNS through the tunnel", 10), run.text())
        # A DHCP renewal writes the file in place (it is a mount point here).
        renewed = f"# renewed\nnameserver {self.lab.gateway}\n"
        with open(self.resolv, "w") as f:
            f.write(renewed)
        self.assertTrue(run.wait_for("was rewritten by someone else", 45), run.text())
        self.assertEqual(self.lookup(), TUNNEL_ANSWER, run.text())
        self.disconnect(run)
        with open(self.resolv) as f:
            self.assertEqual(f.read(), renewed)

    def under_linked_resolver_file(self):
        """An engine wrapper that runs it in a mount namespace of its own, where /etc is an overlay whose
        resolv.conf is a symbolic link (as systemd-resolved or a network manager leave it); the overlay's
        upper directory shows what the engine left there."""
        upper, work = os.path.join(self.workdir, "etc-upper"), os.path.join(self.workdir, "etc-work")
        os.makedirs(os.path.join(upper, "zt-resolv"))
        os.makedirs(work)
        with open(os.path.join(upper, "zt-resolv", "resolv.conf"), "w") as f:
            f.write(f"nameserver {self.lab.gateway}\n")
        link = os.path.join(upper, "resolv.conf")
        os.symlink("zt-resolv/resolv.conf", link)
        wrapper = os.path.join(self.workdir, "engine-under-overlay")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n"
                    "exec unshare --mount --propagation private sh -c "
                    f"'mount -t overlay zt-etc -o lowerdir=/etc,upperdir={upper},workdir={work} /etc && exec \"$@\"' "
                    f"sh {labkit.ENGINE} \"$@\"\n")
        os.chmod(wrapper, 0o755)
        return mock.patch("labkit.ENGINE", wrapper), link

    def test_a_symbolic_link_comes_back_as_the_same_link(self):
        wrapped, link = self.under_linked_resolver_file()
        before = (os.readlink(link), os.lstat(link).st_uid, os.lstat(link).st_gid)
        with wrapped:
            run = self.connect()
            self.assertTrue(run.wait_for("[cli] DNS through the tunnel", 10), run.text())
            self.assertFalse(os.path.islink(link), run.text())
            with open(link) as f:
                self.assertIn(f"nameserver {self.lab.server_tunnel_ip}\n", f.read())
            self.disconnect(run)
            self.assertEqual((os.readlink(link), os.lstat(link).st_uid, os.lstat(link).st_gid), before)

            run = self.connect()
            self.assertTrue(run.wait_for("[cli] DNS through the tunnel", 10), run.text())
            run.proc.send_signal(signal.SIGKILL)
            run.finish()
            self.assertFalse(os.path.islink(link))
            cleanup = self.start_engine(["-cleanup"], panel=False)
            self.assertEqual(cleanup.finish(), 0, cleanup.text())
        self.assertEqual((os.readlink(link), os.lstat(link).st_uid, os.lstat(link).st_gid), before)

    def test_lan_dns_leaves_names_to_the_lan(self):
        run = self.connect("-lan-dns")
        self.assertTrue(run.has("[cli] DNS left to the LAN (-lan-dns)"), run.text())
        self.assertEqual(self.lookup(), LAN_ANSWER, run.text())
        self.assertEqual(self.resolver_file(), self.before)
        self.disconnect(run)
        self.assertEqual(self.resolver_file(), self.before)


if __name__ == "__main__":
    unittest.main()
