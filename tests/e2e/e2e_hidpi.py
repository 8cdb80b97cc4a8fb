#!/usr/bin/env python3
"""The real program on a 192 dpi screen: everything twice the size it is at
96 dpi, laid out the same, and no text cut off.

Qt 5.15's xcb plugin takes the screen's DPI from the Xft.dpi resource or,
without one (as here), from the X screen's size in millimetres, which Xvfb
derives from -dpi; with high-DPI scaling on, the scale factor is that DPI
over 96, rounded. So the program is started once on a 96 dpi and once on a
192 dpi server, with no scaling variable set, and the two windows compared in
the screen's own pixels: the window's size, where its parts begin, the pixel
height of its texts, and the extent of every text of the static parts (the
table header and the panel below the table).

usage: e2e_hidpi.py <path of the program>
"""

import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xharness as xh  # noqa: E402

# Any of these would scale the window by itself, whatever the screen.
SCALING_VARIABLES = ("QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                     "QT_ENABLE_HIGHDPI_SCALING", "QT_FONT_DPI", "QT_USE_PHYSICAL_DPI",
                     "QT_SCALE_FACTOR_ROUNDING_POLICY", "QT_DEVICE_PIXEL_RATIO")
# Room for the window at twice its size.
SCREEN = (2560, 1600)


class Window:
    """What one run shows: the window's size and its picture as grey rows."""

    def __init__(self, dpi, geometry, rows):
        self.dpi = dpi
        self.width, self.height = geometry[2], geometry[3]
        self.rows = rows

    def band(self, top, bottom, left=0, right=None):
        return [row[left:right] for row in self.rows[top:bottom]]


