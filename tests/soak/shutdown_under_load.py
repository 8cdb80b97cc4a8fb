#!/usr/bin/env python3
"""The real program started on a virtual X server while a helper makes and
breaks loopback connections and processes, run briefly, and its window closed
as a window manager would: again and again, every run must end within a few
seconds with exit code 0.

usage: shutdown_under_load.py <program> <churn helper>
  SOAK_SHUTDOWN_RUNS   number of runs (default 100)
"""

import os
import random
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402

EXIT_LIMIT_S = 5.0
WINDOW_LIMIT_S = 15.0


def churn_address():
    # Apart from 127.0.0.1 and from the in-process soak test's addresses.
    return f"127.0.0.{220 + os.getpid() % 30}"


def start_churn(helper, max_seconds):
    proc = subprocess.Popen([helper, "churn", churn_address(), str(max_seconds)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    xh.check(line.startswith("READY"), f"the churn helper did not start: {line!r}")
    return proc


def stop_churn(proc):
    if proc.poll() is None:
        try:
            proc.stdin.write("stop\n")
            proc.stdin.flush()
        except BrokenPipeError:
            pass
    try:
        out, _ = proc.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate(timeout=10)
    return out.strip()


def main(work):
    program_path, helper = sys.argv[1], sys.argv[2]
    runs = int(os.environ.get("SOAK_SHUTDOWN_RUNS", "100"))
    xh.skip_if_an_instance_runs()
    rnd = random.Random(os.getpid())
    x = xh.XServer(work)
    churn = None
    program = None
    exit_times = []
    window_times = []
    started = time.monotonic()
    try:
        churn = start_churn(helper, 600)
        for i in range(runs):
            t0 = time.monotonic()
            program = xh.Program(program_path, x, work, f"run{i % 2}")
            wid = x.wait_for_window(xh.MAIN_TITLE, program, timeout=WINDOW_LIMIT_S, pid=program.pid)
            window_times.append(time.monotonic() - t0)
            # Somewhere in its first cycles: before, in or after a pass.
            time.sleep(rnd.uniform(0.0, 0.6))
            xh.check(program.running(), f"run {i}: the program ended on its own:\n{program.output()}")
            t1 = time.monotonic()
            x.close_window(wid)
            code = program.wait(EXIT_LIMIT_S)
            exit_times.append(time.monotonic() - t1)
            xh.check(code == 0, f"run {i}: closing the window gave exit code {code}; output:\n{program.output()}")
            program = None
        xh.check(churn.poll() is None, "the churn helper ended early")
    finally:
        if program is not None:
            program.kill()
        if churn is not None:
            xh.log("churn: " + stop_churn(churn))
        x.stop()
    xh.log(f"{runs} runs in {time.monotonic() - started:.1f} s; window after {max(window_times):.2f} s at most; "
           f"exit after close: longest {max(exit_times) * 1000:.0f} ms, "
           f"mean {sum(exit_times) / len(exit_times) * 1000:.0f} ms")


if __name__ == "__main__":
    xh.run(main)
