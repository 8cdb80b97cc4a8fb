#!/usr/bin/env python3
"""The whole program for Windows, run under 64-bit Wine on a virtual X server
of its own, in a fresh Wine prefix of its own.

usage: gui_under_wine.py <cross build folder> <site id> <tool host>

The cross build folder is what cross_build.sh made: x86_64/install (the
installed program), x86_64/bin (the test programs), the zip, and ping-port
(the loopback port the build gave the usage ping as its counter host).

1. The window's test programs, on Qt's Windows platform plugin: tst_tarvex
   (the window's cases shared with Linux) and tst_probe_rows (the real worker
   over Wine's IP Helper, the rows of tarvex_probe.exe and the row actions
   on them). Reports go to files: a GUI program's standard output may not
   reach us under Wine.
2. tarvex.exe from the installed folder, with the probe holding its sockets:
   the window appears, a screenshot is saved, exactly one usage ping of the
   exact form reaches the counter's stand-in (this script's listener on the
   build's loopback port), a second start shows the "Vorlane" box with its
   text (read by the probe) and exits 0 without a ping, closing the window
   ends the program with code 0 within 10 s, and the "Base:" line was
   printed.

Exit 77 (skipped) only when there is no Qt kit for MinGW, no MinGW or no Wine.
"""

import os
import re
import shutil
import subprocess
import sys
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402

BOX_TEXT = "程序已在运行中！"


def find_wine():
    for candidate in ("/usr/lib/wine/wine64", shutil.which("wine64")):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


class Counter(BaseHTTPRequestHandler):
    """The analytics counter's stand-in: answers 200, keeps every request."""

    def do_GET(self):
        with self.server.lock:
            self.server.seen.append((self.requestline, list(self.headers.items())))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class Wine:
    """A fresh prefix in `work`, on the virtual X server `x`."""

    def __init__(self, wine64, wineserver, work, x):
        self.wine64 = wine64
        self.wineserver = wineserver
        self.prefix = os.path.join(work, "prefix")
        os.makedirs(self.prefix)
        self.env = x.env({"WINEPREFIX": self.prefix, "WINEDEBUG": "-all",
                          # no Mono or Gecko set-up dialogs in a fresh prefix
                          "WINEDLLOVERRIDES": "mscoree,mshtml="})

    def boot(self):
        t0 = time.monotonic()
        r = subprocess.run([self.wine64, "wineboot", "--init"], env=self.env, capture_output=True, timeout=300)
        xh.check(r.returncode == 0, f"wineboot --init returned {r.returncode}")
        xh.log(f"fresh Wine prefix in {time.monotonic() - t0:.1f} s")

    def start(self, exe, args=(), cwd=None, out=None, stdin=subprocess.DEVNULL):
        return subprocess.Popen([self.wine64, exe, *args], cwd=cwd or os.path.dirname(exe), env=self.env,
                                stdin=stdin, stdout=out or subprocess.DEVNULL, stderr=subprocess.STDOUT)

    def stop(self):
        # Ends what runs in this prefix only: its own server and programs.
        env = dict(self.env)
        subprocess.run([self.wineserver, "-k"], env=env, capture_output=True, timeout=60)
        subprocess.run([self.wineserver, "-w"], env=env, capture_output=True, timeout=60)


def run_qtest(wine, run_dir, program, runs, timeout):
    """Runs a QtTest program whose report goes to <name>.txt, or to
    <name>-<run>.txt for each of its `runs`."""
    name = program[:-len(".exe")]
    reports = [os.path.join(run_dir, f"{name}-{run}.txt" if run else f"{name}.txt") for run in runs]
    t0 = time.monotonic()
    proc = wine.start(os.path.join(run_dir, program), ["-o", f"{name}.txt,txt"])
    try:
        code = proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=30)
        raise xh.Failure(f"{program} still running after {timeout} s")
    seconds = time.monotonic() - t0
    failed = False
    for report in reports:
        xh.check(os.path.exists(report), f"{program} wrote no report {os.path.basename(report)} (exit {code})")
        with open(report, encoding="utf-8", errors="replace") as f:
            text = f.read()
        totals = re.search(r"^Totals: (\d+) passed, (\d+) failed, (\d+) skipped", text, re.M)
        xh.check(totals is not None, f"{os.path.basename(report)} has no totals:\n{text[-3000:]}")
        for line in text.splitlines():
            if line.startswith(("FAIL!", "SKIP", "   Actual", "   Expected", "QFATAL")) or "failure location" in line:
                xh.log("  " + line)
        xh.log(f"{os.path.basename(report)}: {totals.group(0)[8:]}")
        failed = failed or totals.group(2) != "0"
    xh.log(f"{program} ran in {seconds:.1f} s, exit code {code}")
    xh.check(not failed and code == 0, f"{program} failed")


