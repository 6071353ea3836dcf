"""Webhooks end to end: the real simulator and gateway, and a small HTTP
receiver on 127.0.0.1 started here that checks the signature of every
delivery (HMAC-SHA256 over "T.BODY", as docs/gateway/WEBHOOKS.md tells a
receiver to) and records the ids.  Every event is delivered in id order,
with no gap across a receiver outage and a SIGKILL of the gateway (repeats
allowed); a delivery that fails for retry_s is given up and counted; a plain
http:// URL off loopback is refused without insecure = true.  The tests
never connect to anything but loopback: 192.0.2.1 only appears in
configurations that --check-config reads."""

import hashlib
import hmac
import http.server
import json
import os
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

SECRET = "s3cret-key-for-tests"


class Receiver:
    """A webhook receiver on a fixed loopback port.  mode: "ok" (204),
    an HTTP status to answer instead, or "slow" (200 after a pause).
    down() stops listening; up() listens again on the same port."""

    def __init__(self, secret=SECRET):
        self.secret = secret.encode()
        self.port = gwtest.free_port()
        self.mode = "ok"
        self.deliveries = []     # (kind, id, data) of every signed, acknowledged POST
        self.bad = []            # what failed the checks
        self.answered = 0        # every POST, answered 2xx or not
        self.lock = threading.Lock()
        self.server = None
        self.up()

    def _handler(self):
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                mode = receiver.mode
                with receiver.lock:
                    receiver.answered += 1
                if mode == "slow":
                    time.sleep(0.3)
                if mode not in ("ok", "slow"):
                    self.send_response(int(mode))
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                problem = receiver.check(self.headers.get("X-Virede-Signature", ""), body)
                item = json.loads(body) if not problem else None
                with receiver.lock:
                    if problem:
                        receiver.bad.append(problem)
                    else:
                        receiver.deliveries.append((item["kind"], item["id"], item["data"]))
                self.send_response(204 if not problem else 400)
                self.send_header("Content-Length", "0")
                self.end_headers()

        return Handler

    def check(self, header, body):
        """The check every receiver makes: the signature over T.BODY."""
        fields = dict(p.split("=", 1) for p in header.split(",") if "=" in p)
        if "t" not in fields or "v1" not in fields:
            return f"no signature: {header!r}"
        mac = hmac.new(self.secret, fields["t"].encode() + b"." + body, hashlib.sha256).hexdigest()
        if not hmac.compare_digest(mac, fields["v1"]):
            return f"bad signature {header!r}"
        if abs(time.time() - int(fields["t"])) > 300:
            return f"stale time {fields['t']}"
        return None

    def up(self):
        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), self._handler())
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def down(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.thread.join(10)
            self.server = None

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}/hook"

    def ids(self, kind="event"):
        with self.lock:
            return [i for k, i, _ in self.deliveries if k == kind]


def webhook_table(url, secret_file="webhook.secret", **keys):
    lines = ["[[webhook]]", f"url = {json.dumps(url)}", f"secret_file = {json.dumps(secret_file)}"]
    keys.setdefault("kinds", ["events"])
    for key, value in keys.items():
        lines.append(f"{key} = {json.dumps(value)}")
    return "\n".join(lines) + "\n"


def first_seen(ids):
    out, seen = [], set()
    for i in ids:
        if i not in seen:
            seen.add(i)
            out.append(i)
    return out


class WebhookCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vgw-hook-")
        self.addCleanup(self.tmp.cleanup)
        self.secret_file = os.path.join(self.tmp.name, "webhook.secret")
        with open(self.secret_file, "w") as f:
            f.write(SECRET + "\n")
        os.chmod(self.secret_file, 0o600)
        self.receiver = Receiver()
        self.addCleanup(self.receiver.down)
        self.sim = gwtest.Sim(self.tmp.name, args=["--controllers", "2"])
        self.addCleanup(self.sim.stop)
        udp = f"127.0.0.1:{self.sim.port}"
        self.controllers = [dict(name="a", udp=udp, address=1, timeout_ms=300, poll_ms=50),
                            dict(name="b", udp=udp, address=2, timeout_ms=300, poll_ms=50)]

    def gateway(self, extra):
        gw = gwtest.Gateway(self.tmp.name, self.controllers, extra=extra)
        self.addCleanup(gw.stop)
        return gw

    def swipes(self, n, first, controller=None):
        for card in range(first, first + n):
            self.sim.swipe(card, 1, controller)

    def wait_delivered(self, gw, count, timeout=60):
        """Until count events are stored and every one reached the
        receiver; the stored ids."""
        def done():
            stored = [e["id"] for e in gw.events()]
            got = set(self.receiver.ids())
            return stored if len(stored) >= count and all(i in got for i in stored) else None
        return gwtest.wait_until(done, timeout, interval=0.2, what="every event delivered")

    def assert_no_gap(self, stored):
        """The events in id order with none missing (repeats allowed), each
        signature good."""
        self.assertEqual(self.receiver.bad, [])
        self.assertEqual(first_seen(self.receiver.ids()), stored)


