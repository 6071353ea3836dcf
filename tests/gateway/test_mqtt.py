"""The gateway's MQTT outlet end to end: a real mosquitto, the simulator, the
gateway process on SQLite.  Events on the bus exactly as in the store, the
broker restarted and the gateway killed mid-stream (nothing missing), the
retained topics and the last will, door commands on and off, Home
Assistant discovery, a wrong broker password."""

import json
import os
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import mqtttest  # noqa: E402

USER, PASSWORD = "virede", "door-bus-Secret-7"
GATEWAY_ID = "gw-test"
STATUS = f"virede/gateway/{GATEWAY_ID}/status"


class MqttCase(unittest.TestCase):
    """A broker with a password, a simulator with two controllers, and a
    gateway configured for both (started by the test)."""

    tls = False  # a broker on TLS only, with client certificates required

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="virede-mqtt-")
        self.procs = []
        tls = None
        if self.tls:
            self.certs = mqtttest.make_certificates(self.dir)
            tls = {"ca": self.certs["ca"], "cert": self.certs["server_cert"],
                   "key": self.certs["server_key"], "require_certificate": True}
        self.broker = mqtttest.Broker(self.dir, users={USER: PASSWORD}, tls=tls)
        self.procs.append(self.broker)
        self.sim = gwtest.Sim(self.dir, ports=2)
        self.procs.append(self.sim)
        with open(os.path.join(self.dir, "mqtt-password"), "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(os.path.join(self.dir, "mqtt-password"), 0o600)  # a secret: refused if all may read it
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for p in reversed(self.procs):
            p.stop()
        if not self.failed():
            shutil.rmtree(self.dir, ignore_errors=True)
        else:
            print(f"\nkept {self.dir} for inspection", file=sys.stderr)

    def failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        return bool(result and (result.failures or result.errors))

    def gateway(self, password_file="mqtt-password", via=None, more=(), **mqtt):
        controllers = [{"name": "front", "udp": f"127.0.0.1:{self.sim.ports[0]}", "poll_ms": 50},
                       {"name": "back", "udp": f"127.0.0.1:{self.sim.ports[1]}", "poll_ms": 50},
                       *more]
        extra = mqtttest.mqtt_section(via or self.broker, user=USER, password_file=password_file,
                                      **mqtt)
        gw = gwtest.Gateway(self.dir, controllers, extra=extra, gateway_id=GATEWAY_ID)
        self.procs.append(gw)
        return gw

    def metrics(self, gw):
        """The virede_mqtt_* figures of GET /metrics."""
        status, text, _ = gw.get("/metrics")
        self.assertEqual(status, 200, text)
        return {line.split()[0]: int(line.split()[1]) for line in text.splitlines()
                if line.startswith("virede_mqtt_")}

    def door_mode(self, port, door):
        """The mode of a door of the simulator's controller on its port-th port."""
        return self.sim.status()["ports"][port]["controllers"][0]["doors"][door - 1]["mode"]

    def drain(self):
        self.sim.command("swipe-rate 0 all")
        gwtest.wait_until(lambda: int(self.sim.command("log-count all").split()[-1]) == 0, 30,
                          what="the logs drained")

    def client(self, topics=("virede/#",), **kw):
        c = mqtttest.Client(self.broker, topics, user=USER, password=PASSWORD, **kw)
        self.clients.append(c)
        return c

    def assert_bus_matches_store(self, bus, gw, exactly_once):
        """Every stored event is on the bus with the same JSON as the API
        gives; with exactly_once, each once and in id order."""
        stored = gw.events()
        self.assertTrue(stored, "nothing stored")
        by_id = {e["id"]: e for e in stored}
        seen = bus.events()
        for e in seen:
            self.assertEqual(e, by_id.get(e["id"]), "an event on the bus differs from the store")
        missing = sorted(set(by_id) - {e["id"] for e in seen})
        self.assertEqual(missing, [], f"{len(missing)} stored events never reached the bus")
        if exactly_once:
            self.assertEqual([e["id"] for e in seen], [e["id"] for e in stored])
        return stored, seen

    def audit(self, gw, count=None):
        """The audit rows of MQTT commands, oldest first: (token, route,
        arguments, outcome, status); with count, waits until there are so
        many."""
        query = ("SELECT token, route, arguments, outcome, status FROM audit"
                 " WHERE method = 'MQTT' ORDER BY id")
        rows = lambda: [(t, r, json.loads(a), o, s) for t, r, a, o, s in
                        gwtest.sqlite_rows(gw.db, query)]
        if count is not None:
            gwtest.wait_until(lambda: len(rows()) >= count, 20, what=f"{count} MQTT audit rows")
        return rows()

    def answer(self, bus, controller, door, payload, retain=False):
        """Publishes a command and gives the gateway's answer to it."""
        topic = f"virede/{controller}/doors/{door}/result"
        count = len(bus.on(topic))
        bus.publish(f"virede/{controller}/doors/{door}/set", payload, retain=retain)
        bus.wait(lambda m: len([1 for t, _, _ in m if t == topic]) > count, 15,
                 f"an answer on {topic}")
        return json.loads(bus.on(topic)[count])

    def wait_bus_has_store(self, bus, gw, timeout=60):
        def complete(_):
            ids = {e["id"] for e in gw.events()}
            return ids and ids <= bus.event_ids()
        bus.wait(complete, timeout, "every stored event on the bus")


class EventsRetainedDiscovery(MqttCase):
    def test_events_status_door_state_and_discovery_with_commands_off(self):
        bus = self.client(("virede/#", "homeassistant/#"))
        gw = self.gateway(discovery=True).start()
        self.assertIn("ok swipe-burst", self.sim.command("swipe-burst 60 1 all"))
        gwtest.wait_until(lambda: len(gw.events()) >= 120, 30, what="120 events stored")
        # A door command through the API: its state retained on the bus.
        status, body, _ = gw.post("/api/v1/controllers/back/doors/2/force-open")
        self.assertEqual(status, 200, body)
        state = bus.last("virede/back/doors/2/state")
        self.assertEqual(state, body.get("state"))
        status, body, _ = gw.get("/api/v1/controllers/front/doors/3")  # a read, too
        self.assertEqual(status, 200, body)
        self.assertEqual(bus.last("virede/front/doors/3/state"), body["state"])
        self.wait_bus_has_store(bus, gw)
        stored, seen = self.assert_bus_matches_store(bus, gw, exactly_once=True)
        self.assertEqual({e["controller"] for e in stored}, {"front", "back"})
        self.assertTrue(all(e["card"] and e["door"] == 1 for e in seen if e["event"] == "granted"))
        gwtest.wait_until(lambda: self.metrics(gw).get("virede_mqtt_cursor") == stored[-1]["id"],
                          10, what="the cursor at the last event in /metrics")
        m = self.metrics(gw)
        self.assertEqual((m["virede_mqtt_connected"], m["virede_mqtt_outbox_holder"]), (1, 1))
        self.assertEqual(m["virede_mqtt_events_acknowledged_total"], len(stored))
        self.assertEqual(m["virede_mqtt_in_flight"], 0)

        # What a newcomer gets: retained status of the gateway, of both
        # controllers, the door's state, and the discovery announcements.
        kept = mqtttest.retained(self.broker, "#", user=USER, password=PASSWORD)
        self.assertEqual(kept.get(STATUS), "online")
        for name in ("front", "back"):
            s = json.loads(kept[f"virede/{name}/status"])
            self.assertEqual(s["state"], "online")
            self.assertTrue(s["last_seen"].endswith("Z"))
            self.assertEqual(s["gateway"], GATEWAY_ID)
        self.assertEqual(kept.get("virede/back/doors/2/state"), state)
        self.assertFalse([t for t in kept if t.endswith("/events")], "events must not be retained")
        configs = {t: json.loads(p) for t, p in kept.items() if t.startswith("homeassistant/")}
        sensors = {t: c for t, c in configs.items() if t.startswith("homeassistant/sensor/")}
        self.assertEqual(len(sensors), 8, "a state sensor per door of both controllers")
        for topic, c in sensors.items():
            self.assertIn(c["state_topic"], [f"virede/{n}/doors/{d}/state"
                                             for n in ("front", "back") for d in range(1, 5)])
            self.assertIn({"topic": STATUS}, c["availability"])
            self.assertEqual(c["availability_mode"], "all")
            # What Home Assistant reads for the entity id since 2025.10.
            self.assertEqual(c["default_entity_id"], "sensor." + c["unique_id"])
            self.assertNotIn("object_id", c)
        ids = [c["unique_id"] for c in configs.values()]
        self.assertEqual(len(ids), len(set(ids)), "unique_id repeated")
        connection = json.loads(kept["homeassistant/binary_sensor/virede_front/connection/config"])
        self.assertEqual(connection["state_topic"], "virede/front/status")
        self.assertFalse([t for t in configs if "/button/" in t], "buttons with commands off")

        # Commands off: a command on the bus reaches no controller.
        bus.publish("virede/front/doors/1/set", "force-open")
        time.sleep(1.5)
        self.assertEqual(bus.on("virede/front/doors/1/result"), [])
        self.assertEqual(self.door_mode(0, 1), "normal")

        # A clean stop says offline itself (no last will needed) and keeps
        # the cursor: after a restart nothing is published twice.
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(bus.last(STATUS), "offline")
        self.assertEqual(mqtttest.retained(self.broker, STATUS, user=USER,
                                           password=PASSWORD).get(STATUS), "offline")
        gw.start()
        self.sim.command("swipe-burst 5 1 all")
        gwtest.wait_until(lambda: len(gw.events()) >= len(stored) + 10, 30, what="10 more")
        self.wait_bus_has_store(bus, gw)
        self.assert_bus_matches_store(bus, gw, exactly_once=True)


class CardDrift(MqttCase):
    def test_drift_and_its_end_retained_and_events_name_the_person(self):
        bus = self.client(("virede/#",))
        gw = self.gateway().start()
        # front holds a card of its own at a position the gateway will not
        # write, before a group names it.
        self.assertEqual(gw.post("/api/v1/controllers/front/cards", {"card": 550, "list": 1})[0], 200)
        self.assertEqual(gw.put("/api/v1/groups/staff", {"controllers": ["front"]})[0], 201)
        status, ada, _ = gw.post("/api/v1/people", {"name": "Ada", "cards": [{"card": 1001}], "groups": ["staff"]})
        self.assertEqual(status, 201, ada)
        gwtest.wait_until(lambda: gwtest.controller(gw, "front")["sync"]["state"] == "in-sync", 30, 0.1,
                          "front in sync")
        self.assertIn(" granted", self.sim.swipe(1001, 1, f"@{self.sim.ports[0]}"))
        # 550 granted though the list does not hold it: drift (swiped until
        # a swipe counts, past the grace after the last write).
        gwtest.wait_until(lambda: " denied" in self.sim.swipe(550, 1, f"@{self.sim.ports[0]}"), 30, 0.3,
                          "550 cleared")
        notices = bus.wait(lambda m: (lambda n: n if len(n) >= 2 else None)(
            [json.loads(p) for t, p, _ in m if t == "virede/front/sync"]), 30, "the drift and its end")
        self.assertEqual([n["state"] for n in notices], ["drifted", "in-sync"])
        self.assertIn("card 550 was granted", notices[0]["detail"])
        kept = mqtttest.retained(self.broker, "virede/front/sync", user=USER, password=PASSWORD)
        self.assertEqual(json.loads(kept["virede/front/sync"])["state"], "in-sync")
        events = bus.wait(lambda m: (lambda e: e if e else None)(
            [json.loads(p) for t, p, _ in m if t == "virede/front/events" and json.loads(p)["card"] == 1001]),
            30, "the swipe of 1001 on the bus")
        self.assertEqual(events[0]["person"], {"id": ada["id"], "name": "Ada"})


class Commands(MqttCase):
    def test_door_commands_answered_with_their_outcome(self):
        bus = self.client(("virede/#", "homeassistant/#"))
        # "ghost" is configured where no controller answers.
        ghost = {"name": "ghost", "udp": f"127.0.0.1:{gwtest.free_port(socket.SOCK_DGRAM)}",
                 "timeout_ms": 100, "poll_ms": 50}
        gw = self.gateway(commands=True, discovery=True, more=[ghost]).start()
        bus.wait(lambda m: any(t == STATUS and p == "online" for t, p, _ in m), 20,
                 "gateway online")
        cases = [  # controller, door as written in the topic, payload, outcome
            ("front", "1", "open", "accepted"),
            ("front", "2", "force-open", "accepted"),
            ("front", "3", "force-close", "accepted"),
            ("front", "3", "resume", "accepted"),
            ("front", "4", " open\n", "accepted"),
            ("front", "1", "jump", "bad input"),
            ("front", "1", "", "bad input"),
            ("front", "0", "open", "bad input"),
            ("front", "256", "open", "bad input"),
            ("front", "01", "open", "bad input"),
            ("front", "x", "open", "bad input"),
            ("ghost", "1", "open", "no reply"),
        ]
        for controller, door, payload, outcome in cases:
            with self.subTest(controller=controller, door=door, payload=payload):
                answer = self.answer(bus, controller, door, payload)
                self.assertEqual(answer["command"], payload.strip())
                self.assertEqual(answer["outcome"], outcome, answer)
                self.assertEqual(answer["gateway"], GATEWAY_ID)
                if outcome == "accepted":
                    self.assertIsNone(answer["error"])
                    self.assertEqual(bus.last(f"virede/{controller}/doors/{door}/state"),
                                     answer["state"])
                else:
                    self.assertTrue(answer["error"])
        self.assertNotEqual(self.door_mode(0, 2), "normal", "force-open did not reach door 2")
        self.assertEqual(self.door_mode(0, 3), "normal", "resume did not reach door 3")

        # A controller that this gateway does not list: no answer from it
        # (another gateway may list it), but a trace.
        bus.publish("virede/elsewhere/doors/1/set", "open")
        time.sleep(1.5)
        self.assertEqual(bus.on("virede/elsewhere/doors/1/result"), [])

        # Every command has its audit row, in order, as the API's writes:
        # the gateway's client id, the topic, the payload, the outcome and
        # the status the API gives for it; and a line in the log.
        statuses = {"accepted": 200, "bad input": 400, "no reply": 504, "not found": 404}
        expected = [(f"virede/{c}/doors/{d}/set", p.strip(), o) for c, d, p, o in cases]
        expected.append(("virede/elsewhere/doors/1/set", "open", "not found"))
        rows = self.audit(gw, len(expected))
        self.assertEqual([(r, a["payload"], o) for _, r, a, o, _ in rows], expected)
        for token, route, args, outcome, status in rows:
            self.assertEqual(token, f"mqtt:virede-{GATEWAY_ID}")
            self.assertEqual(status, statuses[outcome])
            self.assertIs(args["retain"], False)
        log = gw.log_text()
        for route, payload, outcome in expected:
            self.assertIn(f"mqtt: {payload} on {route}: {outcome}", log)

        # Discovery with commands on: four buttons per door on the set topic.
        kept = mqtttest.retained(self.broker, "homeassistant/button/#", user=USER,
                                 password=PASSWORD)
        self.assertEqual(len(kept), 3 * 4 * 4)
        b = json.loads(kept["homeassistant/button/virede_front/door2_force_open/config"])
        self.assertEqual(b["command_topic"], "virede/front/doors/2/set")
        self.assertEqual(b["payload_press"], "force-open")


class RetainedCommands(MqttCase):
    def test_retained_commands_are_refused_while_connected_and_at_connection(self):
        bus = self.client()
        gw = self.gateway(commands=True).start()
        bus.wait(lambda m: bus.on(STATUS)[-1:] == ["online"], 20, "gateway online")
        # The broker hands a retained message to a connected subscriber
        # without the flag unless it asked for it as published.
        answer = self.answer(bus, "front", 2, "force-open", retain=True)
        self.assertEqual(answer["outcome"], "refused", answer)
        self.assertIn("retained", answer["error"])
        self.assertEqual(self.door_mode(0, 2), "normal", "a retained command was run")
        self.assertEqual(self.answer(bus, "front", 1, "open")["outcome"], "accepted")

        # Found at connection, the one left there and one added meanwhile.
        gw.stop()
        bus.publish("virede/back/doors/1/set", "force-close", retain=True)
        gw.start()
        for controller, door in (("front", 2), ("back", 1)):
            topic = f"virede/{controller}/doors/{door}/result"
            bus.wait(lambda m: len(bus.on(topic)) >= (2 if controller == "front" else 1), 20,
                     f"an answer on {topic} after the restart")
            self.assertEqual(json.loads(bus.on(topic)[-1])["outcome"], "refused")
        self.assertEqual((self.door_mode(0, 2), self.door_mode(1, 1)), ("normal", "normal"))
        # Deleting them (an empty retained message) is no command.
        for topic in ("virede/front/doors/2/set", "virede/back/doors/1/set"):
            bus.publish(topic, "", retain=True)
        self.assertEqual(self.answer(bus, "back", 2, "open")["outcome"], "accepted")
        rows = [(r, a["payload"], a["retain"], o, s) for _, r, a, o, s in self.audit(gw, 5)]
        refused = lambda topic, payload: (topic, payload, True, "refused", 409)
        self.assertEqual(rows[:2], [refused("virede/front/doors/2/set", "force-open"),
                                    ("virede/front/doors/1/set", "open", False, "accepted", 200)])
        # The two found at connection run on two command threads: any order.
        self.assertEqual(sorted(rows[2:4]), [refused("virede/back/doors/1/set", "force-close"),
                                             refused("virede/front/doors/2/set", "force-open")])
        self.assertEqual(rows[4:], [("virede/back/doors/2/set", "open", False, "accepted", 200)])
        self.assertIn("mqtt: force-open on virede/front/doors/2/set (retained): refused",
                      gw.log_text())


class StaleDoorStates(MqttCase):
    def test_doors_left_unsure_at_the_broker_are_read_at_start(self):
        # What a gateway killed while doors stood open leaves behind; the
        # simulator's doors are closed, and "ghost" does not answer.
        ghost = {"name": "ghost", "udp": f"127.0.0.1:{gwtest.free_port(socket.SOCK_DGRAM)}",
                 "timeout_ms": 100, "poll_ms": 50}
        bus = self.client()
        left = {"virede/front/doors/1/state": ("open", "closed"),
                "virede/back/doors/3/state": ("alarm", "closed"),
                "virede/ghost/doors/2/state": ("open", "unknown")}
        for topic, (state, _) in left.items():
            bus.publish(topic, state, retain=True)
        gw = self.gateway(more=[ghost]).start()
        for topic, (_, now) in left.items():
            bus.wait(lambda m: bus.on(topic)[-1:] == [now], 30, f"{now} on {topic}")
        kept = mqtttest.retained(self.broker, "virede/+/doors/+/state", user=USER,
                                 password=PASSWORD)
        self.assertEqual(kept, {t: now for t, (_, now) in left.items()})
        self.assertIn("door 2 of ghost was last published as open and cannot be read now",
                      gw.log_text())


class Outages(MqttCase):
    def test_broker_restarted_mid_stream_loses_nothing(self):
        # A subscriber whose session the broker keeps across its restart.
        bus = self.client(client_id="keeper", clean=False)
        gw = self.gateway().start()
        self.sim.command("swipe-rate 8 all")
        bus.wait(lambda m: len(bus.events()) >= 40, 30, "40 events on the bus")
        self.broker.stop()
        # Stored meanwhile, not published.
        at_stop = len(gw.events())
        gwtest.wait_until(lambda: len(gw.events()) > at_stop + 30, 30,
                          what="events stored while the broker is down")
        self.broker.start()
        time.sleep(2)
        self.drain()
        self.wait_bus_has_store(bus, gw)
        stored, seen = self.assert_bus_matches_store(bus, gw, exactly_once=False)
        self.assertGreater(len(stored), at_stop + 30)
        log = gw.log_text()
        self.assertIn("was lost", log)
        self.assertIn("connected to", log)

    def test_messages_lost_in_flight_are_published_again(self):
        # The network between gateway and broker loses everything for a
        # while: what the broker never acknowledged must come again.
        proxy = mqtttest.Proxy(self.broker)
        self.addCleanup(proxy.close)
        bus = self.client()
        gw = self.gateway(via=proxy).start()
        self.sim.command("swipe-rate 8 all")
        bus.wait(lambda m: len(bus.events()) >= 20, 30, "20 events on the bus")
        proxy.cut()
        on_bus = len(bus.events())
        gwtest.wait_until(lambda: len(gw.events()) > on_bus + 30, 30,
                          what="events published into the void")
        proxy.heal()
        self.drain()
        self.wait_bus_has_store(bus, gw)
        stored, seen = self.assert_bus_matches_store(bus, gw, exactly_once=False)
        self.assertGreater(len(stored), on_bus + 30)

    def test_gateway_killed_while_publishing_leaves_no_gap(self):
        bus = self.client()
        gw = self.gateway(keepalive_s=5).start()
        self.sim.command("swipe-rate 8 all")
        bus.wait(lambda m: len(bus.events()) >= 40, 30, "40 events on the bus")
        gw.kill()
        # The broker tells everyone by the last will (1.5 keep-alives).
        bus.wait(lambda m: bus.on(STATUS)[-1:] == ["offline"], 20, "the last will")
        gw.start()
        bus.wait(lambda m: bus.on(STATUS)[-1:] == ["online"], 20, "online again")
        time.sleep(1)
        self.drain()
        self.wait_bus_has_store(bus, gw)
        stored, seen = self.assert_bus_matches_store(bus, gw, exactly_once=False)
        # Per controller the ids on the bus never go back except where the
        # restarted gateway started again from its cursor: once.
        ids = [e["id"] for e in seen]
        steps = [(a, b) for a, b in zip(ids, ids[1:]) if b <= a]
        self.assertLessEqual(len(steps), 1, "ids went back more than once")
        if steps:  # from the cursor kept in the store, not from the start
            self.assertGreater(steps[0][1], ids[0], "published everything again")
        print(f"\n{len(stored)} events, {len(seen) - len(set(ids))} repeats after SIGKILL",
              file=sys.stderr)
        # Discovery is off unless asked for.
        self.assertEqual(mqtttest.retained(self.broker, "homeassistant/#", user=USER,
                                           password=PASSWORD), {})


class Credentials(MqttCase):
    def test_wrong_password_is_reported_and_events_are_still_stored(self):
        with open(os.path.join(self.dir, "wrong-password"), "w") as f:
            f.write("Not-The-Password-31\n")
        os.chmod(os.path.join(self.dir, "wrong-password"), 0o600)
        bus = self.client()
        gw = self.gateway(password_file="wrong-password").start()
        self.sim.command("swipe-burst 25 1 all")
        gwtest.wait_until(lambda: len(gw.events()) == 50, 30, what="50 events stored")
        gwtest.wait_until(lambda: "refused the connection" in gw.log_text(), 20,
                          what="the refusal in the log")
        # Tried again with back-off (1 s, 2 s, ...): a few attempts.
        refusals = lambda: self.broker.log_text().count("Sending CONNACK to 127.0.0.1 (0, 135)")
        gwtest.wait_until(lambda: refusals() >= 3, 20, what="attempts repeated")
        log = gw.log_text()
        line = next(l for l in log.splitlines() if "refused the connection" in l)
        self.assertRegex(line, r"(?i)error .*(user name or password|not authori[sz]ed)")
        self.assertNotIn("Not-The-Password-31", log)
        self.assertEqual(bus.events(), [])
        status, body, _ = gw.get("/healthz", token=None)
        self.assertEqual(status, 200)
        m = self.metrics(gw)
        self.assertEqual((m["virede_mqtt_connected"], m["virede_mqtt_connects_total"]), (0, 0))
        self.assertGreaterEqual(m["virede_mqtt_connect_failures_total"], 3)

    def test_missing_password_file_refuses_to_start(self):
        gw = self.gateway(password_file="no-such-file")
        gw.start(wait=False)
        self.assertEqual(gw.proc.wait(30), 1)
        gw.stop()
        self.assertIn("cannot read the password file", gw.log_text())


class AccessControl(MqttCase):
    def test_an_event_the_broker_refuses_holds_back_the_rest_until_allowed(self):
        watcher = "watcher"
        base = (f"user {watcher}\ntopic read virede/#\n\nuser {USER}\n"
                "topic readwrite virede/gateway/#\ntopic readwrite virede/+/status\n")
        self.broker.stop()
        self.broker = mqtttest.Broker(self.dir, users={USER: PASSWORD, watcher: "w"},
                                      acl=base + "topic readwrite virede/front/#\n")
        self.procs[0] = self.broker
        bus = mqtttest.Client(self.broker, ["virede/#"], user=watcher, password="w")
        self.clients.append(bus)
        gw = self.gateway().start()
        self.sim.command("swipe-burst 10 1 all")
        gwtest.wait_until(lambda: len(gw.events()) == 20, 30, what="20 events stored")
        gwtest.wait_until(lambda: "the broker refused event" in gw.log_text(), 20,
                          what="the refusal in the log")
        refused = min(e["id"] for e in gw.events() if e["controller"] == "back")
        time.sleep(1)
        # In order: nothing after the refused event counts as delivered.
        self.assertTrue(all(e["id"] < refused for e in bus.events()), "an event overtook")
        self.assertEqual(self.sql_cursor(gw), refused - 1)
        self.broker.set_acl(base + "topic readwrite virede/#\n")
        self.wait_bus_has_store(bus, gw, timeout=30)
        self.assert_bus_matches_store(bus, gw, exactly_once=False)

    def sql_cursor(self, gw):
        rows = gwtest.sqlite_rows(gw.db, "SELECT last_id FROM cursors WHERE outlet = 'mqtt'")
        return rows[0][0] if rows else 0


class Tls(MqttCase):
    tls = True

    def client_tls(self, ca="ca"):
        return {"ca": self.certs[ca], "cert": self.certs["client_cert"],
                "key": self.certs["client_key"]}

    def test_mqtts_with_a_client_certificate(self):
        bus = self.client(tls=self.client_tls())
        gw = self.gateway(tls=self.client_tls()).start()
        self.sim.command("swipe-burst 5 1 all")
        gwtest.wait_until(lambda: len(gw.events()) == 10, 30, what="10 events stored")
        self.wait_bus_has_store(bus, gw)
        self.assert_bus_matches_store(bus, gw, exactly_once=True)
        self.assertIn(f"connected to mqtts://127.0.0.1:{self.broker.port}", gw.log_text())

    def test_a_broker_certificate_from_another_ca_is_refused(self):
        bus = self.client(tls=self.client_tls())
        gw = self.gateway(tls=self.client_tls("other_ca")).start()
        self.sim.command("swipe-burst 5 1 all")
        gwtest.wait_until(lambda: len(gw.events()) == 10, 30, what="10 events stored")
        gwtest.wait_until(lambda: "cannot connect to mqtts://" in gw.log_text(), 20,
                          what="the TLS failure in the log")
        self.assertIn("certificate verify failed", gw.log_text())
        self.assertEqual(bus.events(), [])
        self.assertNotIn(f"as virede-{GATEWAY_ID}", self.broker.log_text())


if __name__ == "__main__":
    unittest.main()
