#!/usr/bin/env python3
"""The real program's start-up ping answered without end by a server on
127.0.0.1 that stands in as its HTTP proxy: once with a body that never ends,
once with a gzip bomb. Over 20 s the program's resident memory grows by less
than 20 MB, and its window keeps answering all the while; the bomb's program
holds no more than the plain answer's. As root it runs in a network
namespace of its own.

usage: e2e_ping_reply.py <program>
"""

import os
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import xharness as xh  # noqa: E402

WATCH_SECONDS = 20
GROWTH_LIMIT_KB = 20 * 1024
SETTLE_SECONDS = 5
RUNAWAY_KB = 200 * 1024  # an answer that is kept shows long before this
SEND_SECONDS = 40  # the server stops on its own after this


def gzip_bomb():
    """The start of a gzip stream of zeros and a part that can follow it any
    number of times: about 1 KB that inflates to 1 MB."""
    deflate = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    start = deflate.compress(zeros) + deflate.flush(zlib.Z_SYNC_FLUSH)
    start += deflate.compress(zeros) + deflate.flush(zlib.Z_SYNC_FLUSH)
    # After 32 KB of zeros every later block refers to zeros only, so one of
    # them may be repeated without end.
    part = deflate.compress(zeros) + deflate.flush(zlib.Z_SYNC_FLUSH)
    return start, part * 64


class EndlessAnswer(BaseHTTPRequestHandler):
    """Answers a GET with 200 and a body that runs until the client goes (or
    the time is up), plain or gzip-encoded."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        server = self.server
        with server.lock:
            server.requests += 1
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        if server.gzip:
            self.send_header("Content-Encoding", "gzip")
        self.end_headers()  # no length: the body ends with the connection
        start, part = gzip_bomb() if server.gzip else (b"", bytes(256 * 1024))
        deadline = time.monotonic() + SEND_SECONDS
        try:
            self.wfile.write(start)
            while time.monotonic() < deadline and not server.stopping:
                self.wfile.write(part)
                server.sent += len(part)
        except OSError:
            with server.lock:
                server.client_went = True
        self.close_connection = True

    def log_message(self, *args):
        pass


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise xh.Failure(f"no VmRSS for process {pid}")


def watch(x, exe, work, gzip):
    kind = "gzip bomb" if gzip else "endless body"
    server = ThreadingHTTPServer(("127.0.0.1", 0), EndlessAnswer)
    server.daemon_threads = True
    server.gzip, server.lock, server.requests, server.sent = gzip, threading.Lock(), 0, 0
    server.stopping, server.client_went = False, False
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    os.environ["http_proxy"] = f"http://127.0.0.1:{server.server_address[1]}"
    os.environ["no_proxy"] = ""
    program = None
    try:
        # A sanitised build keeps freed memory aside for a while (256 MB by
        # default), which would show as growth; a smaller quarantine still
        # finds a use after free.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))
        program = xh.Program(exe, x, work, kind.replace(" ", "-"), extra_env={"ASAN_OPTIONS": asan})
        wid = x.wait_for_window(xh.MAIN_TITLE, program, pid=program.pid)
        xh.check(xh.wait_until(lambda: server.requests >= 1, 30), f"{kind}: the program sent no request")
        # The answer is cut: the client goes. Meanwhile an answer that is
        # kept would show at once; stop it before it takes the machine's
        # memory.
        first = rss_kb(program.pid)

        def cut():
            grown = rss_kb(program.pid) - first
            xh.check(grown < RUNAWAY_KB, f"{kind}: resident memory grew by {grown} kB while the answer came "
                                         f"({server.sent >> 20} MB of body sent)")
            return server.client_went

        xh.check(xh.wait_until(cut, 20), f"{kind}: the program still takes the answer after 20 s "
                                          f"({server.sent >> 20} MB of body sent)")
        # The window's own first rows settle; from here on the memory is watched.
        time.sleep(SETTLE_SECONDS)
        base = peak = rss_kb(program.pid)
        slowest = 0.0
        end = time.monotonic() + WATCH_SECONDS
        while time.monotonic() < end:
            xh.check(program.running(), f"{kind}: the program ended:\n{program.output()}")
            peak = max(peak, rss_kb(program.pid))
            xh.check(peak - base < GROWTH_LIMIT_KB,
                     f"{kind}: resident memory grew from {base} kB to {peak} kB "
                     f"({server.sent >> 20} MB of body sent)")
            answered = x.ping(wid, 10)
            xh.check(answered is not None, f"{kind}: the window did not answer a ping within 10 s")
            slowest = max(slowest, answered)
            time.sleep(0.5)
        xh.log(f"{kind}: the answer was cut after {server.sent >> 10} kB of body; then VmRSS {base} kB, "
               f"peak {peak} kB over {WATCH_SECONDS} s; slowest ping answer {slowest * 1000:.0f} ms")
        xh.check(server.requests == 1, f"{kind}: {server.requests} requests")
        x.close_window(wid)
        code = program.wait(30)
        xh.check(code == 0, f"{kind}: closing the window gave exit code {code}")
        return peak
    finally:
        server.stopping = True
        if program is not None:
            program.kill()
        server.shutdown()
        server.server_close()


def main(work):
    exe = sys.argv[1]
    xh.skip_if_an_instance_runs()
    # The window's table grows with every socket of the machine; in a network
    # namespace of its own it holds only this test's, so what the memory
    # shows is the answer's doing.
    if xh.private_network():
        xh.log("in a network namespace of its own")
    x = xh.XServer(work)
    try:
        plain = watch(x, exe, work, gzip=False)
        bomb = watch(x, exe, work, gzip=True)
        # The same program, the same start; only the answer differs. A bomb
        # inflated before the cut stays in the figure after it.
        xh.check(bomb - plain < GROWTH_LIMIT_KB,
                 f"the gzip bomb's program holds {bomb - plain} kB more than the plain answer's")
    finally:
        x.stop()


if __name__ == "__main__":
    xh.run(main)
