"""Gateways on one PostgreSQL when one of them, or the database, stops
answering: a gateway frozen with SIGSTOP while it stores events must not
hold up the others, and a gateway whose database is frozen answers its API
(503 for a write, which then never reaches a controller; the controllers'
state from memory for a read) instead of hanging.  Every run then counts
each controller's records: none lost, none stored twice.

The database is frozen by SIGSTOP of the server processes that the test
started (no network namespace needed)."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import pgtest  # noqa: E402

LEASE_S = 6
DEADLINE_MS = 2000
# Attempts at freezing a gateway at a moment when its session holds the
# event order lock inside an open transaction (which a gateway that stores
# a batch in one statement never does).
FREEZE_TRIES = 500


def local_ports(pid):
    """The local TCP ports of a process's sockets (IPv4)."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    ports = set()
    with open(f"/proc/{pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


class OnePostgres(unittest.TestCase):
    def setUp(self):
        try:
            self.pg = pgtest.PostgreSQL()
        except pgtest.Unavailable as e:
            self.skipTest(str(e))
        self.tmp = tempfile.TemporaryDirectory(prefix="vgw-pauses-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.pg.start()
        self.addCleanup(self.pg.close)
        self.pg.create_database("virede")
        self.frozen = []
        self.addCleanup(self.thaw_all)

    def thaw_all(self):
        for pid in self.frozen:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.frozen = []

    def freeze(self, pids):
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
            self.frozen.append(pid)

    def thaw(self, pids):
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
            self.frozen.remove(pid)

    def sql(self, query):
        return self.pg.psql("virede", query)

    def session(self):
        """One psql session kept open, for queries many times a second: a
        function of a query that gives its first output line."""
        proc = subprocess.Popen([os.path.join(self.pg.bindir, "psql"), "-X", "-q", "-A", "-t", "-h", "127.0.0.1",
                                 "-p", str(self.pg.port), "-U", "postgres", "-d", "virede"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

        def close():
            proc.stdin.close()
            proc.wait(10)
        self.addCleanup(close)

        def query(text):
            proc.stdin.write(text.rstrip(";") + ";\n")
            proc.stdin.flush()
            return proc.stdout.readline().strip()
        return query

    def gateway(self, gateway_id, names, ports, deadline_ms=None):
        workdir = os.path.join(self.dir, gateway_id)
        os.makedirs(workdir, exist_ok=True)
        controllers = [{"name": n, "udp": f"127.0.0.1:{p}", "poll_ms": 50} for n, p in zip(names, ports)]
        gw = gwtest.Gateway(workdir, controllers, gateway_id=gateway_id, lease_s=LEASE_S,
                            store=f'postgresql = "{self.pg.uri("virede")}"')
        if deadline_ms is not None:  # in the [http] section that gwtest writes
            with open(gw.config) as f:
                text = f.read()
            with open(gw.config, "w") as f:
                f.write(text.replace("[http]\n", f"[http]\ncommand_deadline_ms = {deadline_ms}\n", 1))
        self.addCleanup(gw.stop)
        return gw

    def stored(self, names):
        quoted = ", ".join(f"'{n}'" for n in names)
        return int(self.sql(f"SELECT count(*) FROM events WHERE controller IN ({quoted})"))

    def assert_each_record_once(self, sim, names):
        gwtest.wait_until(lambda: gwtest.sim_count(sim, "log-count all") == 0, 90, 0.2,
                          "every log drained")
        return gwtest.assert_stored_once(self, sim, names)

    def backends(self):
        """The server's processes: the postmaster (started by this test)
        and its children."""
        root = self.pg.proc.pid
        children = []
        for task in os.listdir(f"/proc/{root}/task"):
            with open(f"/proc/{root}/task/{task}/children") as f:
                children += [int(p) for p in f.read().split()]
        return [root] + children


class FrozenGateway(OnePostgres):
    def test_a_gateway_frozen_while_storing_does_not_hold_up_the_other(self):
        sim = gwtest.Sim(self.dir, ports=4)
        self.addCleanup(sim.stop)
        a_names, b_names = ["a1", "a2"], ["b1", "b2"]
        a = self.gateway("gw-a", a_names, sim.ports[:2])
        b = self.gateway("gw-b", b_names, sim.ports[2:])
        a.start()
        b.start()
        gwtest.wait_until(lambda: all(gwtest.controller(g, n)["owned"] for g, ns in ((a, a_names), (b, b_names))
                                      for n in ns), 30, what="each gateway owns its controllers")
        sim.command("swipe-rate 20 all")
        gwtest.wait_until(lambda: self.stored(a_names) > 50 and self.stored(b_names) > 50, 30,
                          what="both gateways storing")

        # Freeze gw-a again and again for a moment until it is caught with
        # its session inside a transaction that holds the event order lock;
        # a gateway that stores each batch in one statement is never caught
        # so, and is frozen anyway at the last try.
        ports = ", ".join(str(p) for p in local_ports(a.proc.pid))
        held_query = ("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity s ON s.pid = l.pid "
                      "WHERE l.locktype = 'advisory' AND l.granted AND s.state LIKE 'idle in transaction%' "
                      f"AND s.client_port IN ({ports})")
        query = self.session()
        caught = False
        for attempt in range(FREEZE_TRIES):
            self.freeze([a.proc.pid])
            time.sleep(0.005)
            caught = int(query(held_query)) > 0
            if caught or attempt == FREEZE_TRIES - 1:
                break
            self.thaw([a.proc.pid])
            time.sleep(0.01)
        frozen_at = time.monotonic()
        before = self.stored(b_names)
        print(f"\ngw-a frozen after {attempt + 1} tries, holding the order lock: {caught}", file=sys.stderr)

        # gw-b keeps storing its own controllers' events.
        gwtest.wait_until(lambda: self.stored(b_names) > before + 20, LEASE_S + 2, 0.02,
                          "gw-b storing while gw-a is frozen")
        print(f"gw-b stored 20 more events {time.monotonic() - frozen_at:.2f} s after gw-a froze "
              f"(40 per second come in)", file=sys.stderr)

        time.sleep(LEASE_S + 1)  # past gw-a's leases
        self.thaw([a.proc.pid])
        sim.command("swipe-rate 0 all")
        total = self.assert_each_record_once(sim, a_names + b_names)
        print(f"{total} records, each stored once", file=sys.stderr)


class FrozenDatabase(OnePostgres):
    def test_a_frozen_database_gets_answers_not_hangs_and_loses_nothing(self):
        sim = gwtest.Sim(self.dir, ports=2)
        self.addCleanup(sim.stop)
        names = ["front", "back"]
        gw = self.gateway("gw", names, sim.ports, deadline_ms=DEADLINE_MS).start()
        gwtest.wait_until(lambda: gwtest.controller(gw, "front")["owned"], 30, what="front owned")
        sim.command("swipe-rate 50 all")
        gwtest.wait_until(lambda: self.stored(names) > 50, 30, what="events stored")
        status, body, _ = gw.post("/api/v1/controllers/front/doors/1/force-open")
        self.assertEqual((status, body["outcome"]), (200, "accepted"), body)
        status, body, _ = gw.post("/api/v1/controllers/front/doors/1/resume")
        self.assertEqual(status, 200, body)

        self.freeze(self.backends())
        # The client's own bound: an answer within the deadline and a few
        # seconds more, or the request fails here.
        patience = DEADLINE_MS / 1000 + 3
        figures = []
        for attempt in range(3):
            started = time.monotonic()
            try:
                status, body, _ = gw.post("/api/v1/controllers/front/doors/2/force-open", timeout=patience)
            except (socket.timeout, TimeoutError, OSError) as e:
                self.fail(f"a door command hung with the database frozen: {e!r}")
            figures.append(time.monotonic() - started)
            self.assertEqual((status, body["outcome"]), (503, "store error"), body)
            started = time.monotonic()
            try:
                status, body, _ = gw.get("/api/v1/controllers", timeout=patience)
            except (socket.timeout, TimeoutError, OSError) as e:
                self.fail(f"GET /controllers hung with the database frozen: {e!r}")
            figures.append(time.monotonic() - started)
            self.assertEqual(status, 200, body)
            self.assertEqual({c["name"] for c in body["controllers"]}, set(names))
        door = sim.status()["ports"][0]["controllers"][0]["doors"][1]
        self.assertEqual(door["mode"], "normal", "a command reached the controller unaudited")
        print(f"\nanswers with the database frozen: {', '.join(f'{s:.2f}' for s in figures)} s",
              file=sys.stderr)

        self.thaw(self.backends())
        sim.command("swipe-rate 0 all")
        total = self.assert_each_record_once(sim, names)
        print(f"{total} records, each stored once", file=sys.stderr)
        # The refused writes were never run, and the audit has every write
        # that was, with its outcome.
        self.assertEqual(self.sql("SELECT outcome || ' ' || status FROM audit ORDER BY id"),
                         "accepted 200\naccepted 200")


if __name__ == "__main__":
    unittest.main()
