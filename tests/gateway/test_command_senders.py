#!/usr/bin/env python3
"""Who sent a door command, end to end against the real gateway and
simulator: the record a command makes the controller log names the
signed-in operator or the token (the lockdown's doors too), in the API's
events, the event stream and the CSV download, while the records of
cards and of doors opened by hand name nobody; and MQTT commands under
mqtt.command_role, refused with a role that lacks door commands and
audited with it, run with one that has them and named after the
gateway's MQTT client."""

import csv
import http.client
import io
import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import mqtttest  # noqa: E402
from test_sessions import Client, add_user  # noqa: E402

DOOR_RECORDS = ("door-opened", "forced-open", "forced-closed", "resumed")


def stream_events(gw, after, count, token):
    """The first count events of the event stream from after on, as the
    stream's JSON objects (bounded by the socket's time-out)."""
    conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=15)
    try:
        conn.request("GET", "/api/v1/events/stream",
                     headers={"Authorization": f"Bearer {token}", "Last-Event-ID": str(after)})
        r = conn.getresponse()
        assert r.status == 200, r.status
        events, data = [], None
        while len(events) < count:
            line = r.readline()
            if not line:
                break
            line = line.decode().rstrip("\r\n")
            if line.startswith("data:"):
                data = line[5:].strip()
            elif line == "" and data is not None:
                e = json.loads(data)
                if "id" in e and "controller" in e:
                    events.append(e)
                data = None
        return events
    finally:
        conn.close()