def screen_resolution(x):
    out = subprocess.run(["xdpyinfo", "-display", x.display], capture_output=True, text=True, timeout=30,
                         check=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("resolution:"):
            return line.split()[1]
    raise xh.Failure("xdpyinfo reports no resolution")


def text_boxes(rows, ink, gap):
    """The texts in a band of the picture: lines of rows with ink, each cut into
    items at blank runs wider than `gap` columns. (left, top, right, bottom),
    right and bottom exclusive."""
    inked = [[ink(v) for v in row] for row in rows]
    boxes = []
    for top, bottom in xh.ink_lines(inked):
        line = inked[top:bottom]
        for left, right in xh.ink_runs([any(column) for column in zip(*line)], gap):
            # The rows of this item alone: a short item in a tall line.
            lit = xh.ink_lines([row[left:right] for row in line])
            boxes.append((left, top + lit[0][0], right, top + lit[-1][1]))
    return boxes


def dark(v):
    # The panel is #eeeeee; thin strokes of small text are lighter than black.
    return v < 170


def light(v):
    return v > 170


def header_height(window):
    """Rows from the top that belong to the dark header gradient."""
    y = 0
    while y < window.height and sum(window.rows[y]) < window.width * 120:
        y += 1
    return y


def panel_top(window):
    """First row of the grey panel below the table: walk up from the bottom
    until a row is mostly not the panel's colour."""
    background = window.rows[-3][-3]
    y = window.height - 1
    while y > 0 and sum(1 for v in window.rows[y - 1] if abs(v - background) > 8) < window.width * 6 // 10:
        y -= 1
    return y


def static_texts(window):
    """The texts of the parts that do not change while the program runs."""
    scale = window.dpi // 96
    header = header_height(window)
    panel = panel_top(window)
    split = window.width * 45 // 100  # the banner left of it, the check boxes right
    gap = 6 * scale
    # The last column stretches to the window's edge, less a scroll bar once
    # the table has more rows than it shows: its header text moves with that.
    fixed_columns = window.width * 85 // 100
    return {
        "header": [box for box in text_boxes(window.band(0, header), light, gap) if box[0] < fixed_columns],
        "banner": text_boxes(window.band(panel, window.height, 0, split), dark, gap),
        "check boxes": [(l + split, t, r + split, b)
                        for l, t, r, b in text_boxes(window.band(panel, window.height, split), dark, gap)],
    }, header, panel


def settled_picture(x, wid, work, dpi):
    """The window's picture once two shots in a row show the same static parts."""
    geometry = x.geometry(wid)
    previous = None
    deadline = time.monotonic() + 30
    while True:
        shot = x.screenshot(os.path.join(work, f"window-{dpi}dpi.png"))
        window = Window(dpi, geometry, xh.grey_pixels(shot, geometry))
        texts = static_texts(window)[0]
        if texts == previous and all(texts.values()):
            return window
        if time.monotonic() > deadline:
            raise xh.Failure(f"the window at {dpi} dpi did not settle within 30 s: {texts}")
        previous = texts
        time.sleep(0.5)


def run_at(program_path, work, dpi):
    x = xh.XServer(work, width=SCREEN[0], height=SCREEN[1], dpi=dpi)
    program = None
    try:
        resolution = screen_resolution(x)
        xh.log(f"{dpi} dpi server: resolution {resolution}")
        xh.check(resolution == f"{dpi}x{dpi}", f"Xvfb -dpi {dpi} reports {resolution}")
        program = xh.Program(program_path, x, work, f"{dpi}dpi", unset=SCALING_VARIABLES)
        wid = x.wait_for_window(xh.MAIN_TITLE, program, pid=program.pid)
        window = settled_picture(x, wid, work, dpi)
        xh.close_and_wait(x, program, wid)
        return window
    finally:
        if program is not None:
            program.kill()
        x.stop()


def near(value, expected, tolerance):
    return abs(value - expected) <= tolerance


def main(work):
    program_path = sys.argv[1]
    xh.skip_if_an_instance_runs()
    normal = run_at(program_path, work, 96)
    high = run_at(program_path, work, 192)

    xh.log(f"window: {normal.width}x{normal.height} at 96 dpi, {high.width}x{high.height} at 192 dpi")
    xh.check((high.width, high.height) == (2 * normal.width, 2 * normal.height),
             "the window is not twice as large at 192 dpi")

    texts_n, header_n, panel_n = static_texts(normal)
    texts_h, header_h, panel_h = static_texts(high)
    xh.log(f"header height {header_n} / {header_h} px, panel top {panel_n} / {panel_h} px")
    xh.check(near(header_h, 2 * header_n, 2), "the table header is not twice as high")
    xh.check(near(panel_h, 2 * panel_n, 2), "the panel below the table does not begin twice as low")

    for part, boxes_n in texts_n.items():
        boxes_h = texts_h[part]
        xh.log(f"{part}: 96 dpi {boxes_n}")
        xh.log(f"{part}: 192 dpi {boxes_h}")
        xh.check(len(boxes_n) == len(boxes_h) and boxes_n,
                 f"{part}: {len(boxes_n)} texts at 96 dpi, {len(boxes_h)} at 192 dpi")
        for (l1, t1, r1, b1), (l2, t2, r2, b2) in zip(boxes_n, boxes_h):
            # Glyphs are hinted at each size on its own: a pixel or two either way.
            xh.check(near(l2, 2 * l1, 4) and near(t2, 2 * t1, 4),
                     f"{part}: a text at {l1},{t1} (96 dpi) is at {l2},{t2} at 192 dpi")
            xh.check(near(r2 - l2, 2 * (r1 - l1), max(4, (r1 - l1) // 10)),
                     f"{part}: a text {r1 - l1} px wide at 96 dpi is {r2 - l2} px wide at 192 dpi: cut off?")
            xh.check(near(b2 - t2, 2 * (b1 - t1), 3),
                     f"{part}: a text {b1 - t1} px high at 96 dpi is {b2 - t2} px high at 192 dpi")


if __name__ == "__main__":
    xh.run(main)
