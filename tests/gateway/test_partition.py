"""Two gateways on one PostgreSQL when the network between one of them and
the database is cut (its packets dropped by nftables) while it still
reaches its controllers: the cut gateway answers its API (503 for a write,
which never reaches a controller; its controllers' state from memory for a
read), stops acknowledging and commanding once its lease is gone, and the
other gateway takes its controllers within the bound and goes on answering
without a stall; healed, the cut gateway gets its share back.  Every record
stored once.

The test runs in a network namespace of its own (it re-executes itself
under `unshare --net` with only lo up), so that its rules touch nothing
else.  The database listens on 127.0.0.1 and 127.0.0.3; the gateway to be
cut is the only client of 127.0.0.3, and the rules drop the TCP packets to
and from that address and the server's port: no reset, no refusal, as a
cut cable.  Needs root and nft (nftables), unshare (util-linux) and ip
(iproute2); skipped with the reason otherwise."""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import changing_frames  # noqa: E402
from netcut import SplitEstate, main, nft  # noqa: E402

LEASE_S = 6
DEADLINE_MS = 2000
CUT_ADDRESS = "127.0.0.3"


class DatabasePartition(SplitEstate):
    PREFIX = "virede-partition-"
    PG_ADDRESSES = (CUT_ADDRESS,)
    TABLE = "virede_partition"

    def cut(self, port):
        nft(f"""table inet {self.TABLE} {{
                  chain out {{
                    type filter hook output priority 0; policy accept;
                    ip daddr {CUT_ADDRESS} tcp dport {port} drop
                    ip saddr {CUT_ADDRESS} tcp sport {port} drop
                  }}
                }}""")
        self.addCleanup(self.heal)

    def test_a_gateway_cut_from_the_database_is_fenced_and_replaced(self):
        ports = 8
        relay = self.split(ports)
        # gw-a reaches the database at the address that is cut, and the
        # controllers through the relay that notes its frames.
        a = self.pg_gateway("gw-a", self.controllers(relay.ports), LEASE_S, host=CUT_ADDRESS,
                            command_deadline_ms=DEADLINE_MS).start()
        b = self.pg_gateway("gw-b", self.controllers(self.sim.ports), LEASE_S,
                            command_deadline_ms=DEADLINE_MS).start()
        mine = self.settle(a, b, LEASE_S)

        def settled():
            return self.held(a) == mine["gw-a"] and self.held(b) == mine["gw-b"]

        # The healthy gateway's API, asked all through the cut: every answer
        # within the client's bound (the deadline and a few seconds more).
        patience = DEADLINE_MS / 1000 + 3
        b_answers, b_failures = [], []
        probing = threading.Event()

        def probe_b():
            own = sorted(mine["gw-b"])[0]
            while not probing.is_set():
                for method, path in (("GET", "/api/v1/controllers"),
                                     ("POST", f"/api/v1/controllers/{own}/doors/1/open")):
                    started = time.monotonic()
                    try:
                        status, body, _ = b.request(method, path, timeout=patience)
                        if status != 200:
                            b_failures.append(f"{method} {path}: {status} {body}")
                    except OSError as e:
                        b_failures.append(f"{method} {path}: {e!r}")
                    b_answers.append(time.monotonic() - started)
                probing.wait(0.2)
        prober = threading.Thread(target=probe_b, daemon=True)

        cut_at = time.monotonic()
        self.cut(self.pg.port)
        prober.start()
        # An acknowledgement of a batch committed just before the cut may
        # still go out (the controller's pause before it); none after this.
        time.sleep(1)
        door_asked = time.monotonic()
        victim = sorted(mine["gw-a"])[0]
        index = self.names.index(victim)
        a_answers = []
        for _ in range(2):
            started = time.monotonic()
            try:
                status, body, _ = a.post(f"/api/v1/controllers/{victim}/doors/2/force-open",
                                         timeout=patience)
            except OSError as e:
                self.fail(f"a door command hung with the database cut off: {e!r}")
            a_answers.append(time.monotonic() - started)
            self.assertEqual((status, body["outcome"]), (503, "store error"), body)
            started = time.monotonic()
            try:
                status, body, _ = a.get("/api/v1/controllers", timeout=patience)
            except OSError as e:
                self.fail(f"GET /controllers hung with the database cut off: {e!r}")
            a_answers.append(time.monotonic() - started)
            self.assertEqual(status, 200, body)
            self.assertEqual({c["name"] for c in body["controllers"]}, set(self.names))
        door = self.sim.status()["ports"][index]["controllers"][0]["doors"][1]
        self.assertEqual(door["mode"], "normal", "a command reached the controller unaudited")

        # gw-b takes every controller once gw-a's leases have run out in the
        # store; each is noted when gw-b is first seen holding it.
        taken = {}

        def all_taken():
            now = time.monotonic()
            for n in self.held(b, timeout=patience):
                taken.setdefault(n, now)
            return set(taken) == set(self.names)
        gwtest.wait_until(all_taken, 4 * LEASE_S, 0.2, what="gw-b holds gw-a's controllers")
        took = max(taken.values()) - cut_at
        # Cut off, gw-a changed nothing in any controller once the door
        # command was refused: no acknowledgement, no command.
        sent = changing_frames(relay.frames, since=door_asked)
        self.assertEqual(sent, [], "frames from the cut gateway that change a controller")
        self.assertEqual(self.held(a, timeout=patience), set(), "gw-a still says it holds some")
        status, body, headers = a.post(f"/api/v1/controllers/{victim}/doors/1/open",
                                       timeout=patience)
        self.assertIn(status, (421, 503), body)
        if status == 421:
            self.assertNotEqual(body.get("owner"), "gw-a", body)
        probing.set()
        prober.join(2 * patience)
        self.assertEqual(b_failures, [], "the healthy gateway's API failed during the cut")

        # Healed: gw-a joins again and gets its share back; from then on
        # its frames are its own controllers'.
        self.heal()
        healed = time.monotonic()
        gwtest.wait_until(settled, 8 * LEASE_S, 0.5, what="gw-a has its share again")
        rejoined = time.monotonic() - healed
        status, body, _ = b.get("/api/v1/gateways")
        self.assertEqual(status, 200, body)
        live = {g["id"]: g["live"] for g in body["gateways"]}
        self.assertEqual(live, {"gw-a": True, "gw-b": True})
        total = self.assert_each_record_once()
        repeats = int(self.sql("SELECT count(*) FROM events WHERE gateway = 'gw-b' AND controller IN "
                               f"({', '.join(repr(n) for n in sorted(mine['gw-a']))})"))
        print(f"\ndatabase cut under gw-a ({len(mine['gw-a'])} of {ports} controllers): "
              f"its answers {', '.join(f'{s:.2f}' for s in a_answers)} s; gw-b held them all "
              f"{took:.1f} s after the cut (lease {LEASE_S} s); gw-b answered {len(b_answers)} "
              f"requests meanwhile, the slowest in {max(b_answers):.2f} s; "
              f"frames from gw-a after the refusal that change anything: 0; healed, its share "
              f"back in {rejoined:.1f} s; {total} records each stored once ({repeats} of gw-a's "
              f"controllers' stored by gw-b)", file=sys.stderr)


if __name__ == "__main__":
    main()
