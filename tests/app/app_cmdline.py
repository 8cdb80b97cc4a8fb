#!/usr/bin/env python3
"""The program's command line: --help and --version answered without a display
and past a running instance, the version the same as the Windows version
block's, any other argument refused with exit code 2, and Qt's own options
passed on to Qt.

usage: app_cmdline.py <path of the program> <the filled-in tarvex.rc> <project version>
"""

import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402

USAGE_ERROR = 2

# (arguments, text the error names)
REFUSED = [
    (["--bogus"], "'bogus'"),
    (["stray"], "'stray'"),
    (["-style"], "'-style'"),  # a Qt option without its value
    (["--version", "extra"], "'extra'"),
    (["-platform", "offscreen", "--", "x"], "'x'"),
    (["-hv"], "'hv'"),
]


def run(exe, args, env):
    try:
        result = subprocess.run([exe, *args], env=env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        raise xh.Failure(f"{args}: no answer within 60 s (waiting in a box?)")
    return result.returncode, result.stdout, result.stderr


def rc_versions(rc_path):
    """The version block's numeric and text versions."""
    with open(rc_path, encoding="utf-8") as f:
        text = f.read()
    numbers = [m.group(2) for m in re.finditer(r"^(FILEVERSION|PRODUCTVERSION)\s+([0-9, ]+)$", text, re.M)]
    strings = re.findall(r'VALUE\s+"(?:FileVersion|ProductVersion)",\s+"([^"]*)"', text)
    xh.check(len(numbers) == 2 and len(strings) == 2, f"{rc_path} has no complete version block")
    return {".".join(n.replace(" ", "").split(",")) for n in numbers}, set(strings)


def check_answers(exe, version, situation, env):
    """--version and --help, and the refusals; `situation` is for messages."""
    for args in (["--version"], ["-v"], ["-platform", "offscreen", "--version"]):
        code, out, err = run(exe, args, env)
        xh.check(code == 0, f"{args} {situation}: exit code {code}; stderr:\n{err}")
        # The module binding prints its export line before main runs.
        last = out.strip().splitlines()[-1] if out.strip() else ""
        xh.check(last == f"tarvex {version}", f"{args} {situation}: last line {last!r}")

    for args in (["--help"], ["-h"], ["--help-all"]):
        code, out, err = run(exe, args, env)
        xh.check(code == 0, f"{args} {situation}: exit code {code}; stderr:\n{err}")
        for option in ("--help", "--version", "Usage:"):
            xh.check(option in out, f"{args} {situation}: the help does not mention {option}:\n{out}")
        lists_qt = re.search(r"^\s+--platform <", out, re.M) is not None
        xh.check(lists_qt == (args == ["--help-all"]), f"{args} {situation}: Qt's options listed: {lists_qt}")

    for args, culprit in REFUSED:
        code, out, err = run(exe, args, env)
        xh.check(code == USAGE_ERROR, f"{args} {situation}: exit code {code}, expected {USAGE_ERROR}; "
                                      f"stderr:\n{err}")
        xh.check(culprit in err and "--help" in err, f"{args} {situation}: unclear error:\n{err}")
        xh.check("tarvex " + version not in out, f"{args} {situation}: printed the version as well")
    xh.log(f"answers {situation}: ok")


def main(work):
    exe, rc_path, version = sys.argv[1:4]

    numeric, text = rc_versions(rc_path)
    four_parts = ".".join((version.split(".") + ["0"] * 4)[:4])
    xh.check(numeric == {four_parts}, f"the version block's numbers {numeric} differ from {four_parts}")
    xh.check(text == {version}, f"the version block's texts {text} differ from {version}")

    check_answers(exe, version, "without a display", xh.headless_env())

    # Qt's own options reach Qt: the display comes only from -display, and the
    # window takes the geometry given.
    xh.skip_if_an_instance_runs()
    x = xh.XServer(work)
    program = None
    try:
        args = ["-display", x.display, "-qwindowgeometry", "640x360+20+30", "-style", "Fusion"]
        program = xh.Program(exe, x, work, "qt-options", args=args, unset=("DISPLAY",))
        wid = x.wait_for_window(xh.MAIN_TITLE, program, pid=program.pid)
        geometry = x.geometry(wid)
        xh.check(geometry[2:] == (640, 360), f"-qwindowgeometry 640x360 gave a window of {geometry}")
        xh.log(f"Qt options: window at {geometry}")

        # The answers come before the instance check: with a display to show
        # it on, a start past the check would wait in the already-running box.
        check_answers(exe, version, "while an instance runs", x.env())

        xh.close_and_wait(x, program, wid)
    finally:
        if program is not None:
            program.kill()
        x.stop()


if __name__ == "__main__":
    xh.run(main)
