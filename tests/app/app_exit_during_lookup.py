#!/usr/bin/env python3
"""The window closed while the worker is inside an icon lookup: the program,
built with a seam that holds one icon lookup for 4 s (held_lookup.cpp), still
ends by itself with exit code 0, and a sanitised build reports nothing.

usage: app_exit_during_lookup.py <path of the program with the seam>
"""

import os
import socket
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402

SANITIZER_MARKS = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:")


def main(work):
    exe = sys.argv[1]
    xh.skip_if_an_instance_runs()
    # Rows whose owner (this test) the worker looks up, whatever else runs.
    sockets = []
    for _ in range(3):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        sockets.append(s)
    x = xh.XServer(work)
    program = None
    try:
        program = xh.Program(exe, x, work, "held")
        wid = x.wait_for_window(xh.MAIN_TITLE, program, pid=program.pid)
        xh.check(xh.wait_until(lambda: "lookup held" in program.output(), 60),
                 "the worker never reached the held lookup; output:\n" + program.output())
        closed = time.monotonic()
        x.close_window(wid)
        code = program.wait(60)
        took = time.monotonic() - closed
        out = program.output()
        xh.log(f"closed during the held lookup; the program ended {took:.1f} s later with code {code}")
        xh.check(not any(mark in out for mark in SANITIZER_MARKS), "a sanitizer reported:\n" + out)
        xh.check(code == 0, f"exit code {code}; output:\n{out}")
        xh.check("lookup released" in out, "the program ended before the worker left the lookup:\n" + out)
    finally:
        if program is not None:
            program.kill()
        x.stop()
        for s in sockets:
            s.close()


if __name__ == "__main__":
    xh.run(main)
