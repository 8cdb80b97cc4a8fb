#!/usr/bin/env python3
"""The frozen table against ss, an independent reader of the same sockets.

A quiet load of a few hundred endpoints is set up by processes of this test:
a dual-stack listener (shared with a child process) with IPv4 clients, a
v6-only listener with IPv6 clients, IPv4 and v4-mapped listeners, UDP sockets
of every kind, and a dual-stack and an IPv4 listener owned by another user
with clients of their own. The real window with its real worker reads the
table (table_reader, on the offscreen platform), ticks the freeze box once
every row of the load is there and has lived through two ageing passes, and
reads `ss -H -tuanp` (both families) at that moment. The rows of the load
must then agree exactly: protocol, addresses, ports, state and PID, with
TIME-WAIT left out and ss's IPv6 rows taken as the table takes them (a
dual-stack [::] as 0.0.0.0, v4-mapped addresses as IPv4, pure IPv6 and
v6-only rows left out). Names must be the executable's file name (ss prints
the 15-byte command name), and no row of the load may go while it stands.

Run as root it reads the table twice: as root, and as the unprivileged user
nobody, who sees the real PID of its own processes and PID 0 for everyone
else's. Run as another user it reads once, as that user, and the other
user's listener belongs to that user too.

As root, all of it runs in a network namespace of its own, with loopback up:
the kernel's tables then hold the load and nothing else, so the sockets that
other programs on the machine open and close (tens of thousands on a busy
build machine, enough to stretch the worker's cycle past the 10 s age limit
in a debug build) neither slow the table down nor come into the comparison.
The owner walk still sees every process of the machine.

usage: table_vs_ss.py <table_reader> <socket holder>
"""

import collections
import os
import pwd
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xharness import private_network  # noqa: E402

CLIENTS_OF_DUAL = 100      # IPv4 clients of the shared dual-stack listener
SELF_CLIENTS = 20          # connections of the v6-only holder to its own listeners, each family
CLIENTS_OF_OTHER_USER = 30  # IPv4 clients of each of the other user's listeners
AGEING_PASSES = 2
READER_TIMEOUT_S = 60
UNPRIVILEGED = "nobody"

# ss state names as the table names them (TIME-WAIT is never shown).
SS_STATES = {"ESTAB": "ESTAB", "SYN-SENT": "SYN_SENT", "SYN-RECV": "SYN_RCVD", "FIN-WAIT-1": "FIN_WAIT1",
             "FIN-WAIT-2": "FIN_WAIT2", "CLOSE-WAIT": "CLOSE", "CLOSING": "CLOSING", "LAST-ACK": "LAST ACK",
             "LISTEN": "LISTEN", "UNCONN": "CLOSED"}
USER_ENTRY = re.compile(r'\("((?:[^"\\]|\\.)*)",pid=(\d+),fd=\d+\)')


class Failure(Exception):
    pass


def log(message):
    print(message, flush=True)


class Holder:
    """One socket holder process; its sockets as it reports them."""

    def __init__(self, path, tag, items, user=None):
        self.tag = tag
        self.user = user
        self.tcp, self.udp = [], []
        self.child = None
        self.accepted = 0
        kwargs = {}
        if user is not None:
            entry = pwd.getpwnam(user)
            kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
        try:
            self.proc = subprocess.Popen([path, *items], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True, **kwargs)
        except OSError as e:
            raise Failure(f"holder {tag} could not start: {e}")
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def _next(self, deadline, waiting_for):
        try:
            line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise Failure(f"holder {self.tag}: no {waiting_for} within its time")
        if line is None or line.startswith("error"):
            raise Failure(f"holder {self.tag} failed while waiting for {waiting_for}: {line}")
        return line

    def wait_ready(self, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            line = self._next(deadline, "ready")
            word, _, value = line.partition(" ")
            if word == "tcp":
                self.tcp.append(int(value))
            elif word == "udp":
                self.udp.append(int(value))
            elif word == "child":
                self.child = int(value)
            elif word == "ready":
                return self

    def wait_accepted(self, count, timeout=30):
        deadline = time.monotonic() + timeout
        while self.accepted < count:
            line = self._next(deadline, f"{count} accepted connections")
            if line.startswith("accepted "):
                self.accepted = int(line.split()[1])

    def pids(self):
        return [self.proc.pid] + ([self.child] if self.child else [])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)