class Delivery(WebhookCase):
    def test_each_event_once_in_order_with_the_api_json_and_a_filter(self):
        other = Receiver()
        self.addCleanup(other.down)
        gw = self.gateway(webhook_table(self.receiver.url) +
                          webhook_table(other.url, controllers=["b"], timeout_ms=2000)).start()
        self.swipes(6, 100, controller=1)
        self.swipes(4, 200, controller=2)
        stored = self.wait_delivered(gw, 10)
        self.assertEqual(len(stored), 10)
        self.assertEqual(self.receiver.ids(), stored, "once each, in id order")
        self.assertEqual(self.receiver.bad, [])
        api = {e["id"]: e for e in gw.events()}
        for kind, i, data in self.receiver.deliveries:
            self.assertEqual(kind, "event")
            self.assertEqual(data, api[i], "the API's JSON of the event")
        b_ids = [e["id"] for e in api.values() if e["controller"] == "b"]
        gwtest.wait_until(lambda: other.ids() == b_ids, 30, what="controller b's events at the filtered hook")

        status, body, _ = gw.get("/api/v1/webhooks", token=gw.read_token)
        self.assertEqual(status, 200)
        hooks = {h["url"]: h for h in body["webhooks"]}
        self.assertNotIn(SECRET, json.dumps(body))
        mine = hooks[self.receiver.url]
        self.assertEqual(mine["delivered_by"], "gw-test")
        self.assertEqual(mine["failed"], 0)
        gwtest.wait_until(lambda: gw.get("/api/v1/webhooks")[1]["webhooks"][0]["outbox"]["events"]["cursor"]
                          == stored[-1], 10, what="the cursor at the last event")
        self.assertEqual(hooks[other.url]["controllers"], ["b"])
        self.assertEqual(gwtest.metric(gw, "virede_webhook_deliveries_total", {"url": self.receiver.url}), 10)
        status, doc, _ = gw.get("/api/v1/openapi.json")
        self.assertIn("/api/v1/webhooks", doc["paths"])

    def test_no_gap_across_a_receiver_outage(self):
        gw = self.gateway(webhook_table(self.receiver.url, timeout_ms=1000)).start()
        self.swipes(3, 100)
        self.wait_delivered(gw, 3)
        self.receiver.mode = "503"
        self.swipes(3, 200)
        gwtest.wait_until(lambda: self.receiver.answered > 3, 30, what="a refused attempt")
        self.receiver.down()
        self.swipes(3, 300)
        time.sleep(1.5)  # attempts against a closed port meanwhile
        status, body, _ = gw.get("/api/v1/webhooks")
        self.assertTrue(body["webhooks"][0]["outbox"]["events"]["last_error"])
        self.receiver.mode = "ok"
        self.receiver.up()
        self.swipes(3, 400)
        stored = self.wait_delivered(gw, 12, timeout=90)
        self.assertEqual(len(stored), 12)
        self.assert_no_gap(stored)
        self.assertEqual(gw.get("/api/v1/webhooks")[1]["webhooks"][0]["failed"], 0)

    def test_no_gap_across_sigkill_mid_delivery(self):
        gw = self.gateway(webhook_table(self.receiver.url, timeout_ms=5000))
        gw.start()
        self.receiver.mode = "slow"
        self.swipes(12, 100)
        gwtest.wait_until(lambda: len(self.receiver.ids()) >= 3, 30, what="deliveries under way")
        gw.kill()
        self.assertLess(len(set(self.receiver.ids())), 12, "killed before the end")
        self.receiver.mode = "ok"
        gw.start()
        self.swipes(4, 200)
        stored = self.wait_delivered(gw, 16, timeout=90)
        self.assertEqual(len(stored), 16)
        self.assert_no_gap(stored)

    def test_given_up_after_the_retry_period_then_on(self):
        gw = self.gateway(webhook_table(self.receiver.url, retry_s=2, timeout_ms=1000)).start()
        self.receiver.mode = "500"
        self.swipes(3, 100)

        def given_up():
            h = gw.get("/api/v1/webhooks")[1]["webhooks"][0]
            return h if h["failed"] == 3 else None
        hook = gwtest.wait_until(given_up, 60, interval=0.2, what="three deliveries given up")
        stored = [e["id"] for e in gw.events()]
        self.assertEqual(hook["outbox"]["events"]["cursor"], stored[-1], "the cursor moved on")
        self.assertIn("HTTP 500", hook["outbox"]["events"]["last_error"])
        self.assertEqual(gwtest.metric(gw, "virede_webhook_failed_total", {"url": self.receiver.url}), 3)
        rows = gwtest.sqlite_rows(gw.db, "SELECT item_id FROM webhook_failures ORDER BY id")
        self.assertEqual([r[0] for r in rows], stored)
        self.assertEqual(self.receiver.ids(), [])
        self.receiver.mode = "ok"
        self.swipes(1, 200)
        gwtest.wait_until(lambda: self.receiver.ids(), 30, what="the next event delivered")
        self.assertEqual(self.receiver.ids(), [gw.events()[-1]["id"]])


