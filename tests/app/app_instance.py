#!/usr/bin/env python3
"""The single-instance guard with the real program on a virtual X server:
the lock goes with a killed instance; another user's instance never decides a
start; a second start of the same user is turned away however it was started;
places another user planted are passed over; and when every place is taken,
the program says so and starts unguarded.

Run as root, it starts instances as a temporary second user; otherwise those
parts cannot run and the test reports a skip (after checking the rest).

usage: app_instance.py <path of the program>
"""

import os
import pwd
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402

# Another way of starting the program: no runtime folder, another home and
# temporary folder, as after su or over ssh.
OTHER_WAY = {"extra_env": {"HOME": "/", "TMPDIR": "/var/tmp"}, "unset": ("XDG_RUNTIME_DIR",)}


def second_start_turned_away(x, exe, work, tag, user=None):
    """A second start shows the box, no window, and exits 0 once dismissed."""
    second = xh.Program(exe, x, work, tag, user=user, **OTHER_WAY)
    try:
        box = x.wait_for_window(xh.BOX_TITLE, second, pid=second.pid)
        xh.check(not x.windows(xh.MAIN_TITLE, second.pid), f"{tag}: a main window was opened")
        x.press(box, "Return")
        code = second.wait(20)
        xh.check(code == 0, f"{tag}: exit code {code}; output:\n{second.output()}")
    finally:
        second.kill()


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
        second_start_turned_away(x, exe, work, "after-kill-second")
        xh.close_and_wait(x, again, wid)
    finally:
        again.kill()
    xh.log("lock freed by SIGKILL; a second start, started another way, turned away: ok")


def users_are_apart(x, exe, work, user):
    """Root's instance runs; the user's first start gets a window, the user's
    second start the box."""
    mine = theirs = None
    try:
        mine = xh.Program(exe, x, work, "root-instance")
        x.wait_for_window(xh.MAIN_TITLE, mine, pid=mine.pid)
        theirs = xh.Program(exe, x, work, "user-first", user=user)
        wid = x.wait_for_window(xh.MAIN_TITLE, theirs, pid=theirs.pid)
        xh.check(not x.windows(xh.BOX_TITLE), "the other user's start was turned away")
        xh.check(len(x.windows(xh.MAIN_TITLE)) == 2, "not two main windows")
        second_start_turned_away(x, exe, work, "user-second", user=user)
        xh.close_and_wait(x, theirs, wid)
        xh.check(mine.running(), "our instance ended with theirs")
    finally:
        for p in (theirs, mine):
            if p is not None:
                p.kill()
    xh.log("another user's instance: ok; that user's second start turned away: ok")


def plant(path, link_to=None):
    """Plants, as root, what another user could leave at a lock place."""
    if link_to is not None:
        os.symlink(link_to, path)
    else:
        os.mkdir(path)
        os.chmod(path, 0o777)


def planted_places_passed_over(x, exe, work, user, uid):
    victim = os.path.join(work, "victim")
    os.mkdir(victim, 0o700)
    os.chown(victim, uid, -1)
    planted = [xh.lock_folder(uid, 0), xh.lock_folder(uid, 1)]
    plant(planted[0], link_to=victim)
    plant(planted[1])
    first = None
    try:
        first = xh.Program(exe, x, work, "planted-first", user=user)
        wid = x.wait_for_window(xh.MAIN_TITLE, first, pid=first.pid)
        xh.check(not x.windows(xh.BOX_TITLE), "a box at the first start")
        second_start_turned_away(x, exe, work, "planted-second", user=user)
        xh.check(os.listdir(victim) == [], "something was made through the planted link")
        xh.check(os.listdir(planted[1]) == [], "the planted folder was used")
        st = os.lstat(planted[1])
        xh.check(st.st_uid == 0 and st.st_mode & 0o777 == 0o777, "the planted folder was changed")
        xh.check(xh.lock_held(os.path.join(xh.lock_folder(uid, 2), xh.LOCK_NAME)),
                 "the lock is not in the next free place")
        xh.close_and_wait(x, first, wid)
    finally:
        if first is not None:
            first.kill()
    xh.log("places planted by another user passed over: ok")


def every_place_taken(x, exe, work, user, uid):
    """Nowhere to keep the lock: a box says so, then the program starts."""
    remove_places(uid)
    for c in range(xh.LOCK_FOLDER_CANDIDATES):
        plant(xh.lock_folder(uid, c))
    program = None
    try:
        program = xh.Program(exe, x, work, "unguarded", user=user)
        box = x.wait_for_window(xh.BOX_TITLE, program, pid=program.pid)
        xh.check(not x.windows(xh.MAIN_TITLE, program.pid), "the window came before the box")
        x.press(box, "Return")
        wid = x.wait_for_window(xh.MAIN_TITLE, program, pid=program.pid)
        xh.close_and_wait(x, program, wid)
    finally:
        if program is not None:
            program.kill()
    xh.log("every place taken: the box, then an unguarded start: ok")


def remove_places(uid):
    for c in range(xh.LOCK_FOLDER_CANDIDATES):
        path = xh.lock_folder(uid, c)
        if os.path.islink(path):
            os.unlink(path)
        elif os.path.isdir(path):
            shutil.rmtree(path, ignore_errors=True)


def main(work):
    exe = sys.argv[1]
    xh.skip_if_an_instance_runs()
    x = xh.XServer(work)
    try:
        lock_freed_by_sigkill(x, exe, work)
        if os.geteuid() != 0:
            raise xh.Skipped("another user's instances and plants: needs root to start a second user")
        user = f"tvx{os.getpid()}"
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user],
                       check=True, timeout=30)
        uid = pwd.getpwnam(user).pw_uid
        try:
            xh.check(uid != 0, "the test user is root")
            remove_places(uid)  # a user ID used before may have left its folders
            users_are_apart(x, exe, work, user)
            remove_places(uid)
            planted_places_passed_over(x, exe, work, user, uid)
            every_place_taken(x, exe, work, user, uid)
        finally:
            remove_places(uid)
            subprocess.run(["userdel", user], timeout=30)
    finally:
        x.stop()


if __name__ == "__main__":
    xh.run(main)
