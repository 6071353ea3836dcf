"""Faults around the gateway process, end to end: the store failing under it
(a full disk, a lock held by another process, a PostgreSQL restart) and
controllers that fall silent, come and go, answer garbage, or sit on a
serial line that is unplugged and plugged in again.

Each case checks what an operator sees (the log, /readyz, /metrics, the
controller's last_error and online state), that nothing was acknowledged
that the store did not commit (the simulator's logs keep those records),
and that once the fault is gone every record is stored exactly once.
VIREDE_LONG=1 repeats every fault more often (see the counts below)."""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import pgtest  # noqa: E402

SEED = int(os.environ.get("VIREDE_TEST_SEED", time.time_ns() % 1_000_000))
LONG = os.environ.get("VIREDE_LONG") == "1"
OUTAGES = 5 if LONG else 1        # store faults, one after the other, per engine
FREEZES = 20 if LONG else 3       # simulator frozen and let go
UNPLUGS = 10 if LONG else 2       # serial line pulled and plugged in again
LINK = {"timeout_ms": 300, "poll_ms": 50}


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vgw-faults-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.rng = random.Random(SEED)
        print(f"\nseed {SEED}", file=sys.stderr)

    def pending(self, sim):
        return gwtest.sim_count(sim, "log-count all")

    def drained(self, sim, timeout=60):
        gwtest.wait_until(lambda: self.pending(sim) == 0, timeout, 0.1, "every log drained")

    def online(self, gw, name):
        return gwtest.controller(gw, name)["online"]