class ChangeKinds(WebhookCase):
    """The alarms', lockdown's and sync's change logs, each delivered from
    its own cursor next to the events."""

    def changes(self, gw, table, columns):
        return gwtest.sqlite_rows(gw.db, f"SELECT id, {columns} FROM {table} ORDER BY id")

    def round(self, gw, n, controller, sim_controller, lockdown, group_controllers):
        # An alarm record in the controller's log, acknowledged and cleared.
        self.sim.command(f"alarm 1 {sim_controller}")
        alarm = gwtest.wait_until(
            lambda: next(iter(gw.get(f"/api/v1/alarms?controller={controller}&state=active")[1]["alarms"]),
                         None), 20, interval=0.1, what="the alarm raised")
        self.assertEqual(gw.post(f"/api/v1/alarms/{alarm['id']}/acknowledge", {"note": f"round {n}"})[0], 200)
        self.assertEqual(gw.post(f"/api/v1/alarms/{alarm['id']}/clear")[0], 200)
        # A lockdown engaged and cleared.
        status, body, _ = gw.post("/api/v1/lockdown", {"controllers": lockdown, "reason": f"drill {n}"})
        self.assertEqual(status, 200, body)
        self.assertEqual(gw.request("DELETE", "/api/v1/lockdown")[0], 200)
        # A group makes its controllers managed: pending, then in sync.
        status, body, _ = gw.put(f"/api/v1/groups/g{n}", {"controllers": group_controllers})
        self.assertIn(status, (200, 201), body)
        status, body, _ = gw.post("/api/v1/people", {"name": f"p{n}", "cards": [{"card": 5000 + n}],
                                                     "groups": [f"g{n}"]})
        self.assertEqual(status, 201, body)

        def recorded_in_sync():
            last = {}
            for _, c, state in self.changes(gw, "sync_changes", "controller, state"):
                last[c] = state
            return all(last.get(c) == "in-sync" for c in group_controllers)
        gwtest.wait_until(recorded_in_sync, 30, interval=0.2, what="the sync states recorded in sync")

    def test_each_kind_signed_in_order_across_a_receiver_outage(self):
        filtered = Receiver()
        self.addCleanup(filtered.down)
        gw = self.gateway(
            webhook_table(self.receiver.url, kinds=["events", "alarms", "lockdown", "sync"], timeout_ms=1000) +
            webhook_table(filtered.url, kinds=["alarms", "lockdown", "sync"], controllers=["b"],
                          timeout_ms=1000)).start()
        gwtest.wait_until(lambda: all(c["online"] for c in gw.get("/api/v1/controllers")[1]["controllers"]),
                          20, what="both controllers online")

        def expected(of_b=False):
            alarms = [(i, {"id": a, "state": s}) for i, a, s, c in
                      self.changes(gw, "alarm_changes", "alarm, state, controller") if not of_b or c == "b"]
            lockdowns = [(i, {"action": a, "controllers": json.loads(cs), "by": by}) for i, a, cs, by in
                         self.changes(gw, "lockdown_changes", "action, controllers, changed_by")
                         if not of_b or "b" in json.loads(cs)]
            syncs = [(i, {"controller": c, "state": s}) for i, c, s in
                     self.changes(gw, "sync_changes", "controller, state") if not of_b or c == "b"]
            return {"alarm": alarms, "lockdown": lockdowns, "sync": syncs}

        def delivered(receiver, want):
            """Every change of want reached receiver in id order (repeats
            allowed), with its data as the log has it."""
            with receiver.lock:
                got = list(receiver.deliveries)
            for kind, rows in want.items():
                seen = {}
                for k, i, data in got:
                    if k == kind:
                        seen.setdefault(i, data)
                if first_seen([i for k, i, _ in got if k == kind]) != [i for i, _ in rows]:
                    return False
                for i, fields in rows:
                    self.assertEqual({f: seen[i][f] for f in fields}, fields, f"{kind} {i}")
            return True

        self.round(gw, 1, "a", 1, ["a"], ["a"])
        gwtest.wait_until(lambda: delivered(self.receiver, expected()), 30, interval=0.2,
                          what="round 1 delivered")
        self.receiver.down()
        self.round(gw, 2, "b", 2, "all", ["a", "b"])
        time.sleep(1.5)  # attempts against a closed port meanwhile
        hook = next(h for h in gw.get("/api/v1/webhooks")[1]["webhooks"] if h["url"] == self.receiver.url)
        self.assertTrue(any(o["last_error"] for o in hook["outbox"].values()), hook)
        self.receiver.up()
        want = expected()
        gwtest.wait_until(lambda: delivered(self.receiver, want), 60, interval=0.2, what="round 2 delivered")
        self.assertEqual(self.receiver.bad, [])
        # Both rounds: each alarm raised, acknowledged and cleared; two
        # lockdowns engaged and cleared; a and b each seen in sync.
        self.assertEqual([d["state"] for _, d in want["alarm"]][-3:], ["active", "acknowledged", "cleared"])
        self.assertEqual([d["action"] for _, d in want["lockdown"]], ["engage", "clear"] * 2)
        self.assertEqual(want["lockdown"][2][1]["controllers"], ["a", "b"])
        self.assertEqual({d["controller"] for _, d in want["sync"] if d["state"] == "in-sync"}, {"a", "b"})
        # The whole alarm as the API gives it, the change's id outside.
        api = {a["id"]: a for a in gw.get("/api/v1/alarms")[1]["alarms"]}
        alarm_items = [(i, d) for k, i, d in self.receiver.deliveries if k == "alarm"]
        self.assertEqual(alarm_items[-1][1], api[alarm_items[-1][1]["id"]])
        # Every stored event once, in order (the last door records of the
        # round may be stored and delivered a moment after the rest).
        gwtest.wait_until(lambda: first_seen(self.receiver.ids("event")) == [e["id"] for e in gw.events()],
                          30, interval=0.2, what="every stored event delivered in order")
        # The filtered webhook: only what concerns b (the second alarm, the
        # lockdown of all, b's sync states), never an event.
        gwtest.wait_until(lambda: delivered(filtered, expected(of_b=True)), 30, interval=0.2,
                          what="b's changes at the filtered hook")
        self.assertEqual(filtered.bad, [])
        self.assertEqual({k for k, _, _ in filtered.deliveries}, {"alarm", "lockdown", "sync"})
        self.assertTrue(all(d["controller"] == "b" for k, _, d in filtered.deliveries if k != "lockdown"))


