"""Drives the real program on a private virtual X server.

Standard library only, plus the command-line tools Xvfb, xdotool and
ImageMagick. Every wait is bounded; only processes started here are ended,
by their PID.
"""

import ctypes
import ctypes.util
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

MAIN_TITLE = "TCP端口查看工具  v1.0"
BOX_TITLE = "Vorlane"
LOCK_NAME = "kelvor"
LOCK_FOLDER_CANDIDATES = 4
SKIP = 77  # ctest's SKIP_RETURN_CODE for these scripts


class Failure(Exception):
    pass


class Skipped(Exception):
    """Raised by a test body that could not check everything it is for; the
    run then reports a skip (after the checks it did make had passed)."""


def check(condition, message):
    if not condition:
        raise Failure(message)


def log(message):
    print(message, flush=True)


def lock_folder(uid, candidate=0):
    """The places a user's instance lock may live in, tried in this order."""
    return f"/tmp/.tarvex-{uid}" + (f"-{candidate}" if candidate else "")


def lock_held(path):
    """True when some process holds a lock on the file at path."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        # struct flock: type, whence, start, len, pid (x86-64 layout).
        probe = struct.pack("hhxxxxqqixxxx", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        result = fcntl.fcntl(fd, fcntl.F_GETLK, probe)
        return struct.unpack("hhxxxxqqixxxx", result)[0] != fcntl.F_UNLCK
    finally:
        os.close(fd)


def instance_lock_held(uid=None):
    """True when an instance of the program runs for this user (or uid)."""
    uid = os.geteuid() if uid is None else uid
    return any(lock_held(os.path.join(lock_folder(uid, c), LOCK_NAME)) for c in range(LOCK_FOLDER_CANDIDATES))


def wait_until(condition, timeout, step=0.1):
    """Polls condition() until it holds or timeout seconds have passed."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def private_network():
    """Moves this process, and everything it starts from now on, into a new
    network namespace with loopback up, so the program's table holds only the
    test's own sockets, whatever else the machine runs. False where that
    cannot be done (not root, or no namespaces here)."""
    libc = ctypes.CDLL(None, use_errno=True)
    clone_newnet = 0x40000000
    if libc.unshare(clone_newnet) != 0:
        log(f"no network namespace of our own: {os.strerror(ctypes.get_errno())}")
        return False
    result = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True, timeout=30)
    if result.returncode != 0:
        raise Failure("loopback of the new network namespace did not come up: " + result.stderr.strip())
    return True


def skip_if_an_instance_runs():
    if instance_lock_held():
        log("SKIP: an instance of the program is running on this machine; not disturbing it")
        sys.exit(SKIP)


class XServer:
    """Xvfb on a display number it picks itself."""

    def __init__(self, workdir, width=1280, height=800, dpi=None):
        self.workdir = workdir
        rfd, wfd = os.pipe()
        self.log_path = os.path.join(workdir, f"xvfb-{dpi or 'default'}dpi.log")
        # -dpi sets the screen's size in millimetres, from which Qt's xcb
        # plugin takes its DPI when no Xft.dpi resource is set.
        resolution = ["-dpi", str(dpi)] if dpi else []
        with open(self.log_path, "wb") as log_file:
            # -ac: a second test user must reach this private server too.
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(wfd), "-screen", "0", f"{width}x{height}x24", *resolution,
                 "-nolisten", "tcp", "-ac", "-noreset"],
                pass_fds=(wfd,), stdout=log_file, stderr=log_file)
        os.close(wfd)
        number = b""
        deadline = time.monotonic() + 20
        os.set_blocking(rfd, False)
        while time.monotonic() < deadline and not number.endswith(b"\n"):
            try:
                chunk = os.read(rfd, 16)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                break
            if chunk:
                number += chunk
            elif self.proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        os.close(rfd)
        if not number.strip().isdigit():
            self.stop()
            raise Failure("Xvfb did not report a display; see " + self.log_path)
        self.display = ":" + number.strip().decode()

    def env(self, extra=None):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("QT_QPA_PLATFORM", None)  # the real X server, not offscreen
        env.pop("WAYLAND_DISPLAY", None)
        if extra:
            env.update(extra)
        return env

    def xdotool(self, *args, check_rc=False):
        result = subprocess.run(["xdotool", *args], env=self.env(), capture_output=True, text=True,
                                timeout=15)
        if check_rc and result.returncode != 0:
            raise Failure(f"xdotool {' '.join(args)} failed: {result.stderr.strip()}")
        return result.stdout

    def windows(self, title, pid=None):
        """IDs of the windows whose title is exactly `title`."""
        pattern = "^" + re.sub(r"([.\[\](){}*+?|^$\\])", r"\\\1", title) + "$"
        args = ["search", "--name", pattern]
        if pid is not None:
            args = ["search", "--all", "--pid", str(pid), "--name", pattern]
        ids = [line for line in self.xdotool(*args).split() if line.isdigit()]
        return [w for w in ids if self.window_name(w) == title]

    def window_name(self, wid):
        return self.xdotool("getwindowname", wid).rstrip("\n")

    def geometry(self, wid):
        out = self.xdotool("getwindowgeometry", "--shell", wid)
        values = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))

    def wait_for_window(self, title, program=None, timeout=30, pid=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(title, pid)
            if found:
                return found[0]
            if program is not None and program.proc.poll() is not None:
                raise Failure(f"the program ended (code {program.proc.returncode}) before a window "
                              f"titled {title!r} appeared; output:\n{program.output()}")
            time.sleep(0.2)
        raise Failure(f"no window titled {title!r} within {timeout} s")

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], check=True,
                       timeout=30, env=self.env())
        return path

    def press(self, wid, key):
        # Without a window manager nothing hands out the focus; give it ourselves.
        self.xdotool("windowfocus", "--sync", wid)
        self.xdotool("key", key, check_rc=True)

    def ping(self, wid, timeout=10):
        """The round trip of a _NET_WM_PING to the window, or None."""
        return ping_window(self.display, wid, timeout)

    def close_window(self, wid):
        """Asks the window to close as a window manager's close button would."""
        send_delete_window(self.display, int(wid))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def _x11():
    name = ctypes.util.find_library("X11") or "libX11.so.6"
    x11 = ctypes.CDLL(name)
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
    x11.XPending.argtypes = [ctypes.c_void_p]
    x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(_XEvent)]
    return x11


