"""Two gateways on one PostgreSQL store hear each other's commits at once
(LISTEN/NOTIFY): an event that gw-a stores reaches gw-b's event stream, and
a card revoked through gw-a leaves the controller that gw-b holds, with the
fallback poll (store.poll_ms) made a minute long, so that only the
notifications can bring them within the waits' bound.  A listening
connection whose backend freezes is made again, and what was committed
meanwhile arrives then.  The same runs with store.listen = false (the
polling alone) print the figures to compare: the time from gw-a's own
stream to gw-b's, and from the revocation's answer to the controller's
list without the card."""

import os
import signal
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

LEASE_S = 3
BOUND = 30  # seconds: every wait's upper bound, half the fallback poll
SLOW_POLL = 'poll_ms = 60000'


class NotifiedAcrossGateways(gwtest.PostgresEstate):
    PREFIX = "virede-notify-"

    def start_pair(self, store_extra):
        self.sim = gwtest.Sim(self.dir, ports=2)
        self.addCleanup(self.sim.stop)
        uri = self.pg.uri("virede")
        pair = []
        for i, gid in enumerate(("gw-a", "gw-b")):
            c = {"name": f"c{i + 1}", "udp": f"127.0.0.1:{self.sim.ports[i]}", "poll_ms": 20,
                 "timeout_ms": 300}
            gw = self.pg_gateway(gid, [c], LEASE_S, store=f'postgresql = "{uri}"\n{store_extra}')
            gw.start()
            pair.append(gw)
        a, b = pair
        gwtest.wait_until(lambda: self.held(a) == {"c1"} and self.held(b) == {"c2"}, BOUND, 0.1,
                          "each gateway holds its controller")
        return a, b

    def stream_delays(self, a, b, count=5):
        """Swipes on gw-a's controller; the delay of each event from gw-a's
        stream to gw-b's, in milliseconds."""
        sa, sb = gwtest.SseCollector(a), gwtest.SseCollector(b)
        try:
            time.sleep(0.5)  # both streams open
            for n in range(count):
                self.sim.swipe(90000 + n, 1, 1)
                first = len(sa.ids)
                gwtest.wait_until(lambda: len(sa.ids) > first, BOUND, 0.01, "gw-a streamed it")
                top = sa.ids[-1]
                gwtest.wait_until(lambda: top in sb.times, BOUND, 0.01, f"event {top} on gw-b")
                time.sleep(0.2)
            return [(sb.times[i] - sa.times[i]) * 1000 for i in sa.ids if i in sb.times]
        finally:
            sa.close()
            sb.close()

    def cards(self):
        port = self.sim.status()["ports"][1]
        return [e["card"] for e in port["controllers"][0]["sorted_cards"] if e["end"] > "2000-01-01"]

    def revoke_delays(self, a, b, count=3):
        """A card given through gw-a reaches c2 (gw-b's); then revoked
        through gw-a: the time until c2's list no longer holds it (ms).
        (A group names the controllers of the gateway it is put through.)"""
        self.assertIn(b.put("/api/v1/groups/side", {"controllers": ["c2"]})[0], (200, 201))
        delays = []
        for n in range(count):
            card = 5000 + n
            status, person, _ = a.post("/api/v1/people", {"name": f"P{n}", "cards": [{"card": card}],
                                                          "groups": ["side"]})
            self.assertEqual(status, 201, person)
            gwtest.wait_until(lambda: card in self.cards(), BOUND, 0.02, f"card {card} on c2")
            start = time.monotonic()
            self.assertIn(a.request("DELETE", f"/api/v1/people/{person['id']}")[0], (200, 204))
            gwtest.wait_until(lambda: card not in self.cards(), BOUND, 0.01, f"card {card} off c2")
            delays.append((time.monotonic() - start) * 1000)
        return delays

    @staticmethod
    def say(what, delays):
        print(f"\n{what}: median {statistics.median(delays):.1f} ms, max {max(delays):.1f} ms "
              f"({len(delays)} samples)", flush=True)

    def test_notified_with_the_poll_a_minute_long(self):
        a, b = self.start_pair(SLOW_POLL)
        self.say("notified: gw-a's commit to gw-b's stream", self.stream_delays(a, b))
        self.say("notified: card revoked through gw-a to off gw-b's controller",
                 self.revoke_delays(a, b))

        # gw-b's listening backend frozen: its connection is given up and
        # made again (its ping unanswered), and an event stored meanwhile
        # comes then, long before the poll.
        pid = self.sql("SELECT pid FROM pg_stat_activity WHERE application_name LIKE '%(listen)' "
                       "AND backend_type = 'client backend' ORDER BY backend_start DESC LIMIT 2")
        pids = [int(p) for p in pid.split()]
        self.assertEqual(len(pids), 2, pid)
        sb = gwtest.SseCollector(b)
        try:
            time.sleep(0.5)
            frozen = []
            try:
                for p in pids:  # which one is gw-b's does not matter: both
                    os.kill(p, signal.SIGSTOP)
                    frozen.append(p)
                self.sim.swipe(99999, 1, 1)
                top = {"id": 0}

                def stored():
                    events = a.events(controller="c1")
                    top["id"] = events[-1]["id"] if events else 0
                    return events and events[-1]["card"] == 99999
                gwtest.wait_until(stored, BOUND, 0.05, "gw-a stored the swipe")
                gwtest.wait_until(lambda: top["id"] in sb.times, BOUND, 0.05,
                                  "the event on gw-b after its listener came back")
            finally:
                for p in frozen:
                    os.kill(p, signal.SIGCONT)
        finally:
            sb.close()
        self.assertIn("listening to other gateways again", open(b.log_path).read())

    def test_polling_alone_for_comparison(self):
        a, b = self.start_pair("listen = false")
        self.say("polling: gw-a's commit to gw-b's stream", self.stream_delays(a, b))
        self.say("polling: card revoked through gw-a to off gw-b's controller",
                 self.revoke_delays(a, b, count=2))


if __name__ == "__main__":
    unittest.main()