class Configuration(WebhookCase):
    def test_check_config(self):
        gw = self.gateway("")
        with open(gw.config) as f:
            base = f.read()
        open_secret = os.path.join(self.tmp.name, "open.secret")
        with open(open_secret, "w") as f:
            f.write("key\n")
        os.chmod(open_secret, 0o644)
        cases = [
            # (webhook table, refused?, words of the message)
            (webhook_table("http://192.0.2.1:8080/hook"), True, "insecure = true"),
            (webhook_table("http://192.0.2.1:8080/hook", insecure=True), False, ""),
            (webhook_table("https://192.0.2.1/hook"), False, ""),
            (webhook_table("http://[::1]:9/hook"), False, ""),
            (webhook_table("ftp://127.0.0.1/x"), True, "https://"),
            (webhook_table("https://user:pw@192.0.2.1/hook"), True, "user or password"),
            (webhook_table(self.receiver.url, kinds=["events", "doors"]), True, "unknown kind 'doors'"),
            (webhook_table(self.receiver.url, kinds=["events", "alarms", "lockdown", "sync"]), False, ""),
            (webhook_table(self.receiver.url, kinds=[]), True, "kinds is empty"),
            (webhook_table(self.receiver.url, controllers=["nope"]), True, "'nope'"),
            (webhook_table(self.receiver.url, secret_file=open_secret), True, "chmod o-rwx"),
            (webhook_table(self.receiver.url, secret_file="missing.secret"), True, "cannot read the secret file"),
            (webhook_table(self.receiver.url, colour="red"), True, "unknown key 'colour'"),
            (webhook_table(self.receiver.url) + webhook_table(self.receiver.url), True, "used twice"),
            ("[[webhook]]\n" f"url = {json.dumps(self.receiver.url)}\nkinds = [\"events\"]\n", True,
             "secret_file"),
        ]
        for table, refused, words in cases:
            with self.subTest(table=table):
                with open(gw.config, "w") as f:
                    f.write(base + table)
                r = gw.run("--check-config")
                self.assertEqual(r.returncode, 1 if refused else 0, r.stderr)
                self.assertIn(words, r.stderr)


if __name__ == "__main__":
    unittest.main()
