#!/usr/bin/env python3
"""Runs a command with a pseudo-terminal as its standard input, output and error, the way a user at a
terminal would, and reports on standard output, as one JSON object, what the terminal showed.

    pty_run.py [--answer TEXT] [--signal] [--wait-for TEXT] -- COMMAND [ARGS...]

Once the terminal shows --wait-for (default "Password: "), either types --answer followed by Enter, or
with --signal sends SIGINT to the command. Reports "shown" (everything the terminal displayed, echoed
input included), "status" (exit status, or -signal), "prompted" (whether --wait-for appeared) and "echo"
(whether the terminal echoes input again after the command ended).
"""
import argparse
import json
import os
import select
import signal
import subprocess
import sys
import termios
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--answer")
    ap.add_argument("--signal", action="store_true")
    ap.add_argument("--wait-for", default="Password: ")
    ap.add_argument("--timeout", type=float, default=20)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    master, slave = os.openpty()
    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                             pass_fds=())
    shown = b""
    prompted = False
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.05)
        if ready:
            try:
                data = os.read(master, 65536)
            except OSError:
                data = b""
            shown += data
        if not prompted and args.wait_for.encode() in shown:
            prompted = True
            time.sleep(0.2)  # the reader is waiting: what is typed now is what the user types
            if args.signal:
                child.send_signal(signal.SIGINT)
            elif args.answer is not None:
                os.write(master, args.answer.encode() + b"\n")
        if child.poll() is not None and not ready:
            break
    if child.poll() is None:
        child.kill()
    status = child.wait()
    # The slave is still ours: its settings are what the command left behind.
    echo = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
    json.dump({"shown": shown.decode("utf-8", "replace"), "status": status, "prompted": prompted,
               "echo": echo}, sys.stdout)


if __name__ == "__main__":
    main()
