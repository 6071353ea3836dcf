"""Alarms end to end with the simulator: a door held open past its limit, a
door opened with no grant or command (forced), an alarm record in the log,
and a controller that never answers (offline), each raised once, on the
event stream and MQTT; acknowledged with a note and cleared, by the
operator or by the condition's end; an alarm whose condition ends first
stays active until acknowledged; open alarms kept across a restart without
a second one for the same condition, and an operator's clear while the door
stays open held across restarts until the door is seen closed."""

import http.client
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import mqtttest  # noqa: E402

ALARMS = """
[alarms]
held_open_s = 2
offline_s = 2
forced_window_s = 5
"""


class AlarmStream:
    """The event stream's `event: alarm` messages, read in a thread."""

    def __init__(self, gw):
        self.alarms = []
        self.cond = threading.Condition()
        self.conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=60)
        self.conn.request("GET", "/api/v1/events/stream",
                          headers={"Authorization": f"Bearer {gw.token}"})
        self.response = self.conn.getresponse()
        assert self.response.status == 200, self.response.status
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        fields = {}
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\r\n")
                if line == "":
                    if fields.get("event") == "alarm":
                        with self.cond:
                            self.alarms.append(json.loads(fields["data"]))
                            self.cond.notify_all()
                    fields = {}
                elif not line.startswith(":"):
                    name, _, value = line.partition(":")
                    fields[name] = value[1:] if value.startswith(" ") else value
        except (OSError, ValueError, AttributeError, http.client.HTTPException):
            pass  # the stream closed by close()

    def seen(self, predicate, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not any(predicate(a) for a in self.alarms):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no such alarm on the stream; seen {self.alarms}")
                self.cond.wait(min(left, 0.2))

    def close(self):
        try:
            self.conn.sock.shutdown(2)
        except OSError:
            pass
        self.conn.close()
        self.thread.join(10)


class Alarms(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="virede-alarms-")
        self.broker = mqtttest.Broker(self.dir)
        self.addCleanup(self.broker.stop)
        self.sim = gwtest.Sim(self.dir)
        self.addCleanup(self.sim.stop)
        silent = gwtest.free_port(gwtest.socket.SOCK_DGRAM)
        self.controllers = [
            {"name": "front", "udp": f"127.0.0.1:{self.sim.port}", "poll_ms": 50},
            {"name": "ghost", "udp": f"127.0.0.1:{silent}", "poll_ms": 200, "timeout_ms": 200},
        ]
        self.gw = gwtest.Gateway(self.dir, self.controllers,
                                 extra=ALARMS + mqtttest.mqtt_section(self.broker)).start()
        self.addCleanup(lambda: self.gw.stop())
        self.bus = mqtttest.Client(self.broker, ["virede/#"])
        self.addCleanup(self.bus.close)
        gwtest.wait_until(lambda: gwtest.controller(self.gw, "front")["online"], 20,
                          what="front online")

    def tearDown(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result and (result.failures or result.errors):
            print(f"\nkept {self.dir} for inspection", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def alarms(self, query=""):
        status, body, _ = self.gw.get("/api/v1/alarms" + query)
        self.assertEqual(status, 200, body)
        return body

    def alarm(self, reason, controller="front", door=None, timeout=20):
        """The one alarm of reason at controller/door, waiting for it."""
        def found():
            hits = [a for a in self.alarms()["alarms"] if a["reason"] == reason
                    and a["controller"] == controller and a["door"] == door]
            return hits
        hits = gwtest.wait_until(found, timeout, interval=0.2, what=f"a {reason} alarm")
        self.assertEqual(len(hits), 1, hits)
        return hits[0]

    def by_id(self, alarm_id):
        return next(a for a in self.alarms()["alarms"] if a["id"] == alarm_id)

    def test_each_reason_raised_once_acknowledged_and_cleared(self):
        stream = AlarmStream(self.gw)
        self.addCleanup(stream.close)
        # held-open: opened by a command, then held past its 2 s limit.
        status, body, _ = self.gw.post("/api/v1/controllers/front/doors/1/open")
        self.assertEqual(status, 200, body)
        self.sim.command("door-hold 1")
        # forced: the door's contact opens with no grant and no command.
        self.sim.command("door-open 2")
        # controller-alarm: an alarm record in the log.
        self.sim.command("alarm 3")

        held = self.alarm("held-open", door=1)
        forced = self.alarm("forced", door=2)
        logged = self.alarm("controller-alarm", door=3)
        offline = self.alarm("offline", controller="ghost")
        for a in (held, forced, logged, offline):
            self.assertEqual((a["state"], a["condition"]), ("active", "present"), a)
        self.assertIn("limit 2 s", held["detail"])
        # The events that caused them are the stored records.
        events = {e["id"]: e for e in self.gw.events("front")}
        self.assertEqual([events[i]["event"] for i in forced["events"]], ["door-opened"])
        self.assertEqual(events[forced["events"][0]]["door"], 2)
        self.assertEqual([events[i]["event"] for i in logged["events"]], ["alarm"])
        self.assertTrue(held["events"], held)

        # Each once, also while the conditions last a while longer.
        time.sleep(3)
        listed = self.alarms()
        self.assertEqual(len(listed["alarms"]), 4, listed)
        self.assertEqual(listed["active"], 4)
        self.assertEqual(gwtest.metric(self.gw, "virede_gateway_alarms_active",
                                       {"reason": "forced"}), 1)
        self.assertEqual(len(self.alarms("?controller=ghost")["alarms"]), 1)
        for a in (held, forced, logged, offline):
            stream.seen(lambda s, a=a: s["id"] == a["id"] and s["state"] == "active")
        front = [json.loads(p) for p in self.bus.on("virede/front/alarms")]
        self.assertEqual({a["reason"] for a in front}, {"held-open", "forced", "controller-alarm"})
        self.assertEqual(self.bus.last("virede/gateway/gw-test/alarms/active"), "4")

        # The held door closes before anyone acknowledges: still active,
        # its condition ended; acknowledged, it is cleared.
        self.sim.command("door-close 1")
        gwtest.wait_until(lambda: self.by_id(held["id"])["condition"] == "ended", 20,
                          interval=0.2, what="the held-open condition ended")
        self.assertEqual(self.by_id(held["id"])["state"], "active")
        status, a, _ = self.gw.post(f"/api/v1/alarms/{held['id']}/acknowledge",
                                    {"note": "propped with a chair, removed"})
        self.assertEqual(status, 200, a)
        self.assertEqual((a["state"], a["cleared_by"], a["acknowledged_by"], a["note"]),
                         ("cleared", "condition", "test", "propped with a chair, removed"))

        # Forced: acknowledged while the door is open, cleared when it shuts.
        status, a, _ = self.gw.post(f"/api/v1/alarms/{forced['id']}/acknowledge",
                                    {"note": "guard sent"})
        self.assertEqual((status, a["state"], a["condition"]), (200, "acknowledged", "present"))
        status, again, _ = self.gw.post(f"/api/v1/alarms/{forced['id']}/acknowledge",
                                        {"note": "twice"})
        self.assertEqual(status, 409, again)
        self.sim.command("door-close 2")
        gwtest.wait_until(lambda: self.by_id(forced["id"])["state"] == "cleared", 20,
                          interval=0.2, what="the forced alarm cleared by its condition")
        self.assertEqual(self.by_id(forced["id"])["cleared_by"], "condition")
        stream.seen(lambda s: s["id"] == forced["id"] and s["state"] == "cleared")

        # The controller's alarm and the offline controller: acknowledged,
        # then cleared by the operator while their conditions last.
        for a in (logged, offline):
            status, body, _ = self.gw.post(f"/api/v1/alarms/{a['id']}/acknowledge", {})
            self.assertEqual((status, body["state"]), (200, "acknowledged"), body)
            status, body, _ = self.gw.post(f"/api/v1/alarms/{a['id']}/clear")
            self.assertEqual((status, body["state"], body["cleared_by"]),
                             (200, "cleared", "test"), body)
            status, body, _ = self.gw.post(f"/api/v1/alarms/{a['id']}/clear")
            self.assertEqual(status, 409, body)
        # Cleared while the condition lasts: not raised again meanwhile.
        time.sleep(3)
        self.assertEqual(len(self.alarms()["alarms"]), 4)
        self.assertEqual(self.alarms()["active"], 0)
        self.assertEqual(len(self.alarms("?state=cleared")["alarms"]), 4)
        self.bus.wait(lambda m: any(t == "virede/gateway/gw-test/alarms/active" and p == "0"
                                    for t, p, _ in m), 10, "the active count 0")

        # Errors: an unknown id, a bad body, a read-only token.
        self.assertEqual(self.gw.post("/api/v1/alarms/999999/acknowledge", {})[0], 404)
        self.assertEqual(self.gw.post("/api/v1/alarms/x/clear")[0], 400)
        self.assertEqual(self.gw.post(f"/api/v1/alarms/{held['id']}/acknowledge",
                                      {"note": 5})[0], 400)
        self.assertEqual(self.gw.post(f"/api/v1/alarms/{held['id']}/acknowledge", {"x": 1})[0],
                         400)
        self.assertEqual(self.gw.post(f"/api/v1/alarms/{offline['id']}/clear",
                                      token=self.gw.read_token)[0], 403)
        self.assertEqual(self.gw.get("/api/v1/alarms?state=open")[0], 400)
        # Acknowledgements and clears are audited as writes.
        audited = gwtest.sqlite_rows(self.gw.db, "SELECT route FROM audit WHERE route LIKE "
                                     "'/api/v1/alarms/%'")
        self.assertGreaterEqual(len(audited), 8)

    def test_open_alarms_survive_a_restart_without_a_second_alarm(self):
        self.sim.command("door-open 2")
        forced = self.alarm("forced", door=2)
        offline = self.alarm("offline", controller="ghost")
        self.assertEqual(self.gw.stop(), 0)
        self.gw.start()
        gwtest.wait_until(lambda: gwtest.controller(self.gw, "front")["online"], 20,
                          what="front online again")
        # The conditions are found again after the start (the door read
        # open, the controller silent past its limit): the same alarms.
        gwtest.wait_until(lambda: gwtest.metric(self.gw, "virede_gateway_alarms_active",
                                                {"reason": "offline"}) == 1, 20,
                          what="the active counts read")
        time.sleep(4)
        listed = self.alarms()
        self.assertEqual(sorted(a["id"] for a in listed["alarms"]),
                         sorted([forced["id"], offline["id"]]), listed)
        self.assertTrue(all(a["state"] == "active" for a in listed["alarms"]), listed)
        # Its condition still ends the stored alarm.
        self.sim.command("door-close 2")
        gwtest.wait_until(lambda: self.by_id(forced["id"])["condition"] == "ended", 20,
                          interval=0.2, what="the forced condition ended after the restart")
        self.assertEqual(self.by_id(forced["id"])["state"], "active")

    def test_a_clear_while_the_door_stays_open_holds_across_restarts_until_it_closes(self):
        def hold():
            status, body, _ = self.gw.post("/api/v1/controllers/front/doors/1/open")
            self.assertEqual(status, 200, body)
            self.sim.command("door-hold 1")

        def held_open():
            return [a for a in self.alarms()["alarms"] if a["reason"] == "held-open"]

        def suppressed():
            return gwtest.sqlite_rows(self.gw.db, "SELECT id FROM alarms WHERE suppressed = 1")

        def restart():
            self.assertEqual(self.gw.stop(), 0)
            self.gw.start()
            gwtest.wait_until(lambda: gwtest.controller(self.gw, "front")["online"], 20,
                              what="front online again")

        hold()
        first = self.alarm("held-open", door=1)
        status, body, _ = self.gw.post(f"/api/v1/alarms/{first['id']}/clear")
        self.assertEqual((status, body["state"], body["condition"]), (200, "cleared", "present"))
        # The door stays open over a restart: nothing new, its limit long past.
        restart()
        time.sleep(4)
        self.assertEqual([a["id"] for a in held_open()], [first["id"]])
        self.assertEqual(len(suppressed()), 1)

        # Closed while the gateway is down: the first read after the start
        # ends the suppression, and the next hold is a new alarm.
        self.assertEqual(self.gw.stop(), 0)
        self.sim.command("door-close 1")
        self.gw.start()
        gwtest.wait_until(lambda: not suppressed(), 20, what="the suppression ended")
        hold()
        gwtest.wait_until(lambda: len(held_open()) == 2, 20, interval=0.2, what="a second alarm")
        second = max(held_open(), key=lambda a: a["id"])
        self.assertEqual((second["state"], second["condition"]), ("active", "present"))
        # Cleared while open, then closed and held again with the gateway
        # running: a third.
        self.assertEqual(self.gw.post(f"/api/v1/alarms/{second['id']}/clear")[0], 200)
        restart()
        self.sim.command("door-close 1")
        gwtest.wait_until(lambda: not suppressed(), 20, what="the suppression ended")
        hold()
        gwtest.wait_until(lambda: len(held_open()) == 3, 20, interval=0.2, what="a third alarm")
        # The cleared ones stay as the operator left them.
        for a in (first, second):
            self.assertEqual((self.by_id(a["id"])["state"], self.by_id(a["id"])["cleared_by"]),
                             ("cleared", "test"))


if __name__ == "__main__":
    unittest.main()
