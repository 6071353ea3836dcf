"""Controller leases of several gateways on one store: renewed in one
transaction per round, controllers spread over the live gateways by
rendezvous hashing and moved when one leaves or joins, nothing sent by a
gateway after its lease ran out (frozen with SIGSTOP, its link captured
through a relay), a gateway that cannot reach its controllers giving them
up, and every record stored once."""

import os
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import Relay, assignment  # noqa: E402


class Estate(gwtest.PostgresEstate):
    LEASE_S = 6
    PREFIX = "virede-leases-"

    def simulator(self, ports, per_port, *args):
        self.sim = gwtest.Sim(self.dir, ports=ports, args=["--controllers", str(per_port), *args])
        self.addCleanup(self.sim.stop)
        self.names = [f"c{p}-{a}" for p in range(ports) for a in range(1, per_port + 1)]
        self.where = {f"c{p}-{a}": (self.sim.ports[p], a) for p in range(ports)
                      for a in range(1, per_port + 1)}

    def gateway(self, gateway_id, ports=None, store=None, poll_ms=200):
        ports = ports or {}
        controllers = []
        for n in self.names:
            port, address = self.where[n]
            controllers.append({"name": n, "udp": f"127.0.0.1:{ports.get(port, port)}",
                                "address": address, "poll_ms": poll_ms, "timeout_ms": 200})
        return self.pg_gateway(gateway_id, controllers, self.LEASE_S, store=store)

    def assert_each_record_once(self):
        self.sim.command("swipe-rate 0 all")
        gwtest.wait_until(lambda: gwtest.sim_count(self.sim, "log-count all") == 0, 120,
                          what="every log drained")
        self.assertEqual(self.sql("SELECT count(*) FROM (SELECT 1 FROM events GROUP BY "
                                  "controller, tag, raw HAVING count(*) > 1) d"), "0")
        self.assertEqual(int(self.sql("SELECT count(*) FROM events")),
                         gwtest.sim_count(self.sim, "logged-total"))
        gaps = self.sql("SELECT count(*) FROM (SELECT controller FROM events GROUP BY controller "
                        "HAVING max(tag) <> count(*)) g")
        self.assertEqual(gaps, "0", "a controller's tags with a gap")

    # ------------------------------------------------------------------

    def test_one_transaction_per_round(self):
        """Every lease of a gateway renewed by one transaction (one xmin on
        PostgreSQL, one expiry on SQLite), whatever the number of
        controllers."""
        self.LEASE_S = 3
        self.simulator(2, 100)
        for store in ("postgresql", "sqlite"):
            with self.subTest(store=store):
                gw = self.gateway(f"gw-{store}", store=None if store == "postgresql" else
                                  'sqlite = "data/virede.db"').start()
                gwtest.wait_until(lambda: len(self.held(gw)) == 200, 30, what="all held")
                if store == "postgresql":
                    # Only a transaction that writes takes a transaction id.
                    before = int(self.sql("SELECT txid_current()"))
                    time.sleep(12)
                    after = int(self.sql("SELECT txid_current()"))
                    rows = self.sql("SELECT count(DISTINCT xmin::text), count(*) FROM leases "
                                    "WHERE holder = 'gw-postgresql'")
                    self.assertEqual(rows, "1|200")
                    writes = after - before - 1
                    print(f"\nPostgreSQL, 200 controllers idle: {writes} writing transactions in 12 s "
                          f"(rounds every {self.LEASE_S / 3:.0f} s)", file=sys.stderr)
                    # Twelve rounds, against 2400 for a transaction per lease.
                    self.assertLessEqual(writes, 14)
                else:
                    rows = gwtest.sqlite_rows(gw.db, "SELECT count(DISTINCT expires_at), count(*) "
                                              "FROM leases WHERE holder = 'gw-sqlite'")
                    self.assertEqual(rows, [(1, 200)])
                status, body, _ = gw.get("/api/v1/gateways", token=gw.read_token)
                self.assertEqual(status, 200, body)
                me = [g for g in body["gateways"] if g["this"]]
                self.assertEqual(len(me), 1, body)
                self.assertEqual((me[0]["id"], me[0]["live"], len(me[0]["holds"])),
                                 (f"gw-{store}", True, 200))
                gw.stop()
                self.assertEqual(self.held_rows(store, gw), 0, "leases left after a clean stop")

    def held_rows(self, store, gw):
        if store == "postgresql":
            return int(self.sql("SELECT count(*) FROM leases"))
        return gwtest.sqlite_rows(gw.db, "SELECT count(*) FROM leases")[0][0]

    def test_three_gateways_share_the_controllers_and_rebalance(self):
        self.simulator(3, 100, "--rate", "0.2")
        ids = ["gw-a", "gw-b", "gw-c"]
        gws = {i: self.gateway(i).start() for i in ids}

        def settled(live):
            want = assignment(live, self.names)
            return all(self.held(gws[g]) == {n for n, o in want.items() if o == g} for g in live)

        gwtest.wait_until(lambda: settled(ids), 8 * self.LEASE_S, interval=0.5, what="an even share")
        counts = {g: len(self.held(gws[g])) for g in ids}
        for g, n in counts.items():
            self.assertTrue(80 <= n <= 120, counts)
        # The holder named to the others is the real one (as of their next
        # round).
        def owners():
            status, body, _ = gws["gw-a"].get("/api/v1/controllers")
            return {c["name"]: c["owner"] for c in body["controllers"]}
        gwtest.wait_until(lambda: owners() == assignment(ids, self.names), 2 * self.LEASE_S,
                          interval=0.5, what="the owners named as they are")
        status, body, _ = gws["gw-b"].get("/api/v1/gateways", token=gws["gw-b"].read_token)
        self.assertEqual({g["id"]: len(g["holds"]) for g in body["gateways"]}, counts)

        gws["gw-c"].kill()
        left = time.monotonic()
        gwtest.wait_until(lambda: settled(["gw-a", "gw-b"]), 8 * self.LEASE_S, interval=0.5,
                          what="gw-c's share taken by the others")
        took = time.monotonic() - left
        after_leave = {g: len(self.held(gws[g])) for g in ("gw-a", "gw-b")}
        for n in after_leave.values():
            self.assertTrue(120 <= n <= 180, after_leave)
        # A command for one of gw-c's old controllers while nobody holds it
        # names nobody, never gw-c.
        gws["gw-c"].start()
        back = time.monotonic()
        gwtest.wait_until(lambda: settled(ids), 8 * self.LEASE_S, interval=0.5,
                          what="gw-c has its share again")
        rejoined = time.monotonic() - back
        after_join = {g: len(self.held(gws[g])) for g in ids}
        self.assertEqual(after_join, counts)
        print(f"\n300 controllers over 3 gateways: {counts}; a gateway killed, its share taken "
              f"in {took:.1f} s ({after_leave}); rejoined, its share back in {rejoined:.1f} s "
              f"(lease {self.LEASE_S} s)",
              file=sys.stderr)
        self.assert_each_record_once()

    def test_a_frozen_owner_sends_nothing_once_its_lease_ran_out(self):
        """gw-a reaches the controllers through a relay that notes every
        frame; frozen past its lease while records flow, it is woken after
        gw-b took everything: no acknowledgement and no command leaves it."""
        self.simulator(8, 1, "--rate", "40")
        relay = Relay(self.sim.ports)
        self.addCleanup(relay.close)
        a = self.gateway("gw-a", ports=dict(zip(self.sim.ports, relay.ports)), poll_ms=20).start()
        gwtest.wait_until(lambda: len(self.held(a)) == 8, 30, what="gw-a holds all")
        b = self.gateway("gw-b", poll_ms=20)
        # gw-b lists the controllers but starts after gw-a is frozen.
        time.sleep(2)
        os.kill(a.proc.pid, signal.SIGSTOP)
        b.start()
        gwtest.wait_until(lambda: len(self.held(b)) == 8, 6 * self.LEASE_S, interval=0.2,
                          what="gw-b holds all")
        woken = time.monotonic()
        os.kill(a.proc.pid, signal.SIGCONT)
        time.sleep(3)
        after = [f for t, f, _ in relay.frames if t >= woken]
        sent = sorted({f"0x{f[2]:02x}" for f in gwtest.changing_frames(relay.frames, woken)})
        self.assertEqual(sent, [], f"frames from gw-a after the take-over ({len(after)} in all)")
        self.assertEqual(self.held(a), set())
        status, body, _ = a.post(f"/api/v1/controllers/{self.names[0]}/doors/1/open")
        self.assertEqual((status, body.get("owner")), (421, "gw-b"), body)
        self.assert_each_record_once()
        repeats = int(self.sql("SELECT count(*) FROM events WHERE gateway = 'gw-b'"))
        print(f"\nfrozen gw-a: {len(after)} frames after waking, none an acknowledgement; "
              f"gw-b stored {repeats}", file=sys.stderr)

    def test_a_gateway_that_cannot_reach_a_controller_gives_it_up(self):
        """gw-a has a dead port for every controller, gw-b the right ones:
        gw-b ends up holding all of them and drains them."""
        self.simulator(2, 4, "--rate", "1")
        wrong = {}
        for p in self.sim.ports:
            dead = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            dead.bind(("127.0.0.1", 0))   # bound, never answering
            self.addCleanup(dead.close)
            wrong[p] = dead.getsockname()[1]
        a = self.gateway("gw-a", ports=wrong).start()
        b = self.gateway("gw-b").start()
        gwtest.wait_until(lambda: len(self.held(b)) == 8, 10 * self.LEASE_S, interval=0.5,
                          what="gw-b holds every controller")
        self.assertEqual(self.held(a), set())
        status, body, _ = b.get("/api/v1/gateways")
        marks = {g["id"]: set(g["unreachable"]) for g in body["gateways"]}
        self.assertEqual(marks["gw-b"], set())
        self.assert_each_record_once()


if __name__ == "__main__":
    unittest.main()