def answer_box(wine, run_dir, caption, seconds=30):
    """Presses OK in the message box with this caption, through the probe,
    and returns the box's text (None when no such box came in time)."""
    r = subprocess.run([wine.wine64, os.path.join(run_dir, "tarvex_probe.exe"), "--answer-box", caption,
                        str(seconds)],
                       env=wine.env, cwd=run_dir, capture_output=True, timeout=120)
    out = r.stdout.decode("utf-8", "replace").strip()
    return out[len("text "):] if r.returncode == 0 and out.startswith("text ") else None


def check_zip(build, install):
    zips = sorted((f for f in os.listdir(build) if re.match(r"tarvex-.*-win64\.zip$", f)),
                  key=lambda f: os.path.getmtime(os.path.join(build, f)))
    xh.check(zips, "no zip in " + build)
    path = os.path.join(build, zips[-1])
    with zipfile.ZipFile(path) as z:
        names = {n.split("/", 1)[1] for n in z.namelist() if "/" in n and not n.endswith("/")}
    installed = set()
    for root, _, files in os.walk(install):
        for f in files:
            installed.add(os.path.relpath(os.path.join(root, f), install).replace(os.sep, "/"))
    xh.check(names == installed, f"the zip holds {sorted(names)}, the folder {sorted(installed)}")
    for needed in ("tarvex.exe", "Qt5Core.dll", "Qt5Gui.dll", "Qt5Widgets.dll", "Qt5Network.dll",
                   "platforms/qwindows.dll", "styles/qwindowsvistastyle.dll", "libstdc++-6.dll",
                   "libgcc_s_seh-1.dll", "libwinpthread-1.dll"):
        xh.check(needed in names, f"the zip lacks {needed}")
    xh.log(f"zip {path}: {os.path.getsize(path)} bytes, {len(names)} files, the installed folder's")


