"""Capture under a command load, end to end: a controller presents cards at
a steady rate into a small log while 16 clients poll door states and send
door commands as fast as they can.  Nothing may be lost at the controller
(its log never overflows), every record is stored once, and the door-state
polls are answered from the state the link worker keeps, so that they cost
a bounded number of exchanges however many are made.

The simulator runs with -v: every request frame it receives is in its log,
so the door-state reads that reached the wire are counted exactly.
VIREDE_LONG=1 runs the load for 120 s instead of 20 s."""

import http.client
import json
import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

LONG = os.environ.get("VIREDE_LONG") == "1"
LOAD_S = 120 if LONG else 20
RATE = 5                 # cards per second presented at the controller
LOG_CAPACITY = 40        # records its log holds
CLIENTS = 16             # half poll doors 3 and 4, half open doors 1 and 2
FRESH_S = 1.0            # a door state younger than this is answered without an exchange
GET_DOOR_STATUS = 0x20   # the request's command code


def door_reads(sim_log, address=1):
    """Door -> how many door-state requests the simulator received."""
    counts = {}
    with open(sim_log, errors="replace") as f:
        for line in f:
            if not line.startswith("> "):
                continue
            frame = [int(b, 16) for b in line[2:].split()]
            if len(frame) >= 6 and frame[1] == address and frame[2] == GET_DOOR_STATUS:
                counts[frame[4]] = counts.get(frame[4], 0) + 1
    return counts


class Client(threading.Thread):
    """One client on a kept-alive connection, sending one request after the
    other until `until` (a monotonic time); keeps a count per status."""

    def __init__(self, gw, method, paths, token, until):
        super().__init__(daemon=True)
        self.gw, self.method, self.paths, self.token, self.until = gw, method, paths, token, until
        self.statuses = {}
        self.bodies = []
        self.error = None

    def run(self):
        conn = None
        i = 0
        try:
            while time.monotonic() < self.until:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=30)
                path = self.paths[i % len(self.paths)]
                i += 1
                conn.request(self.method, path, body=b"{}" if self.method == "POST" else None,
                             headers={"Authorization": f"Bearer {self.token}",
                                      "Content-Type": "application/json"})
                r = conn.getresponse()
                body = r.read()
                self.statuses[r.status] = self.statuses.get(r.status, 0) + 1
                if len(self.bodies) < 50:
                    self.bodies.append((path, r.status, body))
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = None
        except Exception as e:  # reported by the test
            self.error = e
        finally:
            if conn is not None:
                conn.close()


class CaptureUnderLoad(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vgw-capture-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.sim = gwtest.Sim(self.dir, args=["-v", "--log-capacity", str(LOG_CAPACITY)])
        self.addCleanup(self.sim.stop)
        self.gw = gwtest.Gateway(self.dir, [dict(name="c1", udp=f"127.0.0.1:{self.sim.port}",
                                                 address=1, timeout_ms=500, poll_ms=50)])
        self.gw.start()
        self.addCleanup(self.gw.stop)
        self.sim_log = os.path.join(self.dir, "sim.log")

    def door(self, door):
        status, body, _ = self.gw.get(f"/api/v1/controllers/c1/doors/{door}",
                                      token=self.gw.read_token)
        self.assertEqual(status, 200, body)
        return body

    def test_a_command_is_seen_by_the_next_read(self):
        """A state read before a command is not given after it: the command
        makes the next read go to the controller."""
        self.assertEqual(self.door(3)["state"], "closed")
        before = door_reads(self.sim_log).get(3, 0)
        for _ in range(5):
            self.assertEqual(self.door(3)["state"], "closed")
        self.assertLessEqual(door_reads(self.sim_log).get(3, 0) - before, 1,
                             "reads within the bound went to the controller")
        for path, state in (("force-open", "forced-open"), ("resume", "closed"),
                            ("force-close", "forced-closed"), ("resume", "closed")):
            status, body, _ = self.gw.post(f"/api/v1/controllers/c1/doors/3/{path}", {})
            self.assertEqual(status, 200, body)
            self.assertEqual(self.door(3), {"outcome": "accepted", "door": 3, "state": state,
                                            "state_byte": {"closed": 0, "forced-open": 3,
                                                           "forced-closed": 4}[state],
                                            "status": 0 if state == "closed" else 2})

    def test_sixteen_clients_do_not_starve_capture(self):
        self.sim.command(f"swipe-rate {RATE} all")
        start = time.monotonic()
        until = start + LOAD_S
        pollers = [Client(self.gw, "GET", [f"/api/v1/controllers/c1/doors/{3 + i % 2}"],
                          self.gw.read_token, until) for i in range(CLIENTS // 2)]
        commanders = [Client(self.gw, "POST", [f"/api/v1/controllers/c1/doors/{1 + i % 2}/open"],
                             self.gw.token, until) for i in range(CLIENTS // 2)]
        for c in pollers + commanders:
            c.start()
        for c in pollers + commanders:
            c.join(LOAD_S + 60)
        elapsed = time.monotonic() - start
        self.sim.command("swipe-rate 0 all")
        for c in pollers + commanders:
            self.assertFalse(c.is_alive(), "a client did not finish")
            self.assertIsNone(c.error)

        polls = sum(c.statuses.get(200, 0) for c in pollers)
        commands = sum(c.statuses.get(200, 0) for c in commanders)
        others = {s: n for c in pollers + commanders for s, n in c.statuses.items() if s != 200}
        reads = door_reads(self.sim_log)
        log = self.sim.status()
        print(f"\n{elapsed:.1f} s: {polls} door polls, {commands} door commands accepted, "
              f"other answers {others}, door-state reads on the wire {reads}, "
              f"{gwtest.sim_count(self.sim, 'logged-total')} records logged", file=sys.stderr)

        # Nothing lost at the controller, every record stored once.
        self.assertTrue(log["controllers"])
        for c in log["controllers"]:
            self.assertEqual(c["log"]["overflow"], 0, "records lost at the controller")
        gwtest.wait_until(lambda: gwtest.sim_count(self.sim, "log-count all") == 0, 60, 0.1,
                          "the log drained")
        gwtest.assert_exactly_once(self, self.sim, self.gw, ["c1"])

        # The polls had their answers, in their shape, at a bounded cost.
        self.assertGreater(polls, 0)
        self.assertGreater(commands, 0)
        for c in pollers:
            for path, status, body in c.bodies:
                if status == 200:
                    self.assertEqual(set(json.loads(body)),
                                     {"outcome", "door", "state", "state_byte", "status"}, path)
        bound = int(elapsed / FRESH_S) + 2
        for door in (3, 4):
            self.assertLessEqual(reads.get(door, 0), bound,
                                 f"door {door}: reads on the wire grow with the requests")


if __name__ == "__main__":
    unittest.main()
