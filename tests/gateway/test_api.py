"""End-to-end tests of the gateway's HTTP API: the real gateway process
against simulated controllers over UDP on loopback.

Controllers of the main gateway:
  front  a simulator that answers everything
  back   a simulator that refuses door opening, forcing open and unsorted cards
  quiet  a simulator polled once an hour: its frame counter shows whether the
         gateway sent it anything
  ghost  a UDP port where nothing listens
"""

import http.client
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import configure_http as set_http_keys  # noqa: E402

MAX_ARRAY = 20
MAX_BODY = 65536


def frames(sim):
    """Every frame the simulator has received so far, whatever became of it."""
    f = sim.status()["frames"]
    return sum(v for k, v in f.items() if k != "serial_skipped_bytes")


class SseReader:
    """A Server-Sent Events client on http.client: (id, event, data) triples."""

    def __init__(self, gw, query="", last_event_id=None, token=True, timeout=10, headers=None):
        self.conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=timeout)
        headers = dict(headers or {})
        token = gw.token if token is True else token
        if token:
            headers["Authorization"] = f"Bearer {token}"
        if last_event_id is not None:
            headers["Last-Event-ID"] = str(last_event_id)
        self.conn.request("GET", "/api/v1/events/stream" + query, headers=headers)
        self.response = self.conn.getresponse()
        self.comments = []

    def next_event(self):
        fields = {}
        while True:
            line = self.response.readline()
            if not line:
                raise EOFError("the stream ended")
            line = line.decode().rstrip("\r\n")
            if line == "":
                if "data" in fields:
                    return int(fields["id"]), fields.get("event"), json.loads(fields["data"])
                continue
            if line.startswith(":"):
                self.comments.append(line)
                continue
            name, _, value = line.partition(":")
            fields[name] = value[1:] if value.startswith(" ") else value

    def ended(self):
        """Reads until the stream ends (True), or the socket's bound passes
        without an end (False)."""
        try:
            while self.response.readline():
                pass
            return True
        except (socket.timeout, TimeoutError):
            return False

    def close(self):
        self.conn.close()


class ApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gw-api-")
        cls.sim = gwtest.Sim(cls.dir)
        cls.refusing = gwtest.Sim(cls.dir, args=["--refuse", "0x09", "--refuse", "0x0A",
                                                 "--refuse", "0x25"])
        cls.quiet = gwtest.Sim(cls.dir)
        cls.ghost_port = gwtest.free_port(socket.SOCK_DGRAM)
        controllers = [
            {"name": "front", "udp": f"127.0.0.1:{cls.sim.port}", "address": 1, "poll_ms": 50},
            {"name": "back", "udp": f"127.0.0.1:{cls.refusing.port}", "address": 1},
            {"name": "quiet", "udp": f"127.0.0.1:{cls.quiet.port}", "address": 1,
             "poll_ms": 3600000},
            {"name": "ghost", "udp": f"127.0.0.1:{cls.ghost_port}", "address": 1,
             "timeout_ms": 200, "poll_ms": 200},
        ]
        cls.gw = gwtest.Gateway(cls.dir, controllers)
        set_http_keys(cls.gw, f"max_array = {MAX_ARRAY}\nmax_body_bytes = {MAX_BODY}\nmax_streams = 64")
        cls.gw.start()
        gwtest.wait_until(lambda: cls.controller("quiet")["online"], 10, what="quiet online")
        gwtest.wait_until(lambda: cls.controller("front")["online"], 10, what="front online")

    @classmethod
    def tearDownClass(cls):
        code = cls.gw.stop()
        log = cls.gw.log_text()
        for s in (cls.sim, cls.refusing, cls.quiet):
            s.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        # A clean stop, with open connections and streams behind it (and,
        # in a sanitizer build, no report).
        if code != 0 or "runtime error:" in log or "Sanitizer" in log:
            raise AssertionError(f"the gateway stopped with {code}:\n{log[-4000:]}")

    @classmethod
    def controller(cls, name):
        status, body, _ = cls.gw.get(f"/api/v1/controllers/{name}")
        assert status == 200, body
        return body

    def assertError(self, answer, status, outcome):
        got, body, _ = answer
        self.assertEqual(got, status, body)
        self.assertIsInstance(body, dict, body)
        self.assertEqual(body.get("outcome"), outcome, body)
        self.assertIsInstance(body.get("error"), str)
        self.assertTrue(body["error"].strip(), body)
        return body

    def last_id(self, controller=None):
        events = self.gw.events(controller=controller)
        return events[-1]["id"] if events else 0

    def wait_events(self, after, count, controller="front"):
        return gwtest.wait_until(
            lambda: (lambda e: e if len(e) >= count else None)(
                self.gw.events(controller=controller, after=after)),
            10, what=f"{count} events after {after}")

    # ------------------------------------------------------------ auth

    def test_auth(self):
        gw = self.gw
        wrong = "vgw_" + secrets.token_hex(32)
        for token in (None, wrong, "not-a-token"):
            with self.subTest(token=token):
                status, body, headers = gw.get("/api/v1/controllers", token=token)
                self.assertError((status, body, headers), 401, "unauthorized")
                self.assertTrue(headers.get("WWW-Authenticate", "").startswith("Bearer"))
        # A scheme other than Bearer is no token either.
        self.assertError(gw.get("/api/v1/whoami", token=None,
                                headers={"Authorization": f"Basic {gw.token}"}), 401, "unauthorized")

        status, body, _ = gw.get("/api/v1/whoami")
        self.assertEqual((status, body), (200, {"name": "test", "read_only": False}))
        status, body, _ = gw.get("/api/v1/whoami", token=gw.read_token)
        self.assertEqual((status, body), (200, {"name": "reader", "read_only": True}))

        # A read-only token reads, and writes nothing: nothing reaches the controller.
        before = frames(self.quiet)
        self.assertEqual(gw.get("/api/v1/controllers", token=gw.read_token)[0], 200)
        for method, path, body in (("POST", "/doors/1/open", None),
                                   ("PUT", "/doors/1/open-time", {"seconds": 3}),
                                   ("POST", "/cards", {"card": 7, "list": "unsorted"})):
            with self.subTest(path=path):
                self.assertError(gw.request(method, "/api/v1/controllers/quiet" + path, body=body,
                                            token=gw.read_token), 403, "forbidden")
        self.assertEqual(frames(self.quiet), before)

        # No token for the probes; one (read-only will do) for the metrics.
        self.assertEqual(gw.get("/healthz", token=None)[0], 200)
        status, body, _ = gw.get("/readyz", token=None)
        self.assertEqual((status, body["ready"]), (200, True))
        self.assertError(gw.get("/metrics", token=None), 401, "unauthorized")
        self.assertEqual(gw.get("/metrics", token=gw.read_token)[0], 200)

        # No token text in the log or the audit table, the wrong one included.
        log = gw.log_text()
        self.assertIn("by 'reader'", log)
        audit = json.dumps(gwtest.sqlite_rows(gw.db, "SELECT * FROM audit"))
        for text in (gw.token, gw.read_token, wrong, gw.token[4:], gw.read_token[4:]):
            self.assertNotIn(text, log)
            self.assertNotIn(text, audit)

    def test_tokens_are_read_again_on_sighup(self):
        gw = self.gw
        late = gw.new_token("late")
        self.assertError(gw.get("/api/v1/whoami", token=late), 401, "unauthorized")
        os.kill(gw.proc.pid, signal.SIGHUP)
        gwtest.wait_until(lambda: gw.get("/api/v1/whoami", token=late)[0] == 200, 10,
                          what="the new token in force")
        self.assertEqual(gw.get("/api/v1/whoami", token=late)[1]["name"], "late")
        # A token taken out of the file is refused after the next SIGHUP.
        path = os.path.join(gw.workdir, "tokens")
        with open(path) as f:
            lines = f.readlines()
        with open(path, "w") as f:
            f.writelines(line for line in lines if not line.startswith("late "))
        os.kill(gw.proc.pid, signal.SIGHUP)
        gwtest.wait_until(lambda: gw.get("/api/v1/whoami", token=late)[0] == 401, 10,
                          what="the removed token refused")
        self.assertEqual(gw.get("/api/v1/whoami")[0], 200)

    # --------------------------------------------------------- commands

    def test_door_commands_change_the_door(self):
        for command, state, mode in (("force-open", "forced-open", "forced-open"),
                                     ("force-close", "forced-closed", "forced-closed"),
                                     ("resume", "closed", "normal"),
                                     ("open", "open", "normal")):
            with self.subTest(command=command):
                status, body, _ = self.gw.post(f"/api/v1/controllers/front/doors/2/{command}")
                self.assertEqual((status, body["outcome"]), (200, "accepted"), body)
                status, body, _ = self.gw.get("/api/v1/controllers/front/doors/2")
                self.assertEqual((status, body["state"]), (200, state), body)
                door = self.sim.status()["controllers"][0]["doors"][1]
                self.assertEqual(door["mode"], mode, door)

    def test_command_outcomes(self):
        gw = self.gw
        for method, path, body in (("GET", "/clock", None), ("POST", "/clock/sync", None),
                                   ("GET", "/info", None),
                                   ("PUT", "/doors/3/open-time", {"seconds": 9}),
                                   ("PUT", "/doors/3/open-mode", {"mode": 2}),
                                   ("PUT", "/time-zones/4", {"ranges": ["08:00-12:00", "13:00-17:30"]}),
                                   ("PUT", "/allow-any-card", {"allow": False})):
            with self.subTest(path=path):
                status, answer, _ = gw.request(method, "/api/v1/controllers/front" + path, body=body)
                self.assertEqual((status, answer["outcome"]), (200, "accepted"), answer)
        door = self.sim.status()["controllers"][0]["doors"][2]
        self.assertEqual((door["open_time"], door["open_mode"]), (9, 2))

        # Refused by the controller: 409, never 200.
        for command in ("open", "force-open"):
            with self.subTest(refused=command):
                self.assertError(gw.post(f"/api/v1/controllers/back/doors/1/{command}"), 409, "refused")
        # No controller behind the address: 504.
        for method, path in (("POST", "/doors/1/open"), ("GET", "/clock")):
            with self.subTest(no_reply=path):
                self.assertError(gw.request(method, "/api/v1/controllers/ghost" + path), 504, "no reply")

    def test_cards_one_or_many(self):
        gw = self.gw
        status, body, _ = gw.post("/api/v1/controllers/front/cards",
                                  [{"card": 1001, "list": "unsorted"},
                                   {"card": 1002, "list": 5, "start": "2026-01-01", "end": "2026-12-31"},
                                   {"card": 1003, "list": "unsorted", "value32": "0x10"}])
        self.assertEqual(status, 200, body)
        self.assertEqual((body["outcome"], body["accepted"], body["refused"], body["no_reply"]),
                         ("accepted", 3, 0, 0))
        self.assertEqual([(r["index"], r["outcome"]) for r in body["results"]],
                         [(0, "accepted"), (1, "accepted"), (2, "accepted")])
        status, body, _ = gw.post("/api/v1/controllers/front/cards", {"card": 1004, "list": "unsorted"})
        self.assertEqual((status, body["outcome"]), (200, "accepted"), body)
        state = json.dumps(self.sim.status()["controllers"][0])
        for card in (1001, 1002, 1003, 1004):
            self.assertIn(str(card), state)

        # The refusing controller takes the sorted card and refuses the unsorted one.
        status, body, _ = gw.post("/api/v1/controllers/back/cards",
                                  [{"card": 2001, "list": "unsorted"}, {"card": 2002, "list": 1}])
        self.assertEqual(status, 409, body)
        self.assertEqual((body["outcome"], body["accepted"], body["refused"]), ("refused", 1, 1))
        self.assertEqual([r["outcome"] for r in body["results"]], ["refused", "accepted"])
        self.assertIn("element 0", body["error"])
        self.assertError(gw.post("/api/v1/controllers/back/cards", {"card": 2003, "list": "unsorted"}),
                         409, "refused")

    def test_bad_input_sends_nothing(self):
        gw = self.gw
        big = [{"card": i, "list": "unsorted"} for i in range(MAX_ARRAY + 1)]
        cases = [
            ("POST", "/doors/0/open", None, None, 400),
            ("POST", "/doors/256/open", None, None, 400),
            ("POST", "/doors/one/open", None, None, 400),
            ("POST", "/doors/1/open", None, b"{bad json", 400),
            ("POST", "/doors/1/open", None, b'"a string"', 400),
            ("POST", "/doors/1/open", {"value_a": 256}, None, 400),
            ("POST", "/doors/1/open", {"value_a": "x"}, None, 400),
            ("POST", "/doors/1/open", {"bogus": 1}, None, 400),
            ("POST", "/doors/1/open", {"door": 2}, None, 400),
            ("POST", "/doors/1/open", [{}], None, 400),
            ("POST", "/doors/1/open?door=1", None, None, 400),
            ("PUT", "/doors/1/open-time", {}, None, 400),
            ("PUT", "/doors/1/open-time", {"seconds": 65536}, None, 400),
            ("PUT", "/time-zones/1", {"ranges": ["17:00-08:00"]}, None, 400),
            ("PUT", "/holidays", {"bytes": "0102"}, None, 400),
            ("POST", "/cards", {"card": 4294967296, "list": "unsorted"}, None, 400),
            ("POST", "/cards", {"card": 1, "list": "sorted"}, None, 400),
            ("POST", "/cards", {"card": 1, "list": 1, "start": "2026-01-01"}, None, 400),
            ("POST", "/cards", {"card": 1, "list": 1, "start": "2026-02-01", "end": "2026-01-01"}, None, 400),
            ("POST", "/cards", [], None, 400),
            ("POST", "/cards", None, b"[" * 100 + b"]" * 100, 400),
            ("POST", "/cards", big, None, 413),
            ("POST", "/cards", None, b" " * (MAX_BODY + 1), 413),
        ]
        before = frames(self.quiet)
        for method, path, body, raw, status in cases:
            with self.subTest(method=method, path=path, body=body, raw=raw and raw[:20]):
                self.assertError(gw.request(method, "/api/v1/controllers/quiet" + path, body=body, raw=raw),
                                 status, "bad input" if status == 400 else "too large")
        # The element at fault in an array is named, and nothing of the array is sent.
        answer = self.assertError(gw.post("/api/v1/controllers/quiet/cards",
                                          [{"card": 1, "list": 1}, {"card": 2, "list": 2},
                                           {"card": -1, "list": 3}]), 400, "bad input")
        self.assertEqual(answer["index"], 2)
        self.assertIn("element 2", answer["error"])
        time.sleep(0.2)
        self.assertEqual(frames(self.quiet), before)
        cards = self.quiet.status()["controllers"][0]
        self.assertEqual((cards["sorted_cards"], cards["unsorted_cards"]), ([], []))

    def test_not_found_and_wrong_method(self):
        gw = self.gw
        for method, path, status in (("GET", "/api/v1/controllers/nope", 404),
                                     ("POST", "/api/v1/controllers/nope/doors/1/open", 404),
                                     ("GET", "/api/v1/controllers/nope/clock", 404),
                                     ("GET", "/api/v1/nothing", 404),
                                     ("GET", "/api/v1/controllers/front/doors/1/bogus", 404),
                                     ("GET", "/nothing", 404)):
            with self.subTest(path=path):
                self.assertError(gw.request(method, path), status, "not found")
        for method, path, allow in (("DELETE", "/api/v1/controllers/front/doors/1/open", "POST"),
                                    ("GET", "/api/v1/controllers/front/doors/1/open", "POST"),
                                    ("POST", "/api/v1/events", "GET"),
                                    ("PUT", "/healthz", "GET"),
                                    ("POST", "/", "GET")):
            with self.subTest(method=method, path=path):
                status, body, headers = gw.request(method, path, raw=b"" if method != "GET" else None)
                self.assertError((status, body, headers), 405, "method not allowed")
                self.assertIn(allow, headers.get("Allow", ""))

    def test_controllers(self):
        status, body, _ = self.gw.get("/api/v1/controllers")
        self.assertEqual(status, 200)
        by_name = {c["name"]: c for c in body["controllers"]}
        self.assertEqual(sorted(by_name), ["back", "front", "ghost", "quiet"])
        front = by_name["front"]
        self.assertEqual((front["link"], front["address"], front["doors"], front["online"]),
                         (f"udp:127.0.0.1:{self.sim.port}", 1, 4, True))
        self.assertRegex(front["last_seen"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        for key in ("events_stored", "last_error", "owner", "exchanges", "failures", "no_replies"):
            self.assertIn(key, front)
        ghost = gwtest.wait_until(lambda: (lambda c: c if not c["online"] else None)(self.controller("ghost")),
                                  10, what="ghost offline")
        self.assertIsNone(ghost["last_seen"])
        self.assertGreater(ghost["no_replies"], 0)

    # ------------------------------------------------------------ events

    def test_events_pages_filters_csv(self):
        gw = self.gw
        self.assertEqual(gw.post("/api/v1/controllers/front/cards", {"card": 3001, "list": "unsorted"})[0], 200)
        start = self.last_id()
        self.sim.swipe(3001, 1)
        self.sim.swipe(3002, 2)
        self.sim.swipe(3001, 3)
        self.wait_events(start, 3)
        event = self.gw.events(controller="front", after=start)[0]
        for key in ("id", "controller", "tag", "raw", "received_at", "gateway", "card", "door",
                    "event", "granted", "reason", "time", "live", "by"):
            self.assertIn(key, event)
        self.assertRegex(event["raw"], r"^[0-9a-f]{28}$")
        self.assertEqual(event["gateway"], "gw-test")

        def page(query):
            status, body, _ = gw.get("/api/v1/events?" + query)
            self.assertEqual(status, 200, body)
            return body

        granted = page("card=3001&granted=true")["events"]
        self.assertEqual([(e["door"], e["granted"]) for e in granted], [(1, True), (3, True)])
        denied = page("card=3002&granted=false&door=2&controller=front")["events"]
        self.assertEqual([(e["card"], e["reason"]) for e in denied], [(3002, "unknown-card")])
        self.assertEqual(page("card=3002&door=1")["events"], [])
        # By event type: the same rows as granted=, and none of a type that never happened.
        self.assertEqual(page("card=3001&event=granted")["events"], granted)
        self.assertEqual([e["id"] for e in page("card=3002&event=denied")["events"]], [e["id"] for e in denied])
        self.assertEqual(page("card=3001&event=denied")["events"], [])
        self.assertEqual(page(f"after={start}&event=alarm")["events"], [])
        self.assertEqual(page("card=3001&from=2999-01-01")["events"], [])
        self.assertEqual(len(page("card=3001&from=2000-01-01T00:00Z&to=2999-01-01T00:00:00.000Z")["events"]), 2)

        # Paging forwards with after=next and backwards with before=next.
        ids = [e["id"] for e in granted]
        seen, after = [], 0
        for _ in range(5):
            body = page(f"card=3001&limit=1&after={after}")
            if not body["events"]:
                break
            seen += [e["id"] for e in body["events"]]
            after = body["next"]
        self.assertEqual(seen, ids)
        body = page("card=3001&limit=1&order=desc")
        self.assertEqual(([e["id"] for e in body["events"]], body["more"]), ([ids[1]], True))
        body = page(f"card=3001&limit=1&order=desc&before={body['next']}")
        self.assertEqual([e["id"] for e in body["events"]], [ids[0]])

        for query in ("limit=0", "limit=1001", "door=256", "card=-1", "granted=maybe",
                      "from=yesterday", "order=up", "after=x", "colour=red", "limit=1&limit=2",
                      "event=opened", "event=ALARM"):
            with self.subTest(query=query):
                self.assertError(gw.get("/api/v1/events?" + query), 400, "bad input")

        # The CSV download: the same rows as the filter selects.
        req = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
        req.request("GET", "/api/v1/events.csv?card=3001", headers={"Authorization": f"Bearer {gw.token}"})
        r = req.getresponse()
        text = r.read().decode()
        req.close()
        self.assertEqual(r.status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/csv"))
        self.assertIn("attachment", r.getheader("Content-Disposition"))
        rows = text.strip().splitlines()
        self.assertEqual(rows[0], "id,controller,tag,raw,received_at,gateway,card,door,event,granted,reason,time,live,"
                                  "person_id,person_name,by")
        self.assertEqual([int(row.split(",")[0]) for row in rows[1:]], ids)
        self.assertEqual([row.split(",")[7] for row in rows[1:]], ["1", "3"])
        req = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=10)
        req.request("GET", "/api/v1/events.csv?card=3002&event=denied", headers={"Authorization": f"Bearer {gw.token}"})
        r = req.getresponse()
        rows = r.read().decode().strip().splitlines()
        req.close()
        self.assertEqual((r.status, [row.split(",")[8] for row in rows[1:]]), (200, ["denied"]))

        # Hourly counts: the current hour is the last one.
        status, body, _ = gw.get("/api/v1/stats/hourly?hours=2")
        self.assertEqual((status, len(body["hours"])), (200, 2))
        front = next(c for c in body["controllers"] if c["name"] == "front")
        self.assertGreaterEqual(front["counts"][-1] + front["counts"][0], 3)
        self.assertEqual({c["name"] for c in body["controllers"]} >= {"front", "back", "quiet", "ghost"}, True)
        for hours in ("0", "169", "x"):
            self.assertError(gw.get("/api/v1/stats/hourly?hours=" + hours), 400, "bad input")

    def test_event_stream_resumes_without_gap_or_repeat(self):
        gw = self.gw
        start = self.last_id()
        stream = SseReader(gw, query=f"?controller=front&after={start}")
        self.assertEqual(stream.response.status, 200)
        self.assertTrue(stream.response.getheader("Content-Type").startswith("text/event-stream"))
        for card in (4001, 4002, 4003):
            self.sim.swipe(card, 1)
        got = [stream.next_event() for _ in range(3)]
        stream.close()
        self.assertEqual([e[2]["card"] for e in got], [4001, 4002, 4003])
        self.assertEqual([e[1] for e in got], ["event"] * 3)
        self.assertEqual([e[0] for e in got], [e[2]["id"] for e in got])
        last = got[-1][0]

        # Swipes while nobody listens; the stream resumes after the last id seen.
        for card in (4004, 4005, 4006):
            self.sim.swipe(card, 2)
        stored = self.wait_events(last, 3)
        stream = SseReader(gw, query="?controller=front&after=1", last_event_id=last)
        again = [stream.next_event() for _ in range(len(stored))]
        stream.close()
        self.assertEqual([e[0] for e in again], [e["id"] for e in stored])
        self.assertEqual([e[2]["card"] for e in again][:3], [4004, 4005, 4006])

        # From now on: a stream without a cursor gives only new events.
        stream = SseReader(gw)
        self.sim.swipe(4007, 1)
        first = stream.next_event()
        stream.close()
        self.assertEqual(first[2]["card"], 4007)

        self.assertError(gw.get("/api/v1/events/stream", token=None), 401, "unauthorized")
        self.assertError(gw.get("/api/v1/events/stream", headers={"Last-Event-ID": "abc"}), 400, "bad input")

    def test_event_streams_are_bounded(self):
        # Streams of earlier tests give their places back once their clients are gone.
        gwtest.wait_until(lambda: self.metric("virede_http_event_streams") == 0, 5,
                          what="earlier streams closed")
        streams = []
        try:
            for _ in range(64):
                streams.append(SseReader(self.gw, query="?controller=quiet"))
            self.assertEqual({s.response.status for s in streams}, {200})
            status, body, headers = self.gw.get("/api/v1/events/stream")
            self.assertError((status, body, headers), 503, "busy")
            # Other requests are still served.
            self.assertEqual(self.gw.get("/api/v1/whoami")[0], 200)
        finally:
            for s in streams:
                s.close()
        # Closed streams give their places back.
        gwtest.wait_until(lambda: self.metric("virede_http_event_streams") == 0, 5,
                          what="streams closed")
        stream = SseReader(self.gw)
        self.assertEqual(stream.response.status, 200)
        stream.close()

    def test_concurrent_requests(self):
        """Reads, commands and streams from many clients at once are all
        answered (bounded: 8 clients, 20 requests each)."""
        gw = self.gw
        start = self.last_id()
        self.sim.swipe(6001)
        self.wait_events(start, 1)
        failures = []

        def client(n):
            for i in range(20):
                kind = (n + i) % 4
                try:
                    if kind == 0:
                        status = gw.get("/api/v1/controllers")[0]
                    elif kind == 1:
                        status = gw.get("/api/v1/events?limit=50&order=desc")[0]
                    elif kind == 2:
                        status = gw.get("/api/v1/controllers/front/doors/%d" % (1 + i % 4))[0]
                    else:
                        s = SseReader(gw, query="?after=0")
                        status = s.response.status
                        s.next_event()
                        s.close()
                    if status != 200:
                        failures.append((n, i, kind, status))
                except Exception as e:  # noqa: BLE001 - every failure is reported
                    failures.append((n, i, kind, repr(e)))

        threads = [threading.Thread(target=client, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(failures, [])

    # ---------------------------------------------------- audit, metrics

    def metric(self, name, labels=""):
        status, text, _ = self.gw.get("/metrics")
        self.assertEqual(status, 200)
        for line in text.splitlines():
            if line.startswith(name + labels + " "):
                return float(line.split()[-1])
        return None

    def test_audit_of_writes(self):
        gw = self.gw
        gw.put("/api/v1/controllers/front/doors/4/open-time", {"seconds": 11})
        gw.put("/api/v1/controllers/front/doors/4/open-time", {"seconds": 70000})
        gw.put("/api/v1/controllers/front/doors/4/open-time", {"seconds": 12}, token=gw.read_token)
        gw.get("/api/v1/controllers/front/doors/4")
        rows = gwtest.sqlite_rows(gw.db, "SELECT token, method, route, arguments, outcome, status "
                                         "FROM audit WHERE route LIKE '%/doors/4/%' ORDER BY id")
        self.assertEqual([(r[0], r[1], r[2], r[4], r[5]) for r in rows],
                         [("test", "PUT", "/api/v1/controllers/front/doors/4/open-time", "accepted", 200),
                          ("test", "PUT", "/api/v1/controllers/front/doors/4/open-time", "bad input", 400),
                          ("reader", "PUT", "/api/v1/controllers/front/doors/4/open-time", "forbidden", 403)])
        self.assertEqual(json.loads(rows[0][3]), {"door": 4, "seconds": 11})

    def test_metrics(self):
        status, text, headers = self.gw.get("/metrics", token=self.gw.read_token)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain"))
        samples = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                samples[name] = float(value)
        self.assertGreater(samples['virede_exchanges_total{controller="front"}'], 0)
        self.assertEqual(samples['virede_online{controller="front"}'], 1)
        self.assertGreater(samples['virede_last_seen_timestamp_seconds{controller="front"}'], 1.7e9)
        for name in ("virede_failures_total", "virede_no_replies_total", "virede_events_stored_total"):
            self.assertIn(f'{name}{{controller="ghost"}}', samples)
        self.assertIn(f'virede_link_queue_depth{{link="udp:127.0.0.1:{self.sim.port}"}}', samples)
        for name in ("virede_store_commit_seconds_total", "virede_store_commits_total"):
            self.assertIn(name, samples)
        gwtest.wait_until(lambda: self.metric("virede_online", '{controller="ghost"}') == 0, 10,
                          what="ghost offline in the metrics")
        self.assertGreater(self.metric("virede_no_replies_total", '{controller="ghost"}'), 0)

    def test_security_headers_and_page(self):
        for path, token in (("/", None), ("/api/v1/whoami", True), ("/api/v1/nothing", True),
                            ("/healthz", None)):
            with self.subTest(path=path):
                _, _, headers = self.gw.get(path, token=token)
                self.assertTrue(headers.get("Content-Security-Policy", "").startswith("default-src 'self';"))
                self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
                self.assertEqual(headers.get("Referrer-Policy"), "no-referrer")
                if path.startswith("/api/"):
                    self.assertEqual(headers.get("Cache-Control"), "no-store")
        status, text, headers = self.gw.get("/", token=None)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        for script in re.findall(r'src="(/[^"]+\.js)"', text):
            status, _, headers = self.gw.get(script, token=None)
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/javascript"))

    # ----------------------------------------------------------- OpenAPI

    def test_openapi_document_is_true(self):
        gw = self.gw
        status, doc, _ = gw.get("/api/v1/openapi.json")
        self.assertEqual(status, 200)
        self.assertTrue(doc["openapi"].startswith("3.0"))
        paths = doc["paths"]
        # The routes that the gateway must have are there.
        for method, path in (("get", "/api/v1/controllers"), ("get", "/api/v1/controllers/{name}"),
                             ("get", "/api/v1/controllers/{name}/clock"),
                             ("post", "/api/v1/controllers/{name}/clock/sync"),
                             ("get", "/api/v1/controllers/{name}/doors/{door}"),
                             ("post", "/api/v1/controllers/{name}/doors/{door}/open"),
                             ("post", "/api/v1/controllers/{name}/doors/{door}/force-open"),
                             ("post", "/api/v1/controllers/{name}/doors/{door}/force-close"),
                             ("post", "/api/v1/controllers/{name}/doors/{door}/resume"),
                             ("put", "/api/v1/controllers/{name}/doors/{door}/open-time"),
                             ("put", "/api/v1/controllers/{name}/doors/{door}/open-mode"),
                             ("post", "/api/v1/controllers/{name}/cards"),
                             ("put", "/api/v1/controllers/{name}/time-zones/{zone}"),
                             ("put", "/api/v1/controllers/{name}/time-tables/{table}"),
                             ("put", "/api/v1/controllers/{name}/holidays"),
                             ("put", "/api/v1/controllers/{name}/pin-disable"),
                             ("put", "/api/v1/controllers/{name}/groups/{group}"),
                             ("put", "/api/v1/controllers/{name}/anti-passback"),
                             ("put", "/api/v1/controllers/{name}/allow-any-card"),
                             ("put", "/api/v1/controllers/{name}/schedules/auto-open"),
                             ("put", "/api/v1/controllers/{name}/schedules/auto-force-close"),
                             ("get", "/api/v1/events"), ("get", "/api/v1/events.csv"),
                             ("get", "/api/v1/events/stream"), ("get", "/api/v1/stats/hourly"),
                             ("get", "/api/v1/whoami"), ("get", "/api/v1/openapi.json"),
                             ("get", "/healthz"), ("get", "/readyz"), ("get", "/metrics")):
            self.assertIn(method, paths.get(path, {}), f"{method.upper()} {path} is not documented")
        for path in ("/api/v1/events", "/api/v1/events.csv"):
            event = [p for p in paths[path]["get"]["parameters"] if p["name"] == "event"]
            self.assertEqual(event[0]["schema"]["enum"] if event else None,
                             ["granted", "denied", "door-opened", "forced-open", "forced-closed", "resumed", "alarm"],
                             path)

        before = frames(self.quiet)
        values = {"name": "quiet", "door": "1", "zone": "1", "table": "1", "group": "1"}
        # A person for the routes of one person.
        values["id"] = str(gw.post("/api/v1/people", {"name": "OpenAPI probe"})[1]["id"])
        for path, methods in paths.items():
            url = re.sub(r"\{(\w+)\}", lambda m: values[m.group(1)], path)
            for method, op in methods.items():
                if method not in ("get", "head", "post", "put", "delete", "patch"):
                    continue  # the path's description
                if path.startswith("/scim/"):
                    continue  # SCIM's routes take only a SCIM token (test_scim.py)
                with self.subTest(method=method, path=path):
                    # Every documented route is answered (a probe field makes
                    # each write a 400 that sends nothing) ...
                    if method == "head":
                        # HEAD beside every GET, answered as GET is (the
                        # operations on quiet are left out as above).
                        self.assertIn("get", methods)
                        if "{name}" not in path or path == "/api/v1/controllers/{name}":
                            self.assertEqual(gw.request("HEAD", url)[0], 200, url)
                        continue
                    if method == "get":
                        if path.endswith("/stream"):
                            s = SseReader(gw, query="?controller=quiet")
                            self.assertEqual(s.response.status, 200)
                            s.close()
                        elif "{name}" in path and path != "/api/v1/controllers/{name}":
                            pass  # GET operations on quiet would send; they are answered in other tests
                        else:
                            status, _, _ = gw.get(url)
                            self.assertEqual(status, 200, url)
                    else:
                        self.assertError(gw.request(method.upper(), url, body={"__probe": 1}), 400, "bad input")
                    # ... and every documented range is enforced, in the path,
                    # the query and the body.
                    for param in op.get("parameters", []):
                        for bad in out_of_range(param["schema"]):
                            if param["in"] == "header":
                                if path.endswith("/stream"):
                                    answer = gw.request(method.upper(), url, headers={param["name"]: str(bad)})
                                else:
                                    continue
                            elif param["in"] == "path":
                                bad_url = url.replace(f"/{values[param['name']]}", f"/{bad}") \
                                    if param["name"] != "name" else url
                                if param["name"] == "name" or bad_url == url:
                                    continue
                                answer = gw.request(method.upper(), bad_url, body={} if method != "get" else None)
                            else:
                                sep = "&" if "?" in url else "?"
                                answer = gw.request(method.upper(), f"{url}{sep}{param['name']}={bad}")
                            self.assertError(answer, 400, "bad input")
                    body_schema = op.get("requestBody", {}).get("content", {}).get("application/json", {}).get("schema")
                    if body_schema:
                        obj = body_schema["oneOf"][0] if "oneOf" in body_schema else body_schema
                        valid = {k: valid_value(obj["properties"][k]) for k in obj.get("required", [])}
                        for field, schema in obj["properties"].items():
                            for bad in out_of_range(schema):
                                answer = gw.request(method.upper(), url, body=dict(valid, **{field: bad}))
                                self.assertError(answer, 400, "bad input")
        self.assertEqual(frames(self.quiet), before)

        # A fully accepted batch is one answer that matches both schemas of
        # the cards' 200: the document says anyOf, not oneOf.
        self.assertIn("anyOf", paths["/api/v1/controllers/{name}/cards"]["post"]["responses"]["200"]
                      ["content"]["application/json"]["schema"])
        # /readyz's 503 is the error body with the fields of its 200.
        ready = paths["/readyz"]["get"]["responses"]
        self.assertEqual(ready["200"]["content"]["application/json"]["schema"],
                         {"$ref": "#/components/schemas/Ready"})
        self.assertEqual(ready["503"]["content"]["application/json"]["schema"],
                         {"allOf": [{"$ref": "#/components/schemas/Error"},
                                    {"$ref": "#/components/schemas/Ready"}]})
        stream = paths["/api/v1/events/stream"]["get"]
        self.assertIn(("header", "Last-Event-ID"), [(p["in"], p["name"]) for p in stream["parameters"]])
        self.assertIn("405", paths["/api/v1/whoami"]["description"])

        # And the other way round: what is not in the document is not answered.
        for method, path in (("GET", "/api/v1/controllers/quiet/doors"),
                             ("POST", "/api/v1/controllers/quiet/doors/1/unlock"),
                             ("GET", "/api/v1/events/1"), ("GET", "/api/v2/events")):
            self.assertIn(gw.request(method, path)[0], (404, 405))


def out_of_range(schema):
    """Values just outside a schema's documented range."""
    if "oneOf" in schema:
        numbers = [s for s in schema["oneOf"] if s.get("type") == "integer"]
        return out_of_range(numbers[0]) if numbers else []
    if schema.get("type") == "integer":
        out = []
        if "minimum" in schema:
            out.append(schema["minimum"] - 1)
        if "maximum" in schema:
            out.append(schema["maximum"] + 1)
        return out
    if schema.get("type") == "string" and "maxLength" in schema and "pattern" in schema \
            and "0-9A-Fa-f" in schema["pattern"]:
        return ["00" * (schema["maxLength"] // 2 + 1)]
    if schema.get("type") == "array" and "maxItems" in schema:
        return [["08:00-09:00"] * (schema["maxItems"] + 1)]
    return []


def valid_value(schema):
    """A value that a schema takes."""
    if "oneOf" in schema:
        return valid_value(schema["oneOf"][-1])
    kind = schema.get("type")
    if kind == "integer":
        return schema.get("minimum", 0)
    if kind == "boolean":
        return False
    if kind == "array":
        return ["08:00-09:00"] * max(1, schema.get("minItems", 0))
    if "enum" in schema:
        return schema["enum"][0]
    if schema.get("format") == "date":
        return "2026-01-01"
    if "0-9A-Fa-f" in schema.get("pattern", ""):
        return "00" * (schema.get("minLength", 2) // 2)
    return "x"


class CsvPagingTest(unittest.TestCase):
    """The CSV download and the JSON pages over more events than one store
    page (1000), from twelve controllers drained in parallel."""

    def test_csv_over_many_pages(self):
        workdir = tempfile.mkdtemp(prefix="gw-csv-")
        sim = gwtest.Sim(workdir, ports=12)
        controllers = [{"name": f"c{i}", "udp": f"127.0.0.1:{port}", "address": 1, "poll_ms": 50}
                       for i, port in enumerate(sim.ports)]
        gw = gwtest.Gateway(workdir, controllers)
        try:
            gw.start()
            self.assertIn("swipes=1200", sim.command("swipe-burst 100 1 all"))
            events = gwtest.wait_until(lambda: (lambda e: e if len(e) >= 1200 else None)(gw.events()),
                                       90, interval=0.5, what="1200 events stored")
            ids = [e["id"] for e in events]
            self.assertEqual(len(ids), 1200)
            self.assertEqual(ids, sorted(set(ids)))

            def csv_ids(query):
                conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=30)
                conn.request("GET", "/api/v1/events.csv" + query,
                             headers={"Authorization": f"Bearer {gw.token}"})
                r = conn.getresponse()
                text = r.read().decode()
                conn.close()
                self.assertEqual(r.status, 200, text[:200])
                rows = text.splitlines()
                self.assertTrue(rows[0].startswith("id,controller,"))
                return [int(row.split(",", 1)[0]) for row in rows[1:]]

            self.assertEqual(csv_ids(""), ids)
            self.assertEqual(csv_ids("?order=desc"), ids[::-1])
            self.assertEqual(csv_ids("?limit=1100"), ids[:1100])
            self.assertEqual(csv_ids(f"?after={ids[150]}&limit=1001"), ids[151:1152])
            c3 = [e["id"] for e in events if e["controller"] == "c3"]
            self.assertEqual((len(c3), csv_ids("?controller=c3")), (100, c3))
        finally:
            gw.stop()
            sim.stop()
            shutil.rmtree(workdir, ignore_errors=True)


class BusyTest(unittest.TestCase):
    """A command that cannot start before its deadline is busy (503): the
    worker of a silent controller is held by each exchange's time-out."""

    def test_busy(self):
        workdir = tempfile.mkdtemp(prefix="gw-busy-")
        port = gwtest.free_port(socket.SOCK_DGRAM)
        gw = gwtest.Gateway(workdir, [{"name": "silent", "udp": f"127.0.0.1:{port}",
                                       "timeout_ms": 1000, "poll_ms": 10}])
        set_http_keys(gw, "command_deadline_ms = 50")
        try:
            gw.start()
            answers = []
            threads = [threading.Thread(target=lambda: answers.append(
                gw.post("/api/v1/controllers/silent/doors/1/open"))) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            statuses = sorted(a[0] for a in answers)
            self.assertEqual(len(statuses), 4)
            self.assertIn(503, statuses)
            self.assertTrue(set(statuses) <= {503, 504}, statuses)
            busy = next(a for a in answers if a[0] == 503)
            self.assertEqual(busy[1]["outcome"], "busy")
            self.assertTrue(busy[1]["error"])
            self.assertEqual(gw.stop(), 0)
        finally:
            gw.stop()
            shutil.rmtree(workdir, ignore_errors=True)


class NotOwnerTest(unittest.TestCase):
    """Two gateways on one store: a command sent to the one that does not
    hold the controller's lease is 421 and names the holder."""

    def test_not_owner(self):
        dirs = [tempfile.mkdtemp(prefix="gw-owner-") for _ in range(2)]
        sim = gwtest.Sim(dirs[0])
        store = f'sqlite = "{os.path.join(dirs[0], "shared.db")}"'
        front = [{"name": "front", "udp": f"127.0.0.1:{sim.port}", "address": 1}]
        # Ids for which rendezvous hashing gives "front" to "one", the first
        # started: it keeps it when "two" joins.
        first = gwtest.Gateway(dirs[0], front, store=store, gateway_id="one")
        second = gwtest.Gateway(dirs[1], front, store=store, gateway_id="two")
        try:
            first.start()
            gwtest.wait_until(lambda: first.get("/api/v1/controllers/front")[1]["owned"], 10,
                              what="one owns front")
            second.start()
            answer = second.post("/api/v1/controllers/front/doors/1/open")
            self.assertEqual(answer[0], 421, answer[1])
            self.assertEqual((answer[1]["outcome"], answer[1]["owner"]), ("not owner", "one"))
            self.assertIn("one", answer[1]["error"])
            status, body, _ = second.get("/api/v1/controllers/front")
            self.assertEqual((status, body["owned"], body["owner"]), (200, False, "one"))
            self.assertEqual(first.post("/api/v1/controllers/front/doors/1/open")[0], 200)
        finally:
            second.stop()
            first.stop()
            sim.stop()
            for d in dirs:
                shutil.rmtree(d, ignore_errors=True)


class StopTest(unittest.TestCase):
    """SIGTERM ends open event streams cleanly (their last chunk is sent)
    and the gateway exits 0."""

    def test_streams_end_cleanly_at_stop(self):
        workdir = tempfile.mkdtemp(prefix="gw-stop-")
        sim = gwtest.Sim(workdir)
        gw = gwtest.Gateway(workdir, [{"name": "front", "udp": f"127.0.0.1:{sim.port}", "address": 1}])
        try:
            gw.start()
            streams = [SseReader(gw) for _ in range(3)]
            sim.swipe(5001)
            self.assertEqual(streams[0].next_event()[2]["card"], 5001)
            self.assertEqual(gw.stop(), 0)
            for s in streams:
                # read() raises IncompleteRead when the final chunk is missing.
                s.response.read()
                self.assertTrue(s.response.isclosed())
                s.close()
        finally:
            gw.stop()
            sim.stop()
            shutil.rmtree(workdir, ignore_errors=True)


class TlsTest(unittest.TestCase):
    """With a certificate and key configured the API is served over TLS,
    and off loopback only so (or with insecure = true)."""

    def test_tls(self):
        workdir = tempfile.mkdtemp(prefix="gw-tls-")
        try:
            cert, key = gwtest.self_signed_certificate(workdir)
            gw = gwtest.Gateway(workdir, [])
            set_http_keys(gw, f'tls_certificate = "{cert}"\ntls_key = "{key}"')
            gw.start()
            try:
                context = ssl.create_default_context(cafile=cert)
                conn = http.client.HTTPSConnection("127.0.0.1", gw.port, context=context, timeout=10)
                conn.request("GET", "/api/v1/whoami", headers={"Authorization": f"Bearer {gw.token}"})
                r = conn.getresponse()
                self.assertEqual((r.status, json.loads(r.read())["name"]), (200, "test"))
                conn.close()
                # Plain HTTP on the TLS port gets no answer.
                plain = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=5)
                with self.assertRaises((http.client.HTTPException, OSError)):
                    plain.request("GET", "/healthz")
                    plain.getresponse().read()
                plain.close()
            finally:
                self.assertEqual(gw.stop(), 0)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
