"""Two gateways on one PostgreSQL when the network between one of them and
its controllers is cut (its UDP dropped by nftables) while it still reaches
the database: the cut gateway gives its controllers up once it has not
heard them for longer than a lease, the other takes them, drains them and
commands them (no "send it to the cut one" answer), and once healed the cut
gateway sends nothing that changes a controller it gave up.  Every record
stored once.

gw-a reaches the controllers through a UDP relay that notes its frames; the
rules drop the UDP packets to and from the relay's ports, so gw-b's direct
link is untouched.  The test runs in a network namespace of its own (as
test_partition.py does); needs root and nft, unshare and ip, and is skipped
with the reason otherwise."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import changing_frames  # noqa: E402
from netcut import SplitEstate, main, nft  # noqa: E402

LEASE_S = 6


class ControllerPartition(SplitEstate):
    PREFIX = "virede-ctl-cut-"
    TABLE = "virede_controller_cut"

    def cut(self, ports):
        listed = ", ".join(str(p) for p in ports)
        nft(f"""table inet {self.TABLE} {{
                  chain out {{
                    type filter hook output priority 0; policy accept;
                    udp dport {{ {listed} }} drop
                    udp sport {{ {listed} }} drop
                  }}
                }}""")
        self.addCleanup(self.heal)

    def test_a_gateway_cut_from_its_controllers_gives_them_up(self):
        ports = 8
        relay = self.split(ports)
        a = self.pg_gateway("gw-a", self.controllers(relay.ports), LEASE_S).start()
        b = self.pg_gateway("gw-b", self.controllers(self.sim.ports), LEASE_S).start()
        mine = self.settle(a, b, LEASE_S)

        cut_at = time.monotonic()
        self.cut(relay.ports)
        taken = {}

        def all_taken():
            now = time.monotonic()
            for n in self.held(b):
                taken.setdefault(n, now)
            return set(taken) == set(self.names)
        gwtest.wait_until(all_taken, 8 * LEASE_S, 0.2, what="gw-b holds gw-a's controllers")
        took = max(taken.values()) - cut_at
        gwtest.wait_until(lambda: self.held(a) == set(), 2 * LEASE_S, 0.2,
                          what="gw-a says it holds none")
        status, body, _ = b.get("/api/v1/gateways")
        self.assertEqual(status, 200, body)
        marks = {g["id"]: set(g["unreachable"]) for g in body["gateways"]}
        self.assertEqual(marks, {"gw-a": mine["gw-a"], "gw-b": set()}, body)

        # gw-b commands gw-a's old controllers; gw-a sends the caller on to
        # gw-b, never to itself.
        victim = sorted(mine["gw-a"])[0]
        door = lambda: self.sim.status()["ports"][self.names.index(victim)]["controllers"][0]["doors"][1]
        status, body, _ = b.post(f"/api/v1/controllers/{victim}/doors/2/force-open")
        self.assertEqual((status, body.get("outcome")), (200, "accepted"), body)
        self.assertEqual(door()["mode"], "forced-open")
        status, body, _ = b.post(f"/api/v1/controllers/{victim}/doors/2/resume")
        self.assertEqual(status, 200, body)
        answers = []

        def sent_on():
            status, body, _ = a.post(f"/api/v1/controllers/{victim}/doors/1/open")
            answers.append((status, body.get("owner")))
            return answers[-1] == (421, "gw-b")
        gwtest.wait_until(sent_on, 2 * LEASE_S, 0.5, what="gw-a names gw-b as the owner")
        self.assertNotIn("gw-a", {o for _, o in answers}, answers)
        stored_by_b = int(self.sql("SELECT count(*) FROM events WHERE gateway = 'gw-b' AND controller = "
                                   f"'{victim}'"))
        gwtest.wait_until(lambda: int(self.sql("SELECT count(*) FROM events WHERE gateway = 'gw-b' AND "
                                               f"controller = '{victim}'")) > stored_by_b,
                          20, 0.2, what="gw-b draining gw-a's old controller")

        # Healed: what gw-a sends from now on changes nothing in a
        # controller that gw-b holds (no late acknowledgement, no command).
        self.heal()
        healed = time.monotonic()
        time.sleep(2 * LEASE_S / 3 + 2)
        index = {n: i for i, n in enumerate(self.names)}
        held_b = self.held(b)
        late = [f for n in held_b for f in changing_frames(relay.frames, since=healed, index=index[n])]
        self.assertEqual(late, [], "gw-a changed a controller that gw-b holds after the heal")
        after = [f for t, f, _ in relay.frames if t >= healed]
        back = self.held(a)
        total = self.assert_each_record_once()
        print(f"\ncontrollers cut from gw-a ({len(mine['gw-a'])} of {ports}): gw-b held them all "
              f"{took:.1f} s after the cut (lease {LEASE_S} s); healed, gw-a sent {len(after)} frames "
              f"in {time.monotonic() - healed:.0f} s, none changing a controller of gw-b's, and holds "
              f"{len(back)} again; {total} records each stored once", file=sys.stderr)


if __name__ == "__main__":
    main()
