"""The lockdown end to end: every door of the controllers named forced
closed at the simulator, opens refused with 409 over HTTP and MQTT until all
clear, all clear resuming them, a controller that does not answer named
with its outcome, the lockdown kept across a gateway restart and applied
again to a controller that comes back with its doors normal, and on
PostgreSQL applied by the gateway that owns the controller and again by the
one that takes it over."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import mqtttest  # noqa: E402
import pgtest  # noqa: E402
from test_leases import assignment  # noqa: E402

OPENS = ("open", "force-open", "resume")


def door_modes(sim, port_index):
    """The doors' modes of the first controller on the simulator's port."""
    status = sim.status()
    ports = status.get("ports") or [{"controllers": status["controllers"]}]
    return [d["mode"] for d in ports[port_index]["controllers"][0]["doors"]]


def free_udp_pair():
    """A UDP port P with P+1 free too (bounded tries)."""
    for _ in range(50):
        p = gwtest.free_port(gwtest.socket.SOCK_DGRAM)
        try:
            with gwtest.socket.socket(gwtest.socket.AF_INET, gwtest.socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", p + 1))
            return p
        except OSError:
            continue
    raise RuntimeError("no two adjacent free UDP ports")


class LockdownOneGateway(unittest.TestCase):
    """Two controllers on a simulator with two ports, one that nobody
    answers; MQTT commands on."""

    def setUp(self):
        self.dir = gwtest.work_dir(self, "virede-lockdown-")
        self.broker = mqtttest.Broker(self.dir)
        self.addCleanup(self.broker.stop)
        self.sim = gwtest.Sim(self.dir, ports=2, udp_port=free_udp_pair())
        self.addCleanup(lambda: self.sim.stop())
        self.silent_port = gwtest.free_port(gwtest.socket.SOCK_DGRAM)
        self.controllers = [
            {"name": "c1", "udp": f"127.0.0.1:{self.sim.ports[0]}", "poll_ms": 50},
            {"name": "c2", "udp": f"127.0.0.1:{self.sim.ports[1]}", "poll_ms": 50, "doors": 2},
            {"name": "ghost", "udp": f"127.0.0.1:{self.silent_port}", "poll_ms": 200,
             "timeout_ms": 200},
        ]
        self.gw = gwtest.Gateway(self.dir, self.controllers,
                                 extra=mqtttest.mqtt_section(self.broker, commands=True)).start()
        self.addCleanup(lambda: self.gw.stop())
        self.bus = mqtttest.Client(self.broker, ["virede/#"])
        self.addCleanup(self.bus.close)
        gwtest.wait_until(lambda: self.online("c1") and self.online("c2"), 20,
                          what="c1 and c2 online")

    def online(self, name):
        status, body, _ = self.gw.get(f"/api/v1/controllers/{name}")
        return status == 200 and body["online"]

    def mqtt_command(self, controller, door, payload):
        topic = f"virede/{controller}/doors/{door}/result"
        before = len(self.bus.on(topic))
        self.bus.publish(f"virede/{controller}/doors/{door}/set", payload)
        self.bus.wait(lambda m: len(self.bus.on(topic)) > before, 15, f"an answer on {topic}")
        return json.loads(self.bus.on(topic)[before])

    def retained_lockdown(self):
        topic = "virede/gateway/gw-test/lockdown"
        return json.loads(mqtttest.retained(self.broker, topic)[topic])

    def test_bad_requests_change_nothing(self):
        cases = [
            ({"controllers": ["c1"]}, 400),
            ({"controllers": ["c1"], "reason": ""}, 400),
            ({"controllers": [], "reason": "drill"}, 400),
            ({"controllers": "some", "reason": "drill"}, 400),
            ({"controllers": [1], "reason": "drill"}, 400),
            ({"controllers": ["c1"], "reason": "drill", "doors": [1]}, 400),
            ({"controllers": ["c1", "nowhere"], "reason": "drill"}, 404),
        ]
        for body, expected in cases:
            with self.subTest(body=body):
                status, answer, _ = self.gw.post("/api/v1/lockdown", body)
                self.assertEqual(status, expected, answer)
        status, answer, _ = self.gw.post("/api/v1/lockdown", raw=b"[[[", headers={
            "Content-Type": "application/json"})
        self.assertEqual(status, 400, answer)
        for method in ("POST", "DELETE"):
            status, answer, _ = self.gw.request(method, "/api/v1/lockdown",
                                                body={"controllers": "all", "reason": "drill"}
                                                if method == "POST" else None,
                                                token=self.gw.read_token)
            self.assertEqual(status, 403, answer)
        status, answer, _ = self.gw.get("/api/v1/lockdown", token=self.gw.read_token)
        self.assertEqual((status, answer["active"], answer["controllers"]), (200, False, []))
        self.assertEqual(door_modes(self.sim, 0), ["normal"] * 4)
        status, doc, _ = self.gw.get("/api/v1/openapi.json")
        self.assertEqual(set(doc["paths"]["/api/v1/lockdown"]) & {"get", "post", "delete"},
                         {"get", "post", "delete"})

    def test_lockdown_closes_every_door_refuses_opens_until_all_clear(self):
        status, answer, _ = self.gw.post("/api/v1/lockdown",
                                         {"controllers": ["c1", "c2"], "reason": "fire alarm"})
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["complete"], answer)
        self.assertEqual(answer["unconfirmed"], [])
        self.assertEqual(sorted((d["controller"], d["door"], d["outcome"]) for d in answer["doors"]),
                         [("c1", n, "accepted") for n in range(1, 5)] +
                         [("c2", n, "accepted") for n in range(1, 3)])
        self.assertEqual(door_modes(self.sim, 0), ["forced-closed"] * 4)
        self.assertEqual(door_modes(self.sim, 1)[:2], ["forced-closed"] * 2)

        # Opens are refused over HTTP, with the reason; other reads go on.
        for op in OPENS:
            with self.subTest(http=op):
                status, body, _ = self.gw.post(f"/api/v1/controllers/c1/doors/3/{op}")
                self.assertEqual(status, 409, body)
                self.assertIn("fire alarm", body["error"])
                self.assertEqual(body["lockdown"]["reason"], "fire alarm")
        status, body, _ = self.gw.get("/api/v1/controllers/c1/doors/3")
        self.assertEqual((status, body.get("state")), (200, "forced-closed"), body)
        # ... and over MQTT, where the audit keeps the same status.
        for op in OPENS:
            with self.subTest(mqtt=op):
                result = self.mqtt_command("c2", 1, op)
                self.assertEqual(result["outcome"], "refused", result)
                self.assertIn("fire alarm", result["error"])
        self.assertEqual(door_modes(self.sim, 1)[:2], ["forced-closed"] * 2)
        rows = gwtest.wait_until(lambda: (lambda r: r if len(r) >= len(OPENS) else None)(
            gwtest.sqlite_rows(self.gw.db, "SELECT route, status FROM audit WHERE method = 'MQTT'")),
            10, what="the MQTT commands' audit rows")
        self.assertEqual({r[1] for r in rows}, {409})

        state = self.retained_lockdown()
        self.assertEqual((state["active"], state["reason"]), (True, "fire alarm"))
        self.assertEqual([c["controller"] for c in state["controllers"]], ["c1", "c2"])
        status, body, _ = self.gw.get("/api/v1/lockdown")
        self.assertEqual(status, 200, body)
        self.assertEqual([(c["controller"], c["reason"], c["by"]) for c in body["controllers"]],
                         [("c1", "fire alarm", "test"), ("c2", "fire alarm", "test")])
        self.assertEqual([(d["door"], d["operation"], d["outcome"]) for d in
                          body["controllers"][0]["doors"]],
                         [(n, "door-force-close", "accepted") for n in range(1, 5)])

        status, answer, _ = self.gw.request("DELETE", "/api/v1/lockdown")
        self.assertEqual(status, 200, answer)
        self.assertTrue(answer["complete"], answer)
        self.assertEqual(len(answer["doors"]), 6)
        self.assertEqual(door_modes(self.sim, 0), ["normal"] * 4)
        self.assertEqual(door_modes(self.sim, 1)[:2], ["normal"] * 2)
        status, body, _ = self.gw.post("/api/v1/controllers/c1/doors/3/open")
        self.assertEqual(status, 200, body)
        self.assertEqual(self.mqtt_command("c2", 1, "open")["outcome"], "accepted")
        self.assertFalse(self.retained_lockdown()["active"])
        audit = gwtest.sqlite_rows(self.gw.db, "SELECT method, route, token, outcome, status FROM "
                                   "audit WHERE route = '/api/v1/lockdown' ORDER BY id")
        self.assertEqual(audit, [("POST", "/api/v1/lockdown", "test", "accepted", 200),
                                 ("DELETE", "/api/v1/lockdown", "test", "accepted", 200)])

    def test_a_door_that_does_not_confirm_is_named(self):
        status, answer, _ = self.gw.post("/api/v1/lockdown", {"controllers": "all",
                                                             "reason": "intruder"})
        self.assertEqual(status, 200, answer)
        self.assertFalse(answer["complete"])
        self.assertEqual(answer["outcome"], "incomplete")
        self.assertEqual([(d["controller"], d["door"], d["outcome"]) for d in answer["unconfirmed"]],
                         [("ghost", n, "no reply") for n in range(1, 5)])
        self.assertTrue(all(d["error"] for d in answer["unconfirmed"]))
        self.assertEqual(door_modes(self.sim, 0), ["forced-closed"] * 4)
        # The lockdown holds for the silent controller all the same.
        status, body, _ = self.gw.post("/api/v1/controllers/ghost/doors/1/open")
        self.assertEqual(status, 409, body)
        status, body, _ = self.gw.get("/api/v1/lockdown")
        ghost = [c for c in body["controllers"] if c["controller"] == "ghost"][0]
        self.assertEqual({d["outcome"] for d in ghost["doors"]}, {"no reply"})
        audit = gwtest.sqlite_rows(self.gw.db, "SELECT outcome FROM audit "
                                   "WHERE route = '/api/v1/lockdown'")
        self.assertEqual(audit, [("incomplete",)])

    def restart_sim(self, offline_first=False):
        ports = self.sim.ports
        self.sim.stop()
        if offline_first:
            gwtest.wait_until(lambda: not self.online("c1"), 20, what="c1 seen offline")
        self.sim = gwtest.Sim(self.dir, ports=2, udp_port=ports[0])
        self.assertEqual(self.sim.ports, ports)
        self.assertEqual(door_modes(self.sim, 0), ["normal"] * 4)

    def test_kept_across_a_restart_and_applied_to_a_controller_back_online(self):
        status, answer, _ = self.gw.post("/api/v1/lockdown", {"controllers": ["c1"],
                                                             "reason": "police"})
        self.assertTrue(answer["complete"], answer)

        # The controller loses its state (a power cut) while the gateway runs.
        self.restart_sim(offline_first=True)
        gwtest.wait_until(lambda: door_modes(self.sim, 0) == ["forced-closed"] * 4, 30,
                          what="c1 forced closed again once back")
        self.assertEqual(door_modes(self.sim, 1), ["normal"] * 4)

        # The gateway restarts while the controller comes back with its
        # doors normal.
        self.gw.stop()
        self.restart_sim()
        self.gw.start()
        gwtest.wait_until(lambda: door_modes(self.sim, 0) == ["forced-closed"] * 4, 30,
                          what="c1 forced closed after the gateway's restart")
        status, body, _ = self.gw.post("/api/v1/controllers/c1/doors/2/open")
        self.assertEqual(status, 409, body)
        self.assertIn("police", body["error"])
        status, body, _ = self.gw.get("/api/v1/lockdown")
        self.assertEqual([(c["controller"], c["reason"]) for c in body["controllers"]],
                         [("c1", "police")])
        self.assertEqual(self.retained_lockdown()["reason"], "police")
        status, answer, _ = self.gw.request("DELETE", "/api/v1/lockdown")
        self.assertTrue(answer["complete"], answer)
        self.assertEqual(door_modes(self.sim, 0), ["normal"] * 4)


class LockdownTakeoverOnPostgres(unittest.TestCase):
    LEASE_S = 3

    def setUp(self):
        try:
            self.pg = pgtest.PostgreSQL()
        except pgtest.Unavailable as e:
            self.skipTest(str(e))
        self.dir = gwtest.work_dir(self, "virede-lockdown-pg-")
        self.pg.start()
        self.addCleanup(self.pg.close)
        self.pg.create_database("virede")
        self.sim = gwtest.Sim(self.dir)
        self.addCleanup(lambda: self.sim.stop())
        self.gateways = {}
        for gid in ("gw-a", "gw-b"):
            workdir = os.path.join(self.dir, gid)
            os.makedirs(workdir)
            gw = gwtest.Gateway(workdir, [{"name": "c1", "udp": f"127.0.0.1:{self.sim.port}",
                                           "poll_ms": 50}],
                                gateway_id=gid, lease_s=self.LEASE_S,
                                store=f'postgresql = "{self.pg.uri("virede")}"')
            self.gateways[gid] = gw.start()
            self.addCleanup(gw.stop)

    def owner(self, gid="gw-a"):
        status, body, _ = self.gateways[gid].get("/api/v1/controllers/c1")
        return body.get("owner") if status == 200 else None

    def test_applied_by_the_owner_and_again_after_a_takeover(self):
        # Where the controller goes once both gateways see each other.
        owner = assignment(["gw-a", "gw-b"], ["c1"])["c1"]
        gwtest.wait_until(lambda: self.owner("gw-a") == self.owner("gw-b") == owner, 30,
                          what=f"c1 held by {owner}")
        other = "gw-b" if owner == "gw-a" else "gw-a"
        # Asked of the gateway that does not hold c1: the doors are named as
        # another's, and the owner applies the stored lockdown.
        status, answer, _ = self.gateways[other].post("/api/v1/lockdown", {
            "controllers": "all", "reason": "evacuation"})
        self.assertEqual(status, 200, answer)
        self.assertFalse(answer["complete"])
        self.assertEqual({(d["outcome"], d.get("owner")) for d in answer["unconfirmed"]},
                         {("not owner", owner)})
        gwtest.wait_until(lambda: door_modes(self.sim, 0) == ["forced-closed"] * 4, 15,
                          what="c1 forced closed by its owner")
        status, body, _ = self.gateways[owner].post("/api/v1/controllers/c1/doors/1/open")
        self.assertEqual(status, 409, body)

        # The owner dies; the controller comes back with its doors normal
        # and the other gateway takes it over.
        self.gateways[owner].kill()
        port = self.sim.port
        self.sim.stop()
        self.sim = gwtest.Sim(self.dir, udp_port=port)
        self.assertEqual(door_modes(self.sim, 0), ["normal"] * 4)
        gwtest.wait_until(lambda: self.owner(other) == other, 30, what=f"{other} takes c1 over")
        gwtest.wait_until(lambda: door_modes(self.sim, 0) == ["forced-closed"] * 4, 15,
                          what="c1 forced closed by the gateway that took it over")
        status, body, _ = self.gateways[other].post("/api/v1/controllers/c1/doors/1/open")
        self.assertEqual(status, 409, body)
        status, answer, _ = self.gateways[other].request("DELETE", "/api/v1/lockdown")
        self.assertTrue(answer["complete"], answer)
        self.assertEqual(door_modes(self.sim, 0), ["normal"] * 4)
        self.assertEqual(self.pg.psql("virede", "SELECT count(*) FROM lockdown"), "0")


if __name__ == "__main__":
    unittest.main()
