"""A storm of malformed requests at the gateway's API: broken and
ill-typed JSON, unknown fields, random paths and query strings, bad and
oversized headers, bodies over the limit (announced and chunked), protocol
garbage, while slow clients trickle requests byte by byte and hold their
connections.  VIREDE_MALFORMED_N requests (1000 by default; VIREDE_LONG=1:
10 000), bounded by VIREDE_MALFORMED_S seconds as well.

Every answer is a 4xx with a JSON body {"error": ..., "outcome": ...}; the
gateway neither crashes nor sends anything to its controller; a
well-formed client's requests keep succeeding during the storm; resident
memory and open descriptors afterwards stay within bounds of what they were
before.  The figures go to standard error and $VIREDE_ARTEFACTS/malformed.json."""

import json
import os
import random
import select
import socket
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

LONG = os.environ.get("VIREDE_LONG") == "1"
COUNT = int(os.environ.get("VIREDE_MALFORMED_N", 10_000 if LONG else 1000))
LIMIT_S = float(os.environ.get("VIREDE_MALFORMED_S", 900 if LONG else 90))
CLIENTS = 8          # concurrent senders of malformed requests
SLOW = 24            # slow clients holding connections (more than http.threads)
BODY_LIMIT = 1 << 20

# Write routes with a field that each needs, and a wrong value for it.
WRITES = [
    ("POST", "/api/v1/controllers/front/doors/1/open", "value_a"),
    ("PUT", "/api/v1/controllers/front/doors/1/open-time", "seconds"),
    ("PUT", "/api/v1/controllers/front/doors/2/open-mode", "mode"),
    ("POST", "/api/v1/controllers/front/cards", "card"),
    ("PUT", "/api/v1/controllers/front/time-zones/3", "ranges"),
    ("PUT", "/api/v1/controllers/front/time-tables/4", "bytes"),
    ("PUT", "/api/v1/controllers/front/holidays", "bytes"),
    ("PUT", "/api/v1/controllers/front/pin-disable", "table"),
    ("PUT", "/api/v1/controllers/front/groups/5", "bits"),
    ("PUT", "/api/v1/controllers/front/anti-passback", "value"),
    ("PUT", "/api/v1/controllers/front/allow-any-card", "allow"),
    ("PUT", "/api/v1/controllers/front/schedules/auto-open", "schedule"),
]
READS = ["/api/v1/events", "/api/v1/events.csv", "/api/v1/controllers/front/doors/1",
         "/api/v1/events/stream"]
WRONG = [-1, 1 << 40, 1e308, "x" * 300, "zz", None, [], {}, [[[]]], True, "1; DROP TABLE events",
         "\u202e\u0000", 3.5, "0x10", ["00:00-25:00"], ["23:00-01:00"], "GG" * 16]

# Values of WRONG that are right for a field: an empty zone is allowed, a
# null optional value is no value.
VALID = [("allow", True), ("ranges", []), ("value_a", None)]


def random_json(rng, depth=0):
    kind = rng.randrange(7 if depth < 4 else 4)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.choice([0, -1, 2 ** 63, -2 ** 70, 1e300, 0.5, rng.randint(-9999, 9999)])
    if kind == 2:
        return "".join(chr(rng.randrange(1, 0x2FFF)) for _ in range(rng.randrange(20)))
    if kind == 3:
        return rng.choice(["", "card", "\ud800".encode("utf-8", "surrogatepass").decode("latin-1")])
    if kind in (4, 5):
        return [random_json(rng, depth + 1) for _ in range(rng.randrange(5))]
    return {f"k{rng.randrange(99)}": random_json(rng, depth + 1) for _ in range(rng.randrange(5))}