def main(work):
    cross, site, tool = sys.argv[1:4]
    build = os.path.join(cross, "x86_64")
    install = os.path.join(build, "install")
    kit_note = os.path.join(cross, "kit-x86_64.used")

    wine64 = find_wine()
    wineserver = shutil.which("wineserver")
    missing = [name for name, found in (("wine64", wine64), ("wineserver", wineserver),
                                        ("x86_64-w64-mingw32-g++-posix",
                                         shutil.which("x86_64-w64-mingw32-g++-posix"))) if not found]
    if missing:
        raise xh.Skipped("not installed: " + " ".join(missing) + " (scripts/packages.txt lists the packages)")
    if not os.path.exists(kit_note):
        raise xh.Skipped("no Qt kit for MinGW (../shared/qt5-mingw/qt5-mingw-x86_64.tar.xz, or "
                         "scripts/build-qt-mingw.sh); only the Qt-free core was built")
    with open(kit_note) as f:
        kit = f.read().strip()
    xh.log("Qt kit: " + kit)
    for path in (os.path.join(install, "tarvex.exe"), os.path.join(build, "bin", "tst_tarvex.exe")):
        xh.check(os.path.exists(path), f"{path} is missing; the windows_cross_build test makes it")
    check_zip(build, install)
    with open(os.path.join(cross, "ping-port")) as f:
        port = int(f.read().strip())

    # The test programs run beside a copy of the installed program.
    run_dir = os.path.join(work, "run")
    shutil.copytree(install, run_dir)
    for exe in ("tst_tarvex.exe", "tst_probe_rows.exe", "tarvex_probe.exe"):
        shutil.copy(os.path.join(build, "bin", exe), run_dir)
    shutil.copy(os.path.join(kit, "bin", "Qt5Test.dll"), run_dir)

    x = xh.XServer(work)
    wine = Wine(wine64, wineserver, work, x)
    counter = probe = first = second = None
    try:
        wine.boot()

        # 1. The window's test programs.
        run_qtest(wine, run_dir, "tst_tarvex.exe", ["index", "scan"], 600)
        run_qtest(wine, run_dir, "tst_probe_rows.exe", [None], 900)

        # 2. The installed program, with the probe's sockets in its table.
        try:
            counter = ThreadingHTTPServer(("127.0.0.1", port), Counter)
        except OSError as e:
            raise xh.Failure(f"the counter's port 127.0.0.1:{port}, fixed when the program was built, is "
                             f"taken ({e}); building again picks another")
        counter.seen = []
        counter.lock = threading.Lock()
        threading.Thread(target=counter.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

        def pings():
            with counter.lock:
                return len(counter.seen)

        probe = wine.start(os.path.join(run_dir, "tarvex_probe.exe"), stdin=subprocess.PIPE,
                           out=subprocess.PIPE)
        xh.check(probe.stdout.readline().startswith(b"ports "), "the probe did not report its sockets")

        exe = os.path.join(install, "tarvex.exe")
        first_out = os.path.join(work, "first.log")
        with open(first_out, "wb") as out:
            first = wine.start(exe, out=out)
        t0 = time.monotonic()
        wid = None
        deadline = time.monotonic() + 90
        while wid is None and time.monotonic() < deadline:
            found = x.windows(xh.MAIN_TITLE)
            wid = found[0] if found else None
            xh.check(first.poll() is None, f"tarvex.exe ended with {first.returncode} before its window")
            time.sleep(0.2)
        xh.check(wid is not None, f"no window titled {xh.MAIN_TITLE!r} within 90 s")
        xh.log(f"window {xh.MAIN_TITLE!r} after {time.monotonic() - t0:.1f} s")

        xh.check(xh.wait_until(lambda: pings() >= 1, 30, step=0.2), "the usage ping did not reach the counter's stand-in")
        line, headers = counter.seen[0]
        expected = f"GET /go1?id={site}&pvFlag=1 HTTP/1.1"
        xh.check(line == expected, f"request line {line!r}, expected {expected!r}")
        hosts = [v for k, v in headers if k.lower() == "host"]
        xh.check(hosts == [f"127.0.0.1:{port}"], f"host headers {hosts!r}")
        referers = [v for k, v in headers if k == "referer"]
        xh.check(referers == [f"http://{tool}"], f"referer headers {referers!r} in {headers!r}")
        xh.log(f"usage ping: {line!r}, referer {referers[0]!r}, straight to 127.0.0.1:{port}")

        # The table with rows, once the worker has been through a cycle. A
        # table that changed between the worker's two reads (other programs'
        # sockets come and go, and under Wine a read takes long) brings up
        # its "error" box; it is answered as a user would, and counted.
        shot = os.path.join(build, "tarvex-under-wine.png")
        gx, gy, gw, gh = x.geometry(wid)
        table = (gx + 10, gy + 40, max(gw - 20, 1), max(gh // 2, 1))
        answered = []

        def rows_shown():
            text = answer_box(wine, run_dir, "error", 1)
            if text is not None:
                answered.append(text)
                return False
            return xh.unique_colours(x.screenshot(shot), table) > 4

        filled = xh.wait_until(rows_shown, 90, step=1)
        xh.log(f"screenshot {shot} ({'rows in the table' if filled else 'no rows seen in 90 s'}; "
               f"table-read boxes answered: {answered})")

        # A second start: the box with its text, exit code 0, no ping.
        with open(os.path.join(work, "second.log"), "wb") as out:
            second = wine.start(exe, out=out)
        x.wait_for_window(xh.BOX_TITLE, timeout=60)
        x.screenshot(os.path.join(build, "tarvex-second-start.png"))
        text = answer_box(wine, run_dir, xh.BOX_TITLE)
        xh.check(text == BOX_TEXT, f"the box said {text!r}")
        try:
            code = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise xh.Failure("the second start did not end after its box was answered")
        xh.check(code == 0, f"the second start exited with {code}")
        time.sleep(1)
        xh.check(pings() == 1, f"{pings()} pings after the second start; it must send none")
        xh.log(f"second start: box {xh.BOX_TITLE!r} saying {BOX_TEXT!r}, exit code 0, no ping")

        # Closing the window ends the program.
        xh.check(first.poll() is None, "the first instance ended early")
        t0 = time.monotonic()
        x.close_window(wid)
        try:
            code = first.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise xh.Failure("closing the window did not end the program within 60 s")
        seconds = time.monotonic() - t0
        xh.log(f"closing the window ended the program in {seconds:.1f} s, code {code}")
        xh.check(seconds <= 10, f"the program took {seconds:.1f} s to end after its window closed")
        xh.check(code == 0, f"closing the window gave exit code {code}")
        with open(first_out, encoding="utf-8", errors="replace") as f:
            output = f.read()
        base = re.search(r"^Base:(\d+)\tNum:(\d+)\r?$", output, re.M)
        xh.check(base is not None, f"no Base: line in the program's output:\n{output[-2000:]}")
        xh.log(f"printed {base.group(0).strip()!r}")
        xh.check(pings() == 1, f"{pings()} pings in all")
    finally:
        for p in (second, first):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait(timeout=30)
        if probe is not None:
            probe.stdin.close()
            try:
                probe.wait(timeout=30)
            except subprocess.TimeoutExpired:
                probe.kill()
                probe.wait(timeout=30)
        wine.stop()
        x.stop()
        if counter is not None:
            counter.shutdown()
            counter.server_close()


if __name__ == "__main__":
    # Its own X server, Wine prefix and counter: nothing shared with the
    # other end-to-end runs, so it need not wait for them.
    xh.run(main, serial=False)