class Load:
    """The holders, and who owns which row of the load."""

    def __init__(self, holder_path):
        self.holder_path = holder_path
        self.holder_name = os.path.basename(holder_path)
        self.holders = []
        self.owner_of_port = {}   # ("TCP"|"UDP", port) -> holder of the listener or socket
        self.client_of_port = {}  # listener port -> holder of its clients
        self.rows = 0             # rows the table must show

    def start(self, other_user):
        h = self._start("dual-stack", ["tcp6,::,0", "udp6,::,0", "udp4,127.0.0.1", "--share"])
        self.dual_port = h.tcp[0]
        self.rows += 3
        v6 = self._start("v6-only",
                         ["tcp6,::,1", "udp6,::,1", "tcp4,127.0.0.1", "tcp6,::ffff:127.0.0.1,0",
                          "udp6,::ffff:127.0.0.1,0", f"to6,#0,{SELF_CLIENTS}", f"to4,#1,{SELF_CLIENTS}"])
        self.client_of_port[v6.tcp[1]] = v6
        # The IPv4 listener, the mapped listener and UDP socket, and both ends
        # of the IPv4 connections; nothing of the IPv6 ones.
        self.rows += 3 + 2 * SELF_CLIENTS
        other = self._start("other-user", ["tcp6,::,0", "tcp4,127.0.0.1", "udp4,127.0.0.1",
                                                        "udp6,::,0"], user=other_user)
        self.rows += 4
        clients = self._start("clients", [f"to4,{self.dual_port},{CLIENTS_OF_DUAL}"])
        self.client_of_port[self.dual_port] = clients
        self.rows += 2 * CLIENTS_OF_DUAL
        other_clients = self._start("other-user-clients",
                                    [f"to4,{other.tcp[0]},{CLIENTS_OF_OTHER_USER}",
                                     f"to4,{other.tcp[1]},{CLIENTS_OF_OTHER_USER}"])
        for port in other.tcp:
            self.client_of_port[port] = other_clients
        self.rows += 4 * CLIENTS_OF_OTHER_USER
        h.wait_accepted(CLIENTS_OF_DUAL)
        v6.wait_accepted(2 * SELF_CLIENTS)
        other.wait_accepted(2 * CLIENTS_OF_OTHER_USER)
        self.tcp_ports = sorted(p for (proto, p) in self.owner_of_port if proto == "TCP")
        self.udp_ports = sorted(p for (proto, p) in self.owner_of_port if proto == "UDP")

    def _start(self, tag, items, user=None):
        holder = Holder(self.holder_path, tag, items, user)
        self.holders.append(holder)
        holder.wait_ready()
        for port in holder.tcp:
            self.owner_of_port[("TCP", port)] = holder
        for port in holder.udp:
            self.owner_of_port[("UDP", port)] = holder
        return holder

    def of_load(self, row):
        """The rule table_reader applies too."""
        proto, laddr, lport, raddr, rport = row[:5]
        local_ours = laddr in ("0.0.0.0", "127.0.0.1")
        if proto == "UDP":
            return local_ours and lport in self.udp_ports
        return (local_ours and lport in self.tcp_ports) or (raddr == "127.0.0.1" and rport in self.tcp_ports)

    def owner(self, row):
        """The holder of a row's socket, and the PIDs that hold it: a child
        shares what its holder made before it, not what it accepted later."""
        proto, laddr, lport, raddr, rport, state = row[:6]
        if proto == "TCP" and ("TCP", lport) not in self.owner_of_port:
            holder = self.client_of_port.get(rport)
            return holder, holder.pids() if holder else []
        holder = self.owner_of_port.get((proto, lport))
        if holder is None:
            return None, []
        accepted = proto == "TCP" and state != "LISTEN"
        return holder, [holder.proc.pid] if accepted else holder.pids()

    def stop(self):
        for holder in self.holders:
            holder.stop()


