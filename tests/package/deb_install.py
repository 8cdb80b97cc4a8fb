#!/usr/bin/env python3
"""Installs the Debian package that deb_package built with apt-get, starts the
installed program on a virtual X server, asks it for --version and --help and
gives it a bad argument, then removes the package, even when a step failed,
and checks that nothing of it is left in /usr.

Needs root; skipped without it, while the package or any of its files is
already on the machine, and when installing it would bring in other packages.

usage: deb_install.py <package build folder> <project version>
"""

import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import debpackage  # noqa: E402
import xharness as xh  # noqa: E402

PROGRAM = "/usr/bin/tarvex"
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=120", "-y", "--no-install-recommends"]


def skip(reason):
    xh.log("SKIP: " + reason)
    sys.exit(xh.SKIP)


def apt_env():
    return dict(os.environ, DEBIAN_FRONTEND="noninteractive")


def installed():
    result = subprocess.run(["dpkg-query", "--show", "--showformat=${db:Status-Status}", debpackage.NAME],
                            capture_output=True, text=True, timeout=60)
    return result.returncode == 0 and result.stdout.strip() not in ("", "not-installed")


def usr_paths():
    paths = {"/usr"}
    for folder, dirs, files in os.walk("/usr"):
        paths.update(os.path.join(folder, name) for name in dirs + files)
    return paths


def other_packages_needed(deb):
    """The packages besides ours that apt would install or remove with it."""
    out = subprocess.run(["apt-get", "--simulate", "--no-install-recommends", "install", deb],
                         capture_output=True, text=True, timeout=300, env=apt_env())
    if out.returncode != 0:
        raise xh.Failure("apt-get cannot install the package:\n" + out.stdout + out.stderr)
    changes = [line.split()[1] for line in out.stdout.splitlines() if line.startswith(("Inst ", "Remv "))]
    return [name for name in changes if name != debpackage.NAME]


def headless(args):
    return subprocess.run([PROGRAM, *args], env=xh.headless_env(), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=60)


def try_installed_program(work, version):
    status = subprocess.run(["dpkg-query", "--show", "--showformat=${Version}", debpackage.NAME],
                            capture_output=True, text=True, timeout=60).stdout
    xh.check(status == f"{version}-1", f"installed version {status!r}")

    answer = headless(["--version"])
    xh.check(answer.returncode == 0 and answer.stdout.strip().splitlines()[-1] == f"tarvex {version}",
             f"--version: code {answer.returncode}, output {answer.stdout!r} {answer.stderr!r}")
    answer = headless(["--help"])
    xh.check(answer.returncode == 0 and "--version" in answer.stdout, f"--help: {answer.stdout!r}")
    answer = headless(["--no-such-option"])
    xh.check(answer.returncode == 2 and "no-such-option" in answer.stderr,
             f"a bad argument: code {answer.returncode}, {answer.stderr!r}")
    man = subprocess.run(["man", "-w", "tarvex"], capture_output=True, text=True, timeout=60)
    xh.check(man.stdout.strip() == "/usr/share/man/man1/tarvex.1.gz", f"man -w tarvex: {man.stdout!r}")
    xh.log("installed program answers: ok")

    xh.check_installed_program(PROGRAM, work)
    xh.log("installed program window: ok")


def remove():
    """Purges the package; returns apt-get's result."""
    result = subprocess.run(["apt-get", "-o", "DPkg::Lock::Timeout=120", "-y", "purge", debpackage.NAME],
                            capture_output=True, text=True, timeout=600, env=apt_env())
    xh.log(f"apt-get purge: exit code {result.returncode}")
    return result


def main(work):
    folder, version = sys.argv[1:3]
    if os.geteuid() != 0:
        skip("installing a package needs root")
    if installed():
        skip(f"a {debpackage.NAME} package is installed on this machine; not touching it")
    deb = debpackage.find(folder)
    present = [path for path in debpackage.files(deb) if os.path.lexists(path)]
    if present:
        skip(f"files of the package are on the machine already, installing would replace them: {present}")
    others = other_packages_needed(deb)
    if others:
        skip(f"installing would bring in other packages as well, which would stay: {others}")
    xh.skip_if_an_instance_runs()

    before = usr_paths()
    entries = sorted(debpackage.contents(deb))
    failure = None
    try:
        result = subprocess.run([*APT, "install", os.path.abspath(deb)], capture_output=True, text=True,
                                timeout=600, env=apt_env())
        xh.check(result.returncode == 0, "apt-get install failed:\n" + result.stdout + result.stderr)
        xh.log("apt-get install: ok")
        try_installed_program(work, version)
    except xh.Failure as e:
        failure = e
    finally:
        removal = remove()

    if failure is not None:
        raise failure
    xh.check(removal.returncode == 0, "apt-get purge failed:\n" + removal.stdout + removal.stderr)
    xh.check(not installed(), "the package is still known to dpkg after the purge")
    left = [path for path in entries if path not in before and os.path.lexists(path)]
    xh.check(not left, f"left in /usr after the purge: {left}")
    new = sorted(usr_paths() - before)
    named = [path for path in new if "tarvex" in path]
    xh.check(not named, f"new in /usr after the purge: {named}")
    if new:
        xh.log(f"note: other paths appeared in /usr meanwhile (not this package's): {new[:20]}")
    xh.log("removed; nothing of the package left in /usr")


if __name__ == "__main__":
    xh.run(main)
