#!/usr/bin/env python3
"""cmake --install into a fresh prefix: the files land where a Linux desktop
expects them, and the installed program finds its IP Helper module in
lib/tarvex and starts its window.

usage: app_install.py <build folder>
"""

import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402

ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    xh.check(head[:8] == b"\x89PNG\r\n\x1a\n", path + " is not a PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def check_layout(prefix):
    exe = os.path.join(prefix, "bin", "tarvex")
    xh.check(os.access(exe, os.X_OK), "bin/tarvex missing or not executable")
    module = os.path.join(prefix, "lib", "tarvex", "libiphlpapi.so")
    xh.check(os.path.isfile(module), "lib/tarvex/libiphlpapi.so missing")

    desktop = os.path.join(prefix, "share", "applications", "tarvex.desktop")
    xh.check(os.path.isfile(desktop), "desktop entry missing")
    with open(desktop, encoding="utf-8") as f:
        lines = f.read().splitlines()
    xh.check(lines[0] == "[Desktop Entry]", "desktop entry has no [Desktop Entry] group first")
    group = lines[1:next((i for i, line in enumerate(lines) if i > 0 and line.startswith("[")), len(lines))]
    keys = dict(line.split("=", 1) for line in group if "=" in line and not line.startswith("#"))
    for key, value in (("Type", "Application"), ("Exec", "tarvex"), ("Icon", "tarvex"), ("Terminal", "false")):
        xh.check(keys.get(key) == value, f"desktop entry: {key}={keys.get(key)!r}, expected {value!r}")
    if subprocess.run(["which", "desktop-file-validate"], capture_output=True).returncode == 0:
        result = subprocess.run(["desktop-file-validate", desktop], capture_output=True, text=True, timeout=30)
        xh.check(result.returncode == 0, "desktop-file-validate: " + result.stdout + result.stderr)

    for n in ICON_SIZES:
        icon = os.path.join(prefix, "share", "icons", "hicolor", f"{n}x{n}", "apps", "tarvex.png")
        xh.check(os.path.isfile(icon), f"{n}x{n} icon missing")
        xh.check(png_size(icon) == (n, n), f"{icon} is {png_size(icon)}")
    return exe


def main(work):
    build = sys.argv[1]
    prefix = os.path.join(work, "prefix")
    result = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True, text=True,
                            timeout=120)
    xh.check(result.returncode == 0, "cmake --install failed:\n" + result.stdout + result.stderr)
    exe = check_layout(prefix)
    xh.log("layout: ok")

    # The installed program, far from the build folder, on a virtual X server.
    xh.skip_if_an_instance_runs()
    xh.check_installed_program(exe, work)
    xh.log("installed program: ok")


if __name__ == "__main__":
    xh.run(main)