class CommandSenders(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="virede-senders-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.sim = gwtest.Sim(cls.work)
        cls.addClassCleanup(cls.sim.stop)
        cls.gw = gwtest.Gateway(cls.work, [dict(name="front", udp=f"127.0.0.1:{cls.sim.port}",
                                                address=1, timeout_ms=300, poll_ms=50, doors=2)])
        add_user(cls.gw, "alice", "desk")
        cls.addClassCleanup(cls.gw.stop)
        cls.gw.start()

    def last_id(self):
        events = self.gw.events()
        return events[-1]["id"] if events else 0

    def test_door_records_name_the_operator_or_token_and_others_nobody(self):
        gw = self.gw
        alice = Client(gw)
        self.assertEqual(alice.sign_in("alice")[0], 200)
        start = self.last_id()

        def api(who, method, path, body=None):
            status, answer, _ = (alice.request(method, path, body) if who == "alice"
                                 else gw.request(method, path, body=body))
            self.assertEqual(status, 200, answer)

        def sim(line):
            self.assertTrue(self.sim.command(line).startswith("ok"), line)

        steps = [  # what is done, and the records it leaves: (door, event, by)
            (lambda: api("alice", "POST", "/api/v1/controllers/front/doors/1/open"),
             [(1, "door-opened", "alice")]),
            # Opened by hand right after: the command's record was used up.
            (lambda: sim("door-open 1"), [(1, "door-opened", None)]),
            (lambda: sim("door-close 1"), []),
            (lambda: self.sim.swipe(4001, 1), [(1, "denied", None)]),
            (lambda: api("token", "POST", "/api/v1/controllers/front/doors/2/force-open"),
             [(2, "forced-open", "test")]),
            (lambda: api("token", "POST", "/api/v1/controllers/front/doors/2/resume"),
             [(2, "resumed", "test")]),
            (lambda: api("alice", "POST", "/api/v1/lockdown", {"controllers": ["front"], "reason": "drill"}),
             [(1, "forced-closed", "alice"), (2, "forced-closed", "alice")]),
            (lambda: api("token", "DELETE", "/api/v1/lockdown"),
             [(1, "resumed", "test"), (2, "resumed", "test")]),
        ]
        expected = []
        for action, records in steps:
            action()
            expected += records
            # Each step's records are in before the next step (the order of
            # records within a step may differ).
            gwtest.wait_until(lambda: len(gw.events(after=start)) >= len(expected), 15,
                              what=f"{len(expected)} records")
        events = gw.events(after=start)
        got = [(e["door"], e["event"], e["by"]) for e in events]
        self.assertEqual(len(got), len(expected), got)
        self.assertEqual(sorted(got, key=repr), sorted(expected, key=repr))
        self.assertEqual([g for g in got if g[1] not in DOOR_RECORDS],
                         [x for x in expected if x[1] not in DOOR_RECORDS])
        self.assertEqual(got[:4], expected[:4], "the first records in their order")

        # The stream gives the same objects, the operator included.
        self.assertEqual(stream_events(gw, start, len(events), gw.token), events)
        # The CSV download: "by" last, empty for nobody.
        status, text, _ = gw.get(f"/api/v1/events.csv?after={start}")
        self.assertEqual(status, 200)
        rows = list(csv.DictReader(io.StringIO(text)))
        self.assertEqual([(int(r["id"]), r["by"]) for r in rows],
                         [(e["id"], e["by"] or "") for e in events])


class MqttCommandRole(unittest.TestCase):
    """mqtt.command_role: a role without door commands refuses MQTT's and
    audits the refusal with the role; "desk" runs them."""

    USER, PASSWORD = "virede", "door-bus-Secret-7"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="virede-mqtt-role-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.broker = mqtttest.Broker(self.dir, users={self.USER: self.PASSWORD})
        self.addCleanup(self.broker.stop)
        self.sim = gwtest.Sim(self.dir)
        self.addCleanup(self.sim.stop)
        with open(os.path.join(self.dir, "mqtt-password"), "w") as f:
            f.write(self.PASSWORD + "\n")
        os.chmod(os.path.join(self.dir, "mqtt-password"), 0o600)
        self.bus = mqtttest.Client(self.broker, ("virede/#",), user=self.USER, password=self.PASSWORD)
        self.addCleanup(self.bus.close)

    def gateway(self, role, gw=None, seen=0):
        """A gateway with mqtt.command_role = role, started (gw: the same
        one again, its configuration changed)."""
        if gw is None:
            extra = mqtttest.mqtt_section(self.broker, user=self.USER, password_file="mqtt-password",
                                          commands=True) + f'command_role = "{role}"\n'
            gw = gwtest.Gateway(self.dir, [{"name": "front", "udp": f"127.0.0.1:{self.sim.port}",
                                            "poll_ms": 50}], extra=extra)
            self.addCleanup(gw.stop)
        else:
            with open(gw.config) as f:
                text = f.read()
            with open(gw.config, "w") as f:
                f.write(re.sub(r'(?m)^command_role = .*$', f'command_role = "{role}"', text))
        gw.start()
        self.bus.wait(lambda m: any(t == "virede/gateway/gw-test/status" and p == "online"
                                    for t, p, _ in m[seen:]), 20, "the gateway online")
        return gw

    def command(self, door, payload):
        topic = f"virede/front/doors/{door}/result"
        count = len(self.bus.on(topic))
        self.bus.publish(f"virede/front/doors/{door}/set", payload)
        self.bus.wait(lambda m: len([1 for t, _, _ in m if t == topic]) > count, 15, f"an answer on {topic}")
        return json.loads(self.bus.on(topic)[count])

    def audit(self, gw, count):
        query = ("SELECT token, role, route, outcome FROM audit WHERE method = 'MQTT'"
                 " AND outcome <> 'requested' ORDER BY id")
        gwtest.wait_until(lambda: len(gwtest.sqlite_rows(gw.db, query)) >= count, 20,
                          what=f"{count} MQTT audit rows")
        return [tuple(r) for r in gwtest.sqlite_rows(gw.db, query)]

    def door_mode(self, door):
        return self.sim.status()["controllers"][0]["doors"][door - 1]["mode"]

    def test_viewer_refuses_and_desk_runs(self):
        gw = self.gateway("viewer")
        answer = self.command(2, "force-open")
        self.assertEqual(answer["outcome"], "refused", answer)
        self.assertIn("mqtt.command_role", answer["error"])
        self.assertEqual(self.door_mode(2), "normal", "a refused command reached the door")
        self.assertEqual(self.audit(gw, 1),
                         [("mqtt:virede-gw-test", "viewer", "virede/front/doors/2/set", "refused")])
        time.sleep(0.5)  # a record, had one been logged, is read within poll_ms
        self.assertEqual([e for e in gw.events() if e["event"] in DOOR_RECORDS], [])
        gw.stop()

        # The same store under "desk": the command runs, is audited with
        # that role, and its record names the gateway's MQTT client, on
        # the API and on the bus's events topic alike.
        gw = self.gateway("desk", gw, seen=len(self.bus.messages))
        answer = self.command(2, "force-open")
        self.assertEqual(answer["outcome"], "accepted", answer)
        self.assertEqual(self.door_mode(2), "forced-open")
        self.assertEqual(self.audit(gw, 2)[1:],
                         [("mqtt:virede-gw-test", "desk", "virede/front/doors/2/set", "accepted")])
        event = gwtest.wait_until(
            lambda: [e for e in gw.events() if e["event"] == "forced-open"], 15, what="the record")[0]
        self.assertEqual((event["door"], event["by"]), (2, "mqtt:virede-gw-test"))
        self.bus.wait(lambda m: any(t == "virede/front/events" and json.loads(p)["id"] == event["id"]
                                    for t, p, _ in m), 15, "the event on the bus")
        copies = [e for e in self.bus.events() if e["id"] == event["id"]]
        self.assertTrue(copies)
        self.assertEqual([e for e in copies if e != event], [], "the bus's event differs from the API's")


if __name__ == "__main__":
    unittest.main()