def v4_side(address, local):
    """An ss address as the IPv4 table shows it, or None for pure IPv6 (and,
    for a local [::], v6-only: ss prints a dual-stack [::] as '*')."""
    address = address.split("%", 1)[0]
    if address == "*":
        return "0.0.0.0"
    if address.startswith("["):
        inner = address[1:-1].lower()
        if inner.startswith("::ffff:") and "." in inner:
            return inner[len("::ffff:"):]
        if inner == "::" and not local:
            return "0.0.0.0"
        return None
    return address


def parse_ss(lines):
    """(row, command names) for every IPv4-side row of ss, TIME-WAIT left out;
    a row is (protocol, local, port, remote, port, state, pid)."""
    rows = []
    for line in lines:
        fields = line.split(None, 6)
        if len(fields) < 6:
            raise Failure(f"ss line not understood: {line!r}")
        netid, state, _, _, local, peer = fields[:6]
        users = USER_ENTRY.findall(fields[6]) if len(fields) > 6 else []
        if netid not in ("tcp", "udp") or state == "TIME-WAIT":
            continue
        laddr, _, lport = local.rpartition(":")
        raddr, _, rport = peer.rpartition(":")
        laddr, raddr = v4_side(laddr, True), v4_side(raddr, False)
        if laddr is None or raddr is None:
            continue
        pids = sorted(int(pid) for _, pid in users)
        pid = pids[0] if pids else 0
        comm = next((name for name, p in users if int(p) == pid), "")
        lport, rport = (0 if port == "*" else int(port) for port in (lport, rport))
        if netid == "udp":
            row = ("UDP", laddr, lport, "*", "*", "", pid)
        else:
            row = ("TCP", laddr, lport, raddr, rport, SS_STATES.get(state, state), pid)
        rows.append((row, comm))
    return rows


def parse_table(lines):
    """(row, name) for every row of the frozen table."""
    rows = []
    for line in lines:
        pid, proto, laddr, lport, raddr, rport, state, name = line.split("\t")
        if proto == "UDP":
            row = ("UDP", laddr, int(lport), raddr, rport, state, int(pid))
        else:
            row = ("TCP", laddr, int(lport), raddr, int(rport), state, int(pid))
        rows.append((row, name))
    return rows


def show(row):
    proto, laddr, lport, raddr, rport, state, pid = row
    return f"{proto} {laddr}:{lport} -> {raddr}:{rport} {state or '-'} pid {pid}"


def read_table(reader, load, user, workdir):
    """Runs table_reader as `user` (None: as we are) and returns its report."""
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    kwargs = {}
    if user is not None:
        entry = pwd.getpwnam(user)
        home = tempfile.mkdtemp(prefix="home-", dir=workdir)
        os.chown(home, entry.pw_uid, entry.pw_gid)
        env.update({"HOME": home, "XDG_RUNTIME_DIR": home, "USER": user, "LOGNAME": user})
        kwargs = {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}
    args = [reader, ",".join(map(str, load.tcp_ports)), ",".join(map(str, load.udp_ports)), str(load.rows),
            str(AGEING_PASSES), str(READER_TIMEOUT_S * 1000)]
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=READER_TIMEOUT_S + 60,
                            cwd=workdir, **kwargs)
    if result.returncode != 0:
        raise Failure(f"table_reader ended with code {result.returncode}:\n{result.stderr[-4000:]}")
    report = collections.defaultdict(list)
    for line in result.stdout.splitlines():
        key, sep, value = line.partition("\t" if line.startswith(("table\t", "removed_row\t")) else " ")
        if sep:
            report[key].append(value)
    return report