class Storm:
    """Makes one malformed request (bytes) and says what it tried."""

    def __init__(self, gw, rng):
        self.gw, self.rng = gw, rng

    def head(self, method, path, headers=(), token=True, body=b""):
        lines = [f"{method} {path} HTTP/1.1", f"Host: 127.0.0.1:{self.gw.port}"]
        if token:
            lines.append(f"Authorization: Bearer {self.gw.token if token is True else token}")
        lines += list(headers)
        if body and not any(h.lower().startswith(("content-length", "transfer-encoding"))
                            for h in headers):
            lines.append(f"Content-Length: {len(body)}")
        if not any(h.lower().startswith("content-type") for h in headers):
            lines.append("Content-Type: application/json")
        lines.append("Connection: close")
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8", "surrogateescape") + body

    def make(self):
        rng = self.rng
        kind = rng.choice(["broken-json", "wrong-type", "unknown-field", "not-object", "path",
                           "query", "header", "huge", "huge-chunked", "garbage", "auth"])
        method, path, field = rng.choice(WRITES)
        if kind == "broken-json":
            text = json.dumps({field: random_json(rng)})
            cut = rng.randrange(len(text))
            body = (text[:cut] + rng.choice(["", "\x00", "}", "{", ",", "\\", "\"", "\xff"])).encode(
                "utf-8", "surrogateescape")
            if rng.random() < 0.1:
                body = b"[" * 100_000
            try:  # a cut that leaves valid JSON ("{" + "}") is broken further
                json.loads(body)
                body += b"x"
            except (ValueError, RecursionError):
                pass
            return kind, self.head(method, path, body=body or b"{")
        if kind == "wrong-type":
            body = {field: rng.choice([w for w in WRONG if (field, w) not in VALID])}
            if path.endswith("/cards") and rng.random() < 0.5:
                body = [body] * rng.randrange(1, 5) if rng.random() < 0.7 else [{}] * 1001
            return kind, self.head(method, path, body=json.dumps(body).encode())
        if kind == "unknown-field":
            body = random_json(rng, 4) if rng.random() < 0.3 else {}
            body = {f"no_such_{rng.randrange(999)}": random_json(rng)}
            return kind, self.head(method, path, body=json.dumps(body).encode())
        if kind == "not-object":
            body = rng.choice([[], "x", 5, None, [1, 2], [[{}]]])
            if path.endswith("/cards") and body == []:
                body = [7]
            return kind, self.head(method, path, body=json.dumps(body).encode())
        if kind == "path":
            segs = ["api", "v1", "controllers", "front", "doors", "0", "256", "-1", "..", "%2e%2e",
                    "%00", "nosuch", "x" * rng.choice([1, 300, 9000]), "%ff%fe", "events", "%"]
            p = "/" + "/".join(rng.choice(segs) for _ in range(rng.randrange(1, 8)))
            if rng.random() < 0.5:
                p = "/api/v1/controllers/" + rng.choice(["nosuch", "front/doors/0",
                                                          "front/doors/256", "front/doors/x",
                                                          "front/time-zones/999", "front/%00",
                                                          "front/doors/1/explode"])
            return kind, self.head(rng.choice(["GET", "POST", "PUT", "DELETE", "PATCH"]), p,
                                   body=b"{}" if rng.random() < 0.5 else b"")
        if kind == "query":
            keys = ["after", "limit", "controller", "from", "to", "card", "door", "granted", "x"]
            vals = ["-1", "abc", "1e9", "99999999999999999999999", "", "%00", "a" * 2000, "1&after=2",
                    "true", "1.5", "../x", "%zz"]
            pairs = [f"{rng.choice(keys)}={rng.choice(vals)}" for _ in range(rng.randrange(5))]
            # At least one pair that no route takes.
            pairs.insert(rng.randrange(len(pairs) + 1), rng.choice(
                ["after=-1", "limit=abc", "limit=0", "x=1", "after=1&after=2", "granted=maybe",
                 "door=300", "from=yesterday", "controller=%00", "limit=" + "9" * 30]))
            q = "&".join(pairs)
            return kind, self.head("GET", f"{rng.choice(READS)}?{q}")
        if kind == "header":
            headers = rng.choice([
                ["Content-Length: -5"], ["Content-Length: abc"], ["Content-Length: 99999999999999999999"],
                ["Content-Type: text/plain"], ["Last-Event-ID: " + "9" * 40],
                ["Transfer-Encoding: gzip"], [f"X-Junk-{i}: {'y' * 100}" for i in range(200)],
                ["Bad Header Without Colon"], ["X-Long: " + "z" * 20000],
                ["Content-Length: 10", "Content-Length: 20"], ["Expect: 100-continue-please"],
            ])
            return kind, self.head(method, path, headers=headers, body=b'{"seconds": "x"}')
        if kind == "huge":
            size = rng.choice([BODY_LIMIT + 1, 2 * BODY_LIMIT, 8 * BODY_LIMIT])
            return kind, (self.head(method, path, headers=[f"Content-Length: {size}"]), size)
        if kind == "huge-chunked":
            return kind, (self.head(method, path, headers=["Transfer-Encoding: chunked"]),
                          -(BODY_LIMIT + 65536))
        if kind == "auth":
            token = rng.choice(["", "x", "Bearer", "a" * 5000, self.gw.token[:-1] + "A",
                                self.gw.token + "x", "\u00e9\u00e9"])
            lines = rng.choice([[f"Authorization: Bearer {token}"], [f"Authorization: Basic {token}"],
                                [f"Authorization: {token}"], ["Authorization: Bearer"]])
            return kind, self.head(method, path, headers=lines, token=None, body=b"{}")
        # Protocol garbage.
        return kind, rng.choice([
            b"GET\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n", b"GET /api/v1/events HTTP/1.1\r\n" * 3 + b"\r\n",
            bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000))) + b"\r\n\r\n",
            b"POST /api/v1/controllers/front/cards HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
            b"Authorization: Bearer " + self.gw.token.encode() + b"\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
        ])


