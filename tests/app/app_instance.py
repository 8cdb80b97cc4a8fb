#!/usr/bin/env python3
"""The single-instance guard with the real program on a virtual X server:
the lock goes with a killed instance, another user's instance does not count,
and a link planted at the lock path is not followed.

usage: app_instance.py <path of the program>
"""

import os
import pwd
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402


def close_and_wait(x, program, wid):
    x.close_window(wid)
    code = program.wait(20)
    xh.check(code == 0, f"closing the window gave exit code {code}; output:\n{program.output()}")


def lock_freed_by_sigkill(x, exe, work):
    first = xh.Program(exe, x, work, "killed")
    try:
        x.wait_for_window(xh.MAIN_TITLE, first, pid=first.pid)
        xh.check(xh.instance_lock_held(), "a running instance holds no lock")
        first.kill()
        xh.check(not xh.instance_lock_held(), "the lock outlived the killed instance")
    finally:
        first.kill()

    again = xh.Program(exe, x, work, "after-kill")
    try:
        wid = x.wait_for_window(xh.MAIN_TITLE, again, pid=again.pid)
        xh.check(not x.windows(xh.BOX_TITLE), "the start after the kill was turned away")
        close_and_wait(x, again, wid)
    finally:
        again.kill()
    xh.log("lock freed by SIGKILL: ok")


def another_users_instance_starts(x, exe, work):
    if os.geteuid() != 0:
        xh.log("another user: skipped (needs root)")
        return
    user = f"tvx{os.getpid()}"
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user],
                   check=True, timeout=30)
    mine = theirs = None
    try:
        xh.check(pwd.getpwnam(user).pw_uid != 0, "the test user is root")
        mine = xh.Program(exe, x, work, "root-instance")
        x.wait_for_window(xh.MAIN_TITLE, mine, pid=mine.pid)
        theirs = xh.Program(exe, x, work, "user-instance", user=user)
        wid = x.wait_for_window(xh.MAIN_TITLE, theirs, pid=theirs.pid)
        xh.check(not x.windows(xh.BOX_TITLE), "the other user's start was turned away")
        xh.check(len(x.windows(xh.MAIN_TITLE)) == 2, "not two main windows")
        close_and_wait(x, theirs, wid)
        xh.check(mine.running(), "our instance ended with theirs")
    finally:
        for p in (theirs, mine):
            if p is not None:
                p.kill()
        subprocess.run(["userdel", user], timeout=30)
    xh.log("another user's instance: ok")


def planted_link_not_followed(x, exe, work):
    path = xh.LOCK_FILE
    # Only a stale file of our own may be replaced by the planted link.
    if os.path.lexists(path):
        st = os.lstat(path)
        if st.st_uid != os.geteuid() or xh.instance_lock_held():
            xh.log("planted link: skipped (the lock file belongs to someone else)")
            return
        os.unlink(path)
    target = os.path.join(work, "victim")
    with open(target, "w") as f:
        f.write("unchanged\n")
    os.chmod(target, 0o644)
    os.symlink(target, path)
    program = None
    try:
        program = xh.Program(exe, x, work, "planted")
        wid = x.wait_for_window(xh.MAIN_TITLE, program, pid=program.pid)
        xh.check(os.path.islink(path), "the planted link was replaced")
        with open(target) as f:
            xh.check(f.read() == "unchanged\n", "the link target was written")
        st = os.stat(target)
        xh.check(st.st_mode & 0o777 == 0o644, "the link target's mode changed")
        close_and_wait(x, program, wid)
    finally:
        if program is not None:
            program.kill()
        if os.path.islink(path):
            os.unlink(path)
    xh.log("planted link: ok")


def main(work):
    exe = sys.argv[1]
    xh.skip_if_an_instance_runs()
    x = xh.XServer(work)
    try:
        lock_freed_by_sigkill(x, exe, work)
        another_users_instance_starts(x, exe, work)
        planted_link_not_followed(x, exe, work)
    finally:
        x.stop()


if __name__ == "__main__":
    xh.run(main)
