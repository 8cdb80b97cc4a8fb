#!/usr/bin/env python3
"""The start-up ping of the real program, seen by a forwarding HTTP proxy that
this test runs on 127.0.0.1: one request per start that gets a window, none
from a second start that the single-instance guard turns away.

usage: e2e_ping_once.py <program> <counter host> <site id> <tool host>
"""

import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402


class Recorder(BaseHTTPRequestHandler):
    """Answers every request with 200 and keeps its request line and headers."""

    def do_GET(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        with self.server.lock:
            self.server.seen.append((self.requestline, list(self.headers.items()), body))
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    def log_message(self, *args):
        pass


def main(work):
    exe, counter, site, tool = sys.argv[1:5]
    xh.skip_if_an_instance_runs()

    proxy = ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    proxy.seen = []
    proxy.lock = threading.Lock()
    threading.Thread(target=proxy.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()

    def count():
        with proxy.lock:
            return len(proxy.seen)

    # The programs reach the counter only through this proxy on loopback.
    os.environ["http_proxy"] = f"http://127.0.0.1:{proxy.server_address[1]}"
    os.environ["no_proxy"] = ""

    x = xh.XServer(work)
    first = second = None
    try:
        first = xh.Program(exe, x, work, "first")
        wid = x.wait_for_window(xh.MAIN_TITLE, first, pid=first.pid)
        xh.check(xh.wait_until(lambda: count() >= 1, 20), "the first start sent no request")
        time.sleep(1)
        xh.check(count() == 1, f"the first start sent {count()} requests")

        line, headers, body = proxy.seen[0]
        expected = f"GET http://{counter}/go1?id={site}&pvFlag=1 HTTP/1.1"
        xh.check(line == expected, f"request line {line!r}, expected {expected!r}")
        referers = [v for k, v in headers if k == "referer"]
        xh.check(referers == [f"http://{tool}"], f"referer headers {referers!r} in {headers!r}")
        xh.check(body == b"", f"a body was sent: {body!r}")

        second = xh.Program(exe, x, work, "second")
        box = x.wait_for_window(xh.BOX_TITLE, second, pid=second.pid)
        time.sleep(1)
        x.press(box, "Return")
        code = second.wait(15)
        xh.check(code == 0, f"the second start exited with {code}")
        time.sleep(1)
        xh.check(count() == 1, f"{count()} requests after the second start; it must send none")

        x.close_window(wid)
        code = first.wait(20)
        xh.check(code == 0, f"closing the window gave exit code {code}")
        xh.check(count() == 1, f"{count()} requests in all")
        xh.log("one ping per instance that got a window: ok")
    finally:
        for p in (second, first):
            if p is not None:
                p.kill()
        x.stop()
        proxy.shutdown()
        proxy.server_close()


if __name__ == "__main__":
    xh.run(main)
