"""Several gateways on one PostgreSQL, one MQTT broker: each controller
drained by one gateway at a time through its lease, one gateway publishing
the events (the lease outbox:mqtt), a gateway killed with SIGKILL and its
controllers and the outbox taken over, every record in the store once and
every event on the bus."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import mqtttest  # noqa: E402

LEASE_S = 20
KEEPALIVE_S = 5


class TwoGatewaysOnePostgres(gwtest.PostgresEstate):
    PREFIX = "virede-dist-"

    def setUp(self):
        super().setUp()
        self.broker = mqtttest.Broker(self.dir)
        self.addCleanup(self.broker.stop)
        self.sim = gwtest.Sim(self.dir, ports=4)
        self.addCleanup(self.sim.stop)
        self.names = [f"c{i + 1}" for i in range(4)]
        self.bus = mqtttest.Client(self.broker, ["virede/#", "homeassistant/#"])
        self.addCleanup(self.bus.close)

    def gateway(self, gateway_id, names):
        controllers = [{"name": n, "udp": f"127.0.0.1:{self.sim.ports[self.names.index(n)]}",
                        "poll_ms": 50} for n in names]
        extra = mqtttest.mqtt_section(self.broker, commands=True, discovery=True,
                                      keepalive_s=KEEPALIVE_S)
        return self.pg_gateway(gateway_id, controllers, LEASE_S, extra=extra)

    def owners(self, gw):
        status, body, _ = gw.get("/api/v1/controllers")
        self.assertEqual(status, 200, body)
        items = body["controllers"] if isinstance(body, dict) else body
        return {c["name"]: c["owner"] for c in items}

    def command(self, controller, payload, count_before):
        topic = f"virede/{controller}/doors/1/result"
        self.bus.publish(f"virede/{controller}/doors/1/set", payload)
        self.bus.wait(lambda m: len(self.bus.on(topic)) > count_before, 15, f"an answer on {topic}")
        return json.loads(self.bus.on(topic)[count_before])

    def test_one_gateway_killed_its_controllers_and_outbox_taken_over(self):
        # a lists c1-c3, b lists c2-c4: c2 and c3 may go to either.
        a = self.gateway("gw-a", ["c1", "c2", "c3"]).start()
        gwtest.wait_until(lambda: set(self.owners(a).values()) == {"gw-a"}, 20,
                          what="gw-a owns its controllers")
        b = self.gateway("gw-b", ["c2", "c3", "c4"]).start()
        gwtest.wait_until(lambda: self.owners(b).get("c4") == "gw-b", 20, what="gw-b owns c4")
        self.assertEqual(self.owners(b), {"c2": "gw-a", "c3": "gw-a", "c4": "gw-b"})
        self.assertEqual(self.sql("SELECT holder FROM leases WHERE resource = 'outbox:mqtt'"),
                         "gw-a")
        announced = self.bus.wait(lambda m: [p for t, p, _ in m if t ==
                                             "homeassistant/sensor/virede_c2/door1_state/config"],
                                  10, "c2 announced")
        self.assertEqual(len(announced), 1, "announced by both gateways")
        self.assertIn({"topic": "virede/gateway/gw-a/status"},
                      json.loads(announced[0])["availability"])

        self.sim.command("swipe-rate 5 all")
        self.bus.wait(lambda m: {"c1", "c4"} <= {e["controller"] for e in self.bus.events()},
                      30, "events of both gateways' controllers on the bus")
        # One publisher (the holder of outbox:mqtt) for the events of both:
        # each once so far.
        ids = [e["id"] for e in self.bus.events()]
        self.assertEqual(len(ids), len(set(ids)), "events published by both gateways")
        # One store: each gateway's API reads the other's events too.
        by_gateway = {(e["controller"], e["gateway"]) for e in b.events()}
        self.assertIn(("c1", "gw-a"), by_gateway)
        self.assertIn(("c4", "gw-b"), by_gateway)
        self.assertFalse({g for c, g in by_gateway if c in ("c1", "c2", "c3")} - {"gw-a"})

        # Both gateways hear a command for c2: its owner alone answers.
        answer = self.command("c2", "open", 0)
        self.assertEqual((answer["outcome"], answer["gateway"]), ("accepted", "gw-a"))
        time.sleep(1.5)
        self.assertEqual(len(self.bus.on("virede/c2/doors/1/result")), 1, "answered twice")
        status, body, _ = b.post("/api/v1/controllers/c2/doors/1/open")
        self.assertEqual((status, body.get("owner")), (421, "gw-a"), body)

        # gw-a dies.  The broker's last will says so; until its leases run
        # out gw-b answers for c2 that gw-a holds it.
        a.kill()
        killed = time.monotonic()
        self.bus.wait(lambda m: self.bus.on("virede/gateway/gw-a/status")[-1:] == ["offline"],
                      4 * KEEPALIVE_S, "gw-a's last will")
        answer = self.command("c2", "open", 1)
        interim = answer["outcome"]
        if answer["outcome"] == "not owner":
            self.assertEqual((answer["owner"], answer["gateway"]), ("gw-a", "gw-b"))
        else:  # taken over already (a slow machine)
            self.assertEqual((answer["outcome"], answer["gateway"]), ("accepted", "gw-b"))

        # gw-b takes c2, c3 and the outbox once the leases have run out.
        gwtest.wait_until(lambda: self.owners(b) == {"c2": "gw-b", "c3": "gw-b", "c4": "gw-b"},
                          2 * LEASE_S + 10, what="gw-b owns c2 and c3")
        took = time.monotonic() - killed
        gwtest.wait_until(lambda: self.sql("SELECT holder FROM leases WHERE resource = "
                                           "'outbox:mqtt'") == "gw-b", 2 * LEASE_S,
                          what="gw-b holds the outbox")
        answer = self.command("c3", "force-open", 0)
        self.assertEqual((answer["outcome"], answer["gateway"]), ("accepted", "gw-b"))
        # The new owner announces c2 and c3 with its own availability and
        # publishes their status.
        for name in ("c2", "c3"):
            kept = mqtttest.retained(self.broker, f"homeassistant/sensor/virede_{name}/#", settle=0.5)
            config = json.loads(kept[f"homeassistant/sensor/virede_{name}/door1_state/config"])
            self.assertIn({"topic": "virede/gateway/gw-b/status"}, config["availability"])
            status = json.loads(self.bus.last(f"virede/{name}/status"))
            self.assertEqual((status["state"], status["gateway"]), ("online", "gw-b"))

        # gw-a comes back: it takes c1 again (nobody else lists it) and
        # leaves c2 and c3 with gw-b, which renews them.
        a.start()
        gwtest.wait_until(lambda: self.owners(a).get("c1") == "gw-a", 2 * LEASE_S,
                          what="gw-a owns c1 again")
        time.sleep(1)
        self.sim.command("swipe-rate 0 all")
        gwtest.wait_until(lambda: int(self.sim.command("log-count all").split()[-1]) == 0, 60,
                          what="every log drained")
        self.assertEqual(self.owners(a), {"c1": "gw-a", "c2": "gw-b", "c3": "gw-b"})

        # Exactly once in the store: one row per (controller, tag, raw),
        # as many rows as records logged, ids unique.
        self.assertEqual(self.sql("SELECT count(*) FROM (SELECT 1 FROM events GROUP BY "
                                  "controller, tag, raw HAVING count(*) > 1) d"), "0")
        logged = int(self.sim.command("logged-total").split()[-1])
        self.assertEqual(int(self.sql("SELECT count(*) FROM events")), logged)
        self.assertEqual(self.sql("SELECT count(DISTINCT id) = count(*) FROM events"), "t")
        # Per controller: tags 1, 2, ... without a gap, none twice.
        self.assertEqual(self.sql("SELECT count(*) FROM (SELECT controller FROM events GROUP BY "
                                  "controller HAVING max(tag) <> count(*) OR "
                                  "count(DISTINCT tag) <> count(*)) g"), "0")
        # Every stored event on the bus, as the API gives it (repeats from
        # the takeover allowed, gaps not).
        stored = {e["id"]: e for e in a.events()}
        self.assertEqual(len(stored), logged)
        self.bus.wait(lambda m: set(stored) <= self.bus.event_ids(), 60,
                      "every stored event on the bus")
        for e in self.bus.events():
            self.assertEqual(e, stored[e["id"]])
        seen = len(self.bus.events())
        print(f"\n{logged} events; taken over {took:.1f} s after SIGKILL (lease {LEASE_S} s); "
              f"{seen - len(stored)} repeats on the bus; c2 during the takeover: {interim}",
              file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