def exchange(port, data, timeout=15):
    """Sends one request (bytes, or (head, body size): a body of that many
    bytes, chunked when negative) and reads the answer: (status, headers,
    body) or (None, reason, b"") when the server closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        body_size = 0
        if isinstance(data, tuple):
            data, body_size = data
        try:
            s.sendall(data)
            if body_size:
                # An answer may come before the body is wanted at all.
                if not select.select([s], [], [], 0.3)[0]:
                    block = b"x" * 65536
                    left = abs(body_size)
                    while left > 0:
                        n = min(left, len(block))
                        s.sendall((b"%x\r\n" % n + block[:n] + b"\r\n") if body_size < 0 else block[:n])
                        left -= n
                    if body_size < 0:
                        s.sendall(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server stopped reading: its answer may still be there
        raw = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                raw += chunk
                head, sep, rest = raw.partition(b"\r\n\r\n")
                if sep:
                    length = [int(l.split(b":")[1]) for l in head.split(b"\r\n")
                              if l.lower().startswith(b"content-length:")]
                    if length and len(rest) >= length[0]:
                        break
        except ConnectionResetError:
            pass
        except socket.timeout:
            return None, "time-out", raw
    head, _, body = raw.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1."):
        return None, "closed without an answer", raw
    status = int(head.split()[1])
    return status, head.decode(errors="replace"), body


class MalformedRequests(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vgw-malformed-")
        self.addCleanup(self.tmp.cleanup)
        self.sim = gwtest.Sim(self.tmp.name)
        self.addCleanup(self.sim.stop)
        self.gw = gwtest.Gateway(self.tmp.name, [dict(name="front", udp=f"127.0.0.1:{self.sim.port}",
                                                     poll_ms=100)],
                                 env={"MALLOC_ARENA_MAX": "2"})
        self.addCleanup(self.gw.stop)

    def controller_state(self):
        """The simulated controller's whole state but its running clock."""
        state = self.sim.status()["controllers"][0]
        state.pop("clock")
        return state

    def assert_nothing_sent(self, before):
        """No command reached the controller: its state (doors, cards,
        tables, log) is as it was, and the audit has no accepted write."""
        self.assertEqual(self.controller_state(), before, "a malformed request changed the controller")
        accepted = gwtest.sqlite_rows(self.gw.db, "SELECT method, route, arguments, status FROM audit "
                                                  "WHERE status < 300")
        self.assertEqual(accepted, [], "a malformed request was run")

    def test_content_length_must_be_one_number(self):
        """A Content-Length that is not one decimal number is 400 and ends
        the connection: the body is never run as a request of its own, and
        the request is not run without its body."""
        gw = self.gw.start()
        before = self.controller_state()
        storm = Storm(gw, random.Random(0))
        body = b'{"seconds": "x"}'
        smuggled = (f"POST /api/v1/controllers/front/doors/1/force-open HTTP/1.1\r\nHost: x\r\n"
                    f"Authorization: Bearer {gw.token}\r\nContent-Length: 0\r\n\r\n").encode()
        for headers in (["Content-Length: abc"], ["Content-Length: -5"], ["Content-Length: 16x"],
                        ["Content-Length: +16"],
                        ["Content-Length: 99999999999999999999"],
                        ["Content-Length: 16", "Content-Length: 0"]):
            request = storm.head("POST", "/api/v1/controllers/front/doors/1/open", headers=headers,
                                 body=body).replace(b"Connection: close\r\n", b"")
            with socket.create_connection(("127.0.0.1", gw.port), timeout=15) as s:
                s.sendall(request + smuggled)
                answer = b""
                while chunk := s.recv(65536):
                    answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), (headers, answer[:200]))
            self.assertEqual(answer.count(b"HTTP/1.1 "), 1, (headers, "a second request was run"))
            self.assertIn(b'"outcome":"bad input"', answer, headers)
        self.assert_nothing_sent(before)

    def slow_client(self, stop, held):
        """Trickles a request one byte every 200 ms and starts again when
        the server lets go; counts connections held."""
        request = self.storm_head()
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", self.gw.port), timeout=5) as s:
                    held[0] += 1
                    for byte in request:
                        if stop.wait(0.2):
                            return
                        s.sendall(bytes([byte]))
            except OSError:
                stop.wait(0.2)

    def storm_head(self):
        return (f"PUT /api/v1/controllers/front/doors/1/open-time HTTP/1.1\r\n"
                f"Host: x\r\nAuthorization: Bearer {self.gw.token}\r\n" + "X-Pad: 1\r\n" * 50 +
                "Content-Length: 15\r\n\r\n{\"seconds\": 7}").encode()

    def good_client(self, stop, result):
        """What a dashboard does meanwhile: every request must succeed."""
        while not stop.is_set():
            t = time.monotonic()
            try:
                status = self.gw.get("/api/v1/controllers", timeout=20)[0]
            except OSError as e:
                status = repr(e)
            result["latency"].append(time.monotonic() - t)
            if status != 200:
                result["failed"].append(status)
            stop.wait(0.05)

    def test_storm_answers_4xx_json_and_others_are_served(self):
        gw = self.gw.start()
        pid = gw.proc.pid
        for _ in range(20):  # warm: every request thread has served once
            self.assertEqual(gw.get("/api/v1/controllers")[0], 200)
        rss_before, fds_before = gwtest.proc_usage(pid)
        state_before = self.controller_state()

        stop = threading.Event()
        held = [0]
        slow = [threading.Thread(target=self.slow_client, args=(stop, held), daemon=True)
                for _ in range(SLOW)]
        good = {"latency": [], "failed": []}
        good_thread = threading.Thread(target=self.good_client, args=(stop, good), daemon=True)
        for t in slow + [good_thread]:
            t.start()

        seed = int(os.environ.get("VIREDE_TEST_SEED", time.time_ns() % 1_000_000))
        print(f"\nseed {seed}, {COUNT} requests", file=sys.stderr)
        master = random.Random(seed)
        jobs = [(k, random.Random(master.getrandbits(64))) for k in range(COUNT)]
        deadline = time.monotonic() + LIMIT_S
        bad = []
        kinds = {}
        peak_rss = [rss_before]
        took = {}  # the longest answer of each kind, seconds

        def one(job):
            if time.monotonic() > deadline:
                return None
            _, rng = job
            kind, data = Storm(gw, rng).make()
            t = time.monotonic()
            status, head, body = exchange(gw.port, data)
            took[kind] = max(took.get(kind, 0), time.monotonic() - t)
            return kind, status, head, body, data

        started = time.monotonic()
        done = 0
        with ThreadPoolExecutor(CLIENTS) as pool:
            for i, r in enumerate(pool.map(one, jobs)):
                if i % 200 == 0:
                    peak_rss[0] = max(peak_rss[0], gwtest.proc_usage(pid)[0])
                if r is None:
                    continue
                done += 1
                kind, status, head, body, data = r
                kinds.setdefault(kind, {}).setdefault(status, 0)
                kinds[kind][status] += 1
                ok = status is not None and 400 <= status < 500
                if ok:
                    try:
                        message = json.loads(body)
                        ok = isinstance(message.get("error"), str) and message["error"] != "" \
                            and "outcome" in message
                    except ValueError:
                        ok = False
                if not ok and len(bad) < 20:
                    sent = data[0] if isinstance(data, tuple) else data
                    bad.append((kind, status, head[:100] if isinstance(head, str) else head,
                                body[:200], sent[:100] + b"..." + sent[-60:]))
                elif not ok:
                    bad.append(kind)
        elapsed = time.monotonic() - started
        stop.set()
        for t in slow + [good_thread]:
            t.join(10)

        self.assertIsNone(gw.proc.poll(), "the gateway ended during the storm")
        # Once the slow clients are gone their connections close.
        gwtest.wait_until(lambda: gwtest.proc_usage(pid)[1] <= fds_before + 2, 20, 0.2,
                          "descriptors back to what they were")
        rss_after, fds_after = gwtest.proc_usage(pid)
        figures = {"requests": done, "seconds": round(elapsed, 1), "slow_connections": held[0],
                   "kinds": {k: {str(s): n for s, n in v.items()} for k, v in kinds.items()},
                   "longest_s": {k: round(v, 2) for k, v in took.items()},
                   "good_requests": len(good["latency"]), "good_failed": len(good["failed"]),
                   "good_latency_max_s": round(max(good["latency"] or [0]), 3),
                   "rss_kib_before": rss_before, "rss_kib_peak": peak_rss[0], "rss_kib_after": rss_after,
                   "fds_before": fds_before, "fds_after": fds_after}
        print(f"malformed: {json.dumps(figures)}", file=sys.stderr)
        os.makedirs(gwtest.ARTEFACTS, exist_ok=True)
        with open(os.path.join(gwtest.ARTEFACTS, "malformed.json"), "w") as f:
            json.dump(figures, f)

        for b in bad:
            print("not a 4xx with a JSON message:", b, file=sys.stderr)
        self.assertEqual(bad, [], "answers that are not a 4xx with a JSON message")
        self.assertGreaterEqual(done, min(COUNT, 500), "too few requests within the time bound")
        self.assertEqual(good["failed"], [], "a well-formed client was not served")
        self.assertGreater(len(good["latency"]), 10)
        self.assertGreater(held[0], SLOW - 1)
        self.assert_nothing_sent(state_before)
        # Memory: within 16 MiB of what it was before (buffers of the
        # largest requests in flight may be kept by the allocator).
        if not gwtest.sanitized(pid):  # a sanitizer's memory grows by design
            self.assertLessEqual(rss_after, rss_before + 16384, f"{rss_before} -> {rss_after} KiB")
        self.assertEqual(gw.get("/api/v1/controllers")[0], 200)
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