def send_delete_window(display, wid):
    """Sends WM_DELETE_WINDOW, the close request of the ICCCM."""
    x11 = _x11()
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure("cannot open display " + display)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = wid
        event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        if not x11.XSendEvent(dpy, wid, 0, 0, ctypes.byref(event)):
            raise Failure("XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def ping_window(display, wid, timeout):
    """Sends the window _NET_WM_PING, as a window manager does, and waits for
    the answer on the root window. The program's GUI thread answers it, so it
    comes only while that thread's event loop turns. Returns the round trip in
    seconds, or None after timeout seconds.

    The answer goes to the window manager alone: for the ping's duration this
    connection takes that part on the root window, so it works only where no
    window manager runs (our private servers), and a window mapped meanwhile
    would wait for it."""
    x11 = _x11()
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        raise Failure("cannot open display " + display)
    try:
        root = x11.XDefaultRootWindow(dpy)
        x11.XSelectInput(dpy, root, (1 << 19) | (1 << 20))  # SubstructureNotify, SubstructureRedirect
        protocols = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ping = x11.XInternAtom(dpy, b"_NET_WM_PING", 0)
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(wid)
        event.xclient.message_type = protocols
        event.xclient.format = 32
        event.xclient.data[0] = ping
        event.xclient.data[1] = 0
        event.xclient.data[2] = int(wid)
        started = time.monotonic()
        if not x11.XSendEvent(dpy, int(wid), 0, 0, ctypes.byref(event)):
            raise Failure("XSendEvent failed")
        x11.XFlush(dpy)
        fd = x11.XConnectionNumber(dpy)
        answer = _XEvent()
        while True:
            while x11.XPending(dpy):
                x11.XNextEvent(dpy, ctypes.byref(answer))
                got = answer.xclient
                if (got.type == 33 and got.message_type == protocols and got.data[0] == ping
                        and got.data[2] == int(wid)):
                    return time.monotonic() - started
            left = started + timeout - time.monotonic()
            if left <= 0:
                return None
            select.select([fd], [], [], min(left, 0.2))
    finally:
        x11.XCloseDisplay(dpy)


class Program:
    """One run of the real program, its output kept in a file."""

    def __init__(self, path, xserver, workdir, tag, user=None, extra_env=None, unset=(), args=()):
        """extra_env adds to the environment and unset takes variables out of
        it, as another way of starting the program would; args follow the
        program's path."""
        self.out_path = os.path.join(workdir, f"{tag}.log")
        runtime = os.path.join(workdir, f"runtime-{tag}")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        extra = {"XDG_RUNTIME_DIR": runtime}
        kwargs = {}
        if user is not None:
            import pwd
            entry = pwd.getpwnam(user)
            os.chown(runtime, entry.pw_uid, entry.pw_gid)
            extra.update({"HOME": runtime, "USER": user, "LOGNAME": user})
            kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
        extra.update(extra_env or {})
        env = xserver.env(extra)
        for name in unset:
            env.pop(name, None)
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen([path, *args], env=env, stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, **kwargs)
        self.pid = self.proc.pid

    def output(self):
        with open(self.out_path, "r", errors="replace") as f:
            return f.read()

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"process {self.pid} still running after {timeout} s; output:\n{self.output()}")

    def running(self):
        return self.proc.poll() is None

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)


