"""The card sync with two gateways on one PostgreSQL store: each writes the
card lists of the controllers whose lease it holds and no other, sees a
change made through the other gateway, and takes a controller's list over
with its lease when the other gateway dies (SIGKILL)."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import pgtest  # noqa: E402

LEASE_S = 4
BOUND = 40  # seconds: the upper time-out of every wait (the 5 s reload and a lease included)


class SyncOnSharedPostgres(unittest.TestCase):
    def setUp(self):
        try:
            self.pg = pgtest.PostgreSQL()
        except pgtest.Unavailable as e:
            self.skipTest(str(e))
        self.dir = gwtest.work_dir(self, "gw-sync-pg-")
        self.pg.start()
        self.addCleanup(self.pg.close)
        self.pg.create_database("virede")
        self.sim = gwtest.Sim(self.dir, ports=3)
        self.addCleanup(self.sim.stop)
        self.names = ["c1", "c2", "c3"]

    def gateway(self, gateway_id, names):
        workdir = os.path.join(self.dir, gateway_id)
        os.makedirs(workdir, exist_ok=True)
        controllers = [{"name": n, "udp": f"127.0.0.1:{self.sim.ports[self.names.index(n)]}",
                        "poll_ms": 50, "timeout_ms": 300} for n in names]
        gw = gwtest.Gateway(workdir, controllers, gateway_id=gateway_id, lease_s=LEASE_S,
                            store=f'postgresql = "{self.pg.uri("virede")}"')
        gw.start()
        self.addCleanup(gw.stop)
        return gw

    def state(self, gw, name):
        return next((s for s in gw.get("/api/v1/sync")[1]["controllers"] if s["controller"] == name),
                    {"state": None})

    def held(self, name):
        port = self.sim.status()["ports"][self.names.index(name)]
        return [e["card"] for e in port["controllers"][0]["sorted_cards"] if e["end"] > "2000-01-01"]

    def exchanges(self, gw, name):
        return gwtest.controller(gw, name)["exchanges"]

    def test_each_gateway_syncs_only_what_it_owns(self):
        a = self.gateway("gw-a", ["c1", "c2"])
        b = self.gateway("gw-b", ["c2", "c3"])
        serves = {a: {"c1", "c2"}, b: {"c2", "c3"}}
        # The leases settle (c2 may go either way, and moves to balance the
        # gateways): both agree, and nothing moved for two lease times.
        seen = {"owners": None, "since": 0}

        def settled():
            owners = (gwtest.controller(a, "c1")["owner"], gwtest.controller(a, "c2")["owner"],
                      gwtest.controller(b, "c2")["owner"], gwtest.controller(b, "c3")["owner"])
            if owners != seen["owners"] or owners[1] != owners[2] or "" in owners:
                seen.update(owners=owners, since=time.monotonic())
            return time.monotonic() - seen["since"] >= 2 * LEASE_S
        gwtest.wait_until(settled, BOUND, 0.25, "the leases settled")
        owner = a if gwtest.controller(a, "c2")["owner"] == "gw-a" else b
        other = b if owner is a else a
        # A group names only controllers of the gateway it is put through;
        # the person goes in through the gateway that does not own c2.
        self.assertEqual(a.put("/api/v1/groups/all", {"controllers": ["c1", "c2"]})[0], 201)
        self.assertEqual(b.put("/api/v1/groups/side", {"controllers": ["c3"]})[0], 201)
        self.assertEqual(other.post("/api/v1/people", {"name": "Ada", "cards": [{"card": 1001}],
                                                       "groups": ["all", "side"]})[0], 201)
        # Each controller is written by its owner, which sees the change
        # made through the other gateway (at once or at its reload).
        for gw, name in ((a, "c1"), (owner, "c2"), (b, "c3")):
            gwtest.wait_until(lambda: self.state(gw, name)["state"] == "in-sync" and self.held(name) == [1001],
                              BOUND, 0.1, f"{name} in sync on its owner")
        # The other one never wrote c2: it still believes c2 needs its write.
        theirs = self.state(other, "c2")
        self.assertEqual((theirs["state"], theirs["writes_left"]), ("not-owned", 1))

        # c2's owner dies: the other gateway takes c2 with its lease and
        # goes on from what the store says c2 holds; the controller that
        # only the dead gateway served keeps its list.
        owner.kill()
        (alone,) = serves[owner] - {"c2"}
        (kept,) = serves[other] - {"c2"}
        self.assertEqual(other.post("/api/v1/people", {"name": "Bob", "cards": [{"card": 2002}],
                                                       "groups": ["all", "side"]})[0], 201)
        gwtest.wait_until(lambda: self.state(other, "c2")["state"] == "in-sync" and self.held("c2") == [1001, 2002],
                          BOUND, 0.1, "c2 taken over and synced")
        gwtest.wait_until(lambda: self.held(kept) == [1001, 2002], BOUND, 0.1, f"{kept} synced")
        self.assertEqual(self.held(alone), [1001])
        self.assertEqual(self.state(other, "c2")["entries"], 2)


if __name__ == "__main__":
    unittest.main()