class StoreFaults(Case):
    """The store refuses writes while the gateway runs: the records wait in
    the controllers' logs and come in once the store is back."""

    NAMES = ("a-1", "a-2", "b-1", "b-2")

    def gateway(self, store, extra_store=""):
        self.sim = gwtest.Sim(self.dir, ports=2, args=["--controllers", "2"])
        self.addCleanup(self.sim.stop)
        controllers = [dict(name=f"{p}-{a}", udp=f"127.0.0.1:{port}", address=a, **LINK)
                       for p, port in (("a", self.sim.ports[0]), ("b", self.sim.ports[1]))
                       for a in (1, 2)]
        self.gw = gwtest.Gateway(self.dir, controllers, store=store + "\n" + extra_store)
        self.addCleanup(self.gw.stop)
        return self.gw.start()

    def stored(self):
        if self.postgres:
            return int(self.pg.psql("virede", "SELECT count(*) FROM events"))
        return gwtest.sqlite_rows(self.gw.db, "SELECT count(*) FROM events")[0][0]

    postgres = False

    def outage(self, fault_on, fault_off, error_words):
        """Records before, during and after the fault; the store's state as
        the API shows it at each step."""
        gw, sim = self.gw, self.sim
        sim.command("swipe-burst 10 1 all card=100000")
        self.drained(sim)
        self.assertEqual(gwtest.metric(gw, "virede_store_healthy"), 1)

        fault_on()
        # Cards keep coming; the store fails them as they are committed.
        sim.command("swipe-rate 20 all card=200000")
        gwtest.wait_until(lambda: gwtest.metric(gw, "virede_store_healthy") == 0, 60, 0.1,
                          "the store reported unhealthy")
        time.sleep(1.0)
        sim.command("swipe-rate 0 all")
        status, body, _ = gw.get("/readyz", token=None)
        self.assertEqual((status, body["store"], body["outcome"]), (503, False, "not ready"), body)
        self.assertIn("store", body["error"])
        errors = [gwtest.controller(gw, n)["last_error"] for n in self.NAMES]
        self.assertTrue(any(e.startswith("store: ") for e in errors), errors)
        self.assertTrue(any(w in " ".join(errors).lower() for w in error_words),
                        f"none of {error_words} in {errors}")
        if self.postgres:  # the count needs the server; the rest of the state does not
            self.assertIsNone(gwtest.controller(gw, "a-1")["events_stored"])
        gwtest.wait_until(lambda: ": the store failed, its records wait" in gw.log_text(), 10,
                          what="the failure in the log")

        # Nothing acknowledged that is not stored: what left the logs is in
        # the store (a record between its commit and its acknowledgement
        # may be stored and still waiting, one per controller at most).
        time.sleep(1.0)
        logged = gwtest.sim_count(sim, "logged-total")
        waiting = self.pending(sim)
        self.assertGreater(waiting, 0, "the fault did not hold any record back")
        if not self.postgres:  # a server that is down cannot be counted
            stored = self.stored()
            self.assertGreaterEqual(stored, logged - waiting, "acknowledged records missing")
            self.assertLessEqual(stored, logged - waiting + len(self.NAMES))

        fault_off()
        self.drained(sim, 90)
        gwtest.wait_until(lambda: gw.get("/readyz", token=None)[0] == 200, 20, 0.1, "ready again")
        self.assertEqual(gwtest.metric(gw, "virede_store_healthy"), 1)
        self.assertIn(": the store takes its records again", gw.log_text())
        print(f"{waiting} records held back during the fault, {logged} logged in all",
              file=sys.stderr)
        return logged

    def test_full_disk(self):
        disk = os.path.join(self.dir, "disk")
        os.makedirs(disk)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", disk],
                          capture_output=True).returncode != 0:
            self.skipTest("no tmpfs can be mounted here (not root, or no mount rights)")
        self.addCleanup(subprocess.run, ["umount", "-l", disk], capture_output=True)
        self.gateway(f'sqlite = "{disk}/virede.db"')
        self.gw.db = os.path.join(disk, "virede.db")
        filler = os.path.join(disk, "filler")

        def fill():
            try:
                with open(filler, "wb") as f:
                    for _ in range(16 * 256):
                        f.write(b"x" * 4096)
                        f.flush()
            except OSError:
                pass  # full

        for _ in range(OUTAGES):
            self.outage(fill, lambda: os.remove(filler), ("full", "disk"))
        self.assertEqual(self.gw.stop(), 0)
        gwtest.assert_exactly_once(self, self.sim, self.gw, self.NAMES)
        check = gwtest.sqlite_rows(self.gw.db, "PRAGMA integrity_check")
        self.assertEqual(check, [("ok",)])

    def test_lock_held_by_another_process(self):
        self.gateway('sqlite = "data/virede.db"', "busy_timeout_ms = 300")
        shell = None

        def lock():
            nonlocal shell
            shell = subprocess.Popen(["sqlite3", self.gw.db], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            shell.stdin.write(b"BEGIN EXCLUSIVE;\nINSERT OR REPLACE INTO cursors VALUES ('shell', 1);\n")
            shell.stdin.flush()

        def unlock():
            shell.stdin.write(b"COMMIT;\n")
            shell.stdin.close()
            self.assertEqual(shell.wait(10), 0)

        try:
            for _ in range(OUTAGES):
                self.outage(lock, unlock, ("locked", "busy"))
        finally:
            if shell and shell.poll() is None:
                gwtest.stop(shell)
        self.assertEqual(self.gw.stop(), 0)
        gwtest.assert_exactly_once(self, self.sim, self.gw, self.NAMES)

    def test_postgresql_restart(self):
        try:
            self.pg = pgtest.PostgreSQL()
        except pgtest.Unavailable as e:
            self.skipTest(str(e))
        self.pg.start()
        self.addCleanup(self.pg.close)
        self.pg.create_database("virede")
        self.postgres = True
        self.gateway(f'postgresql = "{self.pg.uri("virede")}"')
        for _ in range(OUTAGES):
            logged = self.outage(self.pg.stop, self.pg.start, ("connection", "server", "postgres"))
        self.assertEqual(self.gw.stop(), 0)
        rows = self.pg.psql("virede", "SELECT controller || ' ' || tag || ' ' || encode(raw, 'hex') "
                                      "FROM events").splitlines()
        self.assertEqual(len(rows), logged)
        self.assertEqual(len(set(rows)), len(rows), "an event stored twice")
        self.assertEqual(self.pending(self.sim), 0)


class ControllerFaults(Case):
    def names_online(self, gw, names, online):
        return all(self.online(gw, n) == online for n in names)

    def test_silent_and_flapping_controllers(self):
        """The simulator frozen (SIGSTOP) at random moments during bursts
        and let go again, several times; then killed and started again on
        the same ports with frames lost and replies damaged."""
        sim = gwtest.Sim(self.dir, ports=2, args=["--controllers", "2"])
        self.addCleanup(lambda: sim.stop())
        names = ("a-1", "a-2", "b-1", "b-2")
        ports = sim.ports
        controllers = [dict(name=f"{p}-{a}", udp=f"127.0.0.1:{port}", address=a, **LINK)
                       for p, port in (("a", ports[0]), ("b", ports[1])) for a in (1, 2)]
        gw = gwtest.Gateway(self.dir, controllers).start()
        self.addCleanup(gw.stop)
        card = 10_000
        for cycle in range(FREEZES):
            sim.command(f"swipe-burst 20 1 all card={card}")
            card += 20
            time.sleep(self.rng.uniform(0.0, 0.3))
            os.kill(sim.proc.pid, signal.SIGSTOP)
            try:
                gwtest.wait_until(lambda: self.names_online(gw, names, False), 30, 0.1,
                                  f"offline in cycle {cycle}")
                self.assertEqual(gwtest.metric(gw, "virede_online", {"controller": "b-2"}), 0)
                self.assertIn("no reply", gwtest.controller(gw, "a-1")["last_error"])
            finally:
                os.kill(sim.proc.pid, signal.SIGCONT)
            gwtest.wait_until(lambda: self.names_online(gw, names, True), 60, 0.1,
                              f"online again in cycle {cycle}")
        self.drained(sim)
        log = gw.log_text()
        self.assertIn("controller a-1 is offline", log)
        self.assertIn("controller a-1 is online", log)
        first = gwtest.assert_exactly_once(self, sim, gw, names)

        # The controllers restart (a new simulator on the same ports, so
        # their logs start again at tag 1), losing frames and damaging
        # replies.
        sim.stop()
        gwtest.wait_until(lambda: self.names_online(gw, names, False), 30, 0.1, "offline")
        failures_before = sum(gwtest.metric(gw, "virede_failures_total", {"controller": n})
                              for n in names)
        sim = FixedPortSim(self.dir, ports, ["--controllers", "2", "--drop", "0.2",
                                              "--corrupt", "0.2", "--seed", str(SEED)])
        sim.command(f"swipe-burst 30 1 all card={card}")
        gwtest.wait_until(lambda: self.names_online(gw, names, True), 60, 0.1, "online")
        self.drained(sim, 120)
        second = gwtest.sim_count(sim, "logged-total")
        rows = gwtest.sqlite_rows(gw.db, "SELECT controller, hex(raw) FROM events")
        self.assertEqual(len(rows), first + second, "stored against logged by both runs")
        self.assertEqual(len(set(rows)), len(rows), "an event stored twice")
        failures = sum(gwtest.metric(gw, "virede_failures_total", {"controller": n}) for n in names)
        self.assertGreater(failures, failures_before, "damaged replies not counted as failures")
        print(f"{FREEZES} freezes: {first} records once; restarted with faults: {second} more once, "
              f"{failures - failures_before:.0f} damaged or refused exchanges", file=sys.stderr)
        self.assertEqual(gw.stop(), 0)

    def test_serial_line_unplugged_and_replugged(self):
        sim = gwtest.Sim(self.dir, serial=True, args=["--controllers", "2"])
        self.addCleanup(sim.stop)
        names = ("tty-1", "tty-2")
        gw = gwtest.Gateway(self.dir, [dict(name=f"tty-{a}", serial=sim.link, address=a, **LINK)
                                       for a in (1, 2)]).start()
        self.addCleanup(gw.stop)
        card = 50_000
        for cycle in range(UNPLUGS):
            sim.command(f"swipe-burst 25 1 all card={card}")
            card += 25
            time.sleep(self.rng.uniform(0.0, 0.3))
            sim.command("unplug")
            gwtest.wait_until(lambda: self.names_online(gw, names, False), 30, 0.1,
                              f"offline in cycle {cycle}")
            # Cards presented while the cable is out wait in the logs.
            sim.command(f"swipe-burst 5 2 all card={card}")
            card += 5
            time.sleep(self.rng.uniform(0.0, 1.0))
            sim.command("replug")
            gwtest.wait_until(lambda: self.names_online(gw, names, True), 60, 0.1,
                              f"online again in cycle {cycle}")
        self.drained(sim)
        self.assertIn("controller tty-1 is offline", gw.log_text())
        self.assertEqual(gw.stop(), 0)
        logged = gwtest.assert_exactly_once(self, sim, gw, names)
        print(f"{UNPLUGS} unplugs: {logged} records once", file=sys.stderr)


class FixedPortSim(gwtest.Sim):
    """The simulator on given UDP ports (a controller restarted where the
    gateway expects it)."""

    def __init__(self, workdir, ports, args):
        self.control = os.path.join(workdir, f"sim-{time.monotonic_ns()}.sock")
        self.log = open(os.path.join(workdir, "sim.log"), "ab")
        self.ports = []
        self.procs = []
        # One process per port: a range would need the ports to be adjacent.
        self.proc = None
        for i, port in enumerate(ports):
            control = self.control if i == 0 else f"{self.control}.{i}"
            proc = subprocess.Popen([gwtest.SIM, "--control", control, "--udp", f"127.0.0.1:{port}",
                                     *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=self.log)
            gwtest.read_line(proc, 20, "virede-sim")
            self.procs.append((proc, control))
            self.ports.append(port)
        self.proc = self.procs[0][0]

    def command(self, line, timeout=30):
        """The command on every process; counts are added up."""
        answers = []
        for proc, control in self.procs:
            self.control = control
            answers.append(gwtest.Sim.command(self, line, timeout))
        self.control = self.procs[0][1]
        words = answers[0].split()
        if words[:2] in (["ok", "log-count"], ["ok", "logged-total"]):
            return f"{words[0]} {words[1]} {sum(int(a.split()[-1]) for a in answers)}"
        return answers[0]

    def stop(self):
        for proc, _ in self.procs:
            gwtest.stop(proc)
        self.log.close()


if __name__ == "__main__":
    unittest.main()