def headless_env():
    """The environment without a display of any kind: a QApplication could
    not even start in it."""
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    return env


def close_and_wait(x, program, wid):
    """Closes the window as a window manager would; the program must end with code 0."""
    x.close_window(wid)
    code = program.wait(20)
    check(code == 0, f"closing the window gave exit code {code}; output:\n{program.output()}")


def check_installed_program(exe, work):
    """An installed program, far from the build folder, opens its window with
    its IP Helper module loaded and ends when it is closed."""
    x = XServer(work)
    program = None
    try:
        program = Program(exe, x, work, "installed")
        wid = x.wait_for_window(MAIN_TITLE, program, pid=program.pid)
        close_and_wait(x, program, wid)
        # A module that cannot be loaded is reported in a box captioned "error"
        # before any window; a loaded one has its export table walked, which
        # prints its "Base:" line.
        check("Base:" in program.output(), "the installed program did not load its module; output:\n" +
              program.output())
    finally:
        if program is not None:
            program.kill()
        x.stop()


def unique_colours(path, box):
    x, y, w, h = box
    out = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%k", "info:"],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return int(out.strip())


def grey_pixels(path, box):
    """The box of the picture as rows of 8-bit grey values."""
    x, y, w, h = box
    data = subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace", "Gray",
                           "-depth", "8", "pgm:-"], check=True, capture_output=True, timeout=30).stdout
    m = re.match(rb"P5\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    check(m is not None, "ImageMagick gave no PGM picture")
    width, height = int(m.group(1)), int(m.group(2))
    pixels = data[m.end():]
    check(len(pixels) >= width * height, "short PGM picture")
    return [pixels[r * width:(r + 1) * width] for r in range(height)]


def ink_runs(flags, gap=0):
    """(start, end) of each run of true values, end exclusive; runs apart by
    at most `gap` false values count as one."""
    runs = []
    for i, flag in enumerate(flags):
        if not flag:
            continue
        if runs and i - runs[-1][1] <= gap:
            runs[-1][1] = i + 1
        else:
            runs.append([i, i + 1])
    return [tuple(run) for run in runs]


def ink_lines(ink):
    """(top, bottom) of each run of rows that hold ink."""
    return ink_runs([any(row) for row in ink])


def glyph_shapes(rows, ink_below=128, max_line_height=30):
    """Cuts text lines into ink blobs separated by blank columns and returns
    each blob as a bitmap. Tall ink (pictures) is left out."""
    ink = [[v < ink_below for v in row] for row in rows]
    shapes = []
    for top, bottom in ink_lines(ink):
        if bottom - top > max_line_height:
            continue
        line = ink[top:bottom]
        for left, right in ink_runs([any(column) for column in zip(*line)]):
            bitmap = tuple(tuple(row[left:right]) for row in line)
            # Trim blank rows so equal glyphs compare equal whatever the line.
            lit = [i for i, row in enumerate(bitmap) if any(row)]
            bitmap = bitmap[lit[0]:lit[-1] + 1]
            if sum(map(sum, bitmap)) >= 4:
                shapes.append(bitmap)
    return shapes


def workdir(tag):
    path = tempfile.mkdtemp(prefix=f"tarvex-{tag}.")
    os.chmod(path, 0o711)  # a second test user reaches its own folder inside
    return path


def keep_or_remove(path, ok):
    if ok and os.environ.get("TARVEX_E2E_KEEP") != "1":
        shutil.rmtree(path, ignore_errors=True)
    else:
        log("kept for inspection: " + path)


SERIAL_LOCK = "/tmp/.tarvex-e2e.lock"


def serialise(timeout=120):
    """Waits until no other run of these tests (from any build folder) is
    going on; they all share the machine-wide instance lock. Skips after
    `timeout` seconds."""
    fd = os.open(SERIAL_LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    deadline = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd  # held until the process ends
        except BlockingIOError:
            if time.monotonic() >= deadline:
                log(f"SKIP: another end-to-end run kept {SERIAL_LOCK} for {timeout} s")
                sys.exit(SKIP)
            time.sleep(0.5)


def run(main, serial=True):
    """Runs a test body main(workdir) and turns its outcome into an exit code.
    serial: waits for the other runs that share the instance lock first."""
    tag = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    if serial:
        serialise()
    path = workdir(tag)
    ok = False
    code = 1
    try:
        main(path)
        ok = True
        code = 0
        log("PASS")
    except Skipped as e:
        ok = True
        code = SKIP
        log("SKIP: " + str(e))
    except Failure as e:
        log("FAIL: " + str(e))
    finally:
        keep_or_remove(path, ok)
    sys.exit(code)