def compare(load, report, reader_user):
    """Every difference, one line each."""
    problems = []
    stat = {key: int(report[key][0]) for key in ("complete", "waited_ms", "passes", "removed", "boxes")}
    log(f"  waited {stat['waited_ms']} ms, {stat['passes']} ageing passes with every row there, "
        f"{stat['boxes']} table reads that changed under the worker")
    if not stat["complete"]:
        problems.append(f"the table never held all {load.rows} rows of the load")
    if stat["removed"]:
        problems.append(f"{stat['removed']} rows of live connections went while the load stood still:")
        problems += ["    " + r.replace("\t", " ") for r in report["removed_row"]]

    table = [(row, name) for row, name in parse_table(report["table"]) if load.of_load(row)]
    ss = [(row, comm) for row, comm in parse_ss(report["ss"]) if load.of_load(row)]
    log(f"  rows of the load: {len(table)} in the table, {len(ss)} in ss, {load.rows} made")
    if len(ss) != load.rows:
        problems.append(f"ss shows {len(ss)} rows of the load, not the {load.rows} it was made with")

    # Row by row: what one reader has and the other has not.
    table_count = collections.Counter(row for row, _ in table)
    ss_count = collections.Counter(row for row, _ in ss)
    for row in sorted((table_count - ss_count).elements(), key=str):
        problems.append("in the table, not in ss: " + show(row))
    for row in sorted((ss_count - table_count).elements(), key=str):
        problems.append("in ss, not in the table: " + show(row))

    # Owners: the lowest PID of the processes sharing the socket, where the
    # reader may see that process; PID 0 where it may not.
    # The name is the executable's file name, or empty without a PID.
    for row, name in table:
        holder, pids = load.owner(row)
        if holder is None:
            continue
        visible = reader_user is None or holder.user == reader_user
        expected = min(pids) if visible else 0
        if row[6] != expected:
            problems.append(f"owner: {show(row)}, expected pid {expected} ({holder.tag})")
        if row[6] in pids + [0] and name != (load.holder_name if row[6] else ""):
            problems.append(f"name: {show(row)} is {name!r}")
    for row, comm in ss:
        if row[6] and load.owner(row)[0] is not None and comm != load.holder_name[:15]:
            problems.append(f"ss names {show(row)} {comm!r}, not the 15-byte command name")
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    reader, holder_path = (os.path.abspath(p) for p in sys.argv[1:])
    if shutil.which("ss") is None:
        log("SKIP: ss (iproute2) is not installed")
        return 77
    root = os.geteuid() == 0
    other_user = UNPRIVILEGED if root else None
    readers = [None, UNPRIVILEGED] if root else [None]
    if not root:
        log("not root: one reading as this user; the other user's listener is this user's own")
    workdir = tempfile.mkdtemp(prefix="tarvex-table-vs-ss.")
    os.chmod(workdir, 0o711)  # the unprivileged reader works in a folder inside
    started = time.monotonic()
    load = None
    problems = []
    try:
        if root and private_network():
            log("in a network namespace of its own")
        load = Load(holder_path)
        load.start(other_user)
        log(f"load in place after {time.monotonic() - started:.1f} s: {load.rows} rows, TCP ports "
            f"{load.tcp_ports}, UDP ports {load.udp_ports}")
        for user in readers:
            who = user or pwd.getpwuid(os.geteuid()).pw_name
            log(f"reading as {who}")
            found = compare(load, read_table(reader, load, user, workdir), user)
            problems += [f"[{who}] {p}" for p in found]
            log(f"  {len(found)} differences")
    except Failure as e:
        problems.append(str(e))
    finally:
        if load is not None:
            load.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    log(f"took {time.monotonic() - started:.1f} s")
    for p in problems:
        log("FAIL: " + p)
    if problems:
        return 1
    log("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
