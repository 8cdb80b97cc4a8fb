#!/usr/bin/env python3
"""The real program on a virtual X server: its window, what it shows, a second
start that is turned away, and closing the window.

usage: e2e_window.py <path of the program>
"""

import collections
import os
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xharness as xh  # noqa: E402


def chinese_renders(shot, geometry):
    """The check box texts are glyphs, not a row of identical boxes: cut the
    area right of the banner into glyph blobs and look at how varied they are."""
    x, y, w, h = geometry
    # Below the table: walk up from the bottom edge until a row is mostly not
    # the window's background (the table's frame, scroll bar or rows).
    half = xh.grey_pixels(shot, (x, y + h // 2, w, h - h // 2))
    background = half[-3][-3]
    top = len(half) - 1
    while top > 0 and sum(1 for v in half[top - 1] if abs(v - background) > 8) < w * 6 // 10:
        top -= 1
    xh.check(len(half) - top >= 30, "found no room below the table")
    xh.log(f"check box area starts {h - len(half) + top} px below the window top")
    # The check boxes sit right of the banner.
    rows = [row[w * 45 // 100:] for row in half[top:]]
    shapes = xh.glyph_shapes(rows)
    counts = collections.Counter(shapes)
    most = counts.most_common(1)[0][1] if counts else 0
    xh.log(f"check box area: {len(shapes)} blobs, {len(counts)} distinct shapes, commonest {most}")
    xh.check(len(shapes) >= 10, f"only {len(shapes)} glyph blobs in the check box area")
    xh.check(len(counts) >= 10, f"only {len(counts)} distinct shapes in the check box area")
    xh.check(most * 10 <= len(shapes) * 3,
             f"one shape makes {most} of {len(shapes)} blobs: the texts look like boxes")


def main(work):
    program_path = sys.argv[1]
    xh.skip_if_an_instance_runs()
    x = xh.XServer(work)
    first = None
    try:
        first = xh.Program(program_path, x, work, "first")
        wid = x.wait_for_window(xh.MAIN_TITLE, first, pid=first.pid)
        xh.check(x.window_name(wid) == xh.MAIN_TITLE, "window title differs")
        geometry = x.geometry(wid)
        xh.log(f"main window {wid} at {geometry}")
        xh.check(geometry[2] >= 300 and geometry[3] >= 300, f"window too small: {geometry}")

        # The window is painted, its texts included; it may take a while on a
        # busy machine.
        def painted():
            xh.check(first.running(), "the program ended on its own:\n" + first.output())
            shot = x.screenshot(os.path.join(work, "window.png"))
            colours = xh.unique_colours(shot, geometry)
            xh.log(f"{colours} colours in the window")
            xh.check(colours > 16, f"the window looks blank ({colours} colours)")
            chinese_renders(shot, geometry)

        def painted_now():
            try:
                painted()
                return True
            except xh.Failure as e:
                xh.log(f"not yet: {e}")
                return False

        if not xh.wait_until(painted_now, 60, step=1):
            painted()  # fails with what is still wrong

        # A second start: the box, exit code 0 once dismissed, no second window.
        second = xh.Program(program_path, x, work, "second")
        box = x.wait_for_window(xh.BOX_TITLE, second, pid=second.pid)
        xh.check(x.window_name(box) == xh.BOX_TITLE, "box caption differs")
        # Its text is glyphs too: the box is made before any font is set up.
        box_shot = x.screenshot(os.path.join(work, "second.png"))
        box_shapes = xh.glyph_shapes(xh.grey_pixels(box_shot, x.geometry(box)))
        box_counts = collections.Counter(box_shapes)
        xh.log(f"box: {len(box_shapes)} blobs, {len(box_counts)} distinct shapes")
        xh.check(len(box_counts) >= 7, "the box text looks like boxes or is missing")
        xh.check(box_counts.most_common(1)[0][1] * 10 <= len(box_shapes) * 4, "the box text repeats one shape")
        xh.check(second.running(), "the second start did not wait for the box to be dismissed")
        xh.check(not x.windows(xh.MAIN_TITLE, second.pid), "the second start opened a main window")
        x.press(box, "Return")
        code = second.wait(15)
        xh.check(code == 0, f"the second start exited with {code}; output:\n{second.output()}")
        xh.check(len(x.windows(xh.MAIN_TITLE)) == 1, "not exactly one main window after the second start")
        xh.check(first.running(), "the first instance ended when the second was turned away")

        # Closing the window ends the program with code 0.
        xh.close_and_wait(x, first, wid)
        xh.check(not x.windows(xh.MAIN_TITLE), "a main window is still there")
    finally:
        if first is not None:
            first.kill()
        x.stop()


if __name__ == "__main__":
    xh.run(main)
