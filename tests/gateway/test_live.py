"""Live or backlog end to end: the simulator, a real mosquitto and the
gateway process on SQLite.  Cards presented in steady state come out with
live true; cards presented while the gateway was stopped come out of the
controller's backlog with live false after the restart; a controller whose
clock is far off gives live false.  The API, the CSV download and the
event stream carry the flag, and the MQTT topic PREFIX/CONTROLLER/events/live
carries only the live events while .../events carries them all."""

import http.client
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import mqtttest  # noqa: E402


def stream_events(gw, count):
    """The first count events of the event stream (its "event" messages)."""
    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=15)
    try:
        conn.request("GET", "/api/v1/events/stream",
                     headers={"Authorization": f"Bearer {gw.token}", "Last-Event-ID": "0"})
        r = conn.getresponse()
        assert r.status == 200, r.status
        out, kind = [], ""
        while len(out) < count:
            line = r.readline().decode().rstrip("\r\n")
            if line.startswith("event:"):
                kind = line[6:].strip()
            elif line.startswith("data:") and kind == "event":
                out.append(json.loads(line[5:]))
            elif line == "":
                kind = ""
        return out
    finally:
        conn.close()


class LiveOrBacklog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="virede-live-")
        self.procs = []
        self.broker = mqtttest.Broker(self.dir)
        self.procs.append(self.broker)
        self.sim = gwtest.Sim(self.dir)
        self.procs.append(self.sim)
        self.bus = mqtttest.Client(self.broker, topics=("virede/#",))

    def tearDown(self):
        self.bus.close()
        for p in reversed(self.procs):
            p.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def gateway(self, env=None):
        gw = gwtest.Gateway(self.dir, [{"name": "front", "udp": f"127.0.0.1:{self.sim.port}", "poll_ms": 50}],
                            extra=mqtttest.mqtt_section(self.broker), env=env)
        self.procs.append(gw)
        gw.start()
        # Online, so the log was found empty once: the catch-up is over.
        gwtest.wait_until(lambda: gwtest.controller(gw, "front")["online"], 10, what="front online")
        return gw

    def caught_up(self, gw):
        """The backlog read and the log since found empty (the next polls)."""
        gwtest.wait_until(lambda: gwtest.sim_count(self.sim, "log-count all") == 0, 10, what="the log read")
        polls = gwtest.controller(gw, "front")["exchanges"]
        gwtest.wait_until(lambda: gwtest.controller(gw, "front")["exchanges"] >= polls + 2, 10,
                          what="polls of the empty log")

    def swiped(self, gw, cards):
        """Presents the cards and gives their events (by card) once stored."""
        after = gw.events()[-1]["id"] if gw.events() else 0
        for card in cards:
            self.sim.swipe(card, 1)
        return self.stored(gw, after, len(cards))

    def stored(self, gw, after, count):
        events = gwtest.wait_until(lambda: len(gw.events(after=after)) >= count and gw.events(after=after),
                                   15, what=f"{count} events after {after}")
        return {e["card"]: e for e in events}

    def test_steady_state_live_backlog_after_an_outage_not_live(self):
        gw = self.gateway()
        steady = self.swiped(gw, [4001, 4002])
        self.assertEqual([e["live"] for e in steady.values()], [True, True])

        # The gateway stopped while cards are presented: a backlog.
        gw.stop()
        last = max(e["id"] for e in steady.values())
        for card in (4003, 4004, 4005):
            self.sim.swipe(card, 1)
        gw.start()
        backlog = self.stored(gw, last, 3)
        self.assertEqual({c: e["live"] for c, e in backlog.items()}, {4003: False, 4004: False, 4005: False})
        self.caught_up(gw)
        after = self.swiped(gw, [4006])
        self.assertIs(after[4006]["live"], True)

        # The API's JSON, the CSV download and the stream say the same.
        status, text, _ = gw.get("/api/v1/events.csv")
        self.assertEqual(status, 200)
        rows = [r.split(",") for r in text.strip().splitlines()]
        live = rows[0].index("live")
        self.assertEqual({int(r[6]): r[live] for r in rows[1:]},
                         {4001: "true", 4002: "true", 4003: "false", 4004: "false", 4005: "false", 4006: "true"})
        self.assertEqual({e["card"]: e["live"] for e in stream_events(gw, 6)},
                         {4001: True, 4002: True, 4003: False, 4004: False, 4005: False, 4006: True})

        # MQTT: every event on .../events, the live ones also on .../events/live.
        def on(topic):
            return sorted(json.loads(p)["card"] for p in self.bus.on(topic))
        self.bus.wait(lambda m: len(on("virede/front/events")) >= 6 and len(on("virede/front/events/live")) >= 3,
                      15, "events on both topics")
        self.assertEqual(sorted(set(on("virede/front/events"))), [4001, 4002, 4003, 4004, 4005, 4006])
        self.assertEqual(sorted(set(on("virede/front/events/live"))), [4001, 4002, 4006])
        for p in self.bus.on("virede/front/events/live"):
            self.assertIs(json.loads(p)["live"], True)

    def test_a_controller_clock_far_off_is_not_live(self):
        # The gateway's local zone five hours from the simulator's: the
        # controller's time of every record is far from the gateway's.
        offset_h = -time.localtime().tm_gmtoff // 3600 + 5   # POSIX TZ: hours west of UTC
        gw = self.gateway(env={"TZ": f"VIR{offset_h:+d}"})
        events = self.swiped(gw, [5001])
        self.assertIs(events[5001]["live"], False)


if __name__ == "__main__":
    unittest.main()
