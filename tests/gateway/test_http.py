"""End-to-end tests of the gateway's HTTP framing, on raw sockets against
the real gateway process and a simulated controller on loopback: ranges,
Expect: 100-continue, validators of the page's files, event streams of
a token taken away, and the edges of numbers, dates and event ids."""

import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import configure_http  # noqa: E402
from rawhttp import Conn, request  # noqa: E402

MAX_BODY = 65536


class HttpTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gw-http-")
        cls.sim = gwtest.Sim(cls.dir)
        cls.gw = gwtest.Gateway(cls.dir, [{"name": "front", "udp": f"127.0.0.1:{cls.sim.port}",
                                           "address": 1, "poll_ms": 50}])
        configure_http(cls.gw, f"max_body_bytes = {MAX_BODY}")
        cls.gw.start()
        gwtest.wait_until(lambda: gwtest.controller(cls.gw, "front")["online"], 10, what="front online")

    @classmethod
    def tearDownClass(cls):
        code = cls.gw.stop()
        log = cls.gw.log_text()
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        if code != 0 or "runtime error:" in log or "Sanitizer" in log:
            raise AssertionError(f"the gateway stopped with {code}:\n{log[-4000:]}")

    def exchange(self, data, head=False):
        c = Conn(self.gw.port)
        try:
            c.send(data)
            return c.answer(head=head)
        finally:
            c.close()

    # ------------------------------------------------------------ ranges

    def test_range_is_ignored_everywhere(self):
        """Every answer is the whole document with its own status, whatever
        the Range header, and none offers or describes ranges."""
        token = self.gw.token
        targets = [("GET", "/api/v1/controllers", token), ("GET", "/api/v1/whoami", token),
                   ("GET", "/api/v1/events.csv?limit=5", token), ("GET", "/api/v1/nothing", token),
                   ("GET", "/healthz", None), ("GET", "/", None), ("GET", "/app.js", None),
                   ("HEAD", "/", None), ("HEAD", "/api/v1/whoami", token)]
        ranges = ["bytes=0-9", "bytes=0-3,5-8", "bytes=-5", "bytes=99999-", "bytes=99999-100000",
                  "bytes=5-2", "bytes=0-1,5-2", "bytes=abc", "items=0-1"]
        for method, path, tok in targets:
            status, headers, whole = self.exchange(request(method, path, tok), head=method == "HEAD")
            self.assertNotIn("accept-ranges", headers, (method, path))
            for value in ranges:
                with self.subTest(method=method, path=path, range=value):
                    got = self.exchange(request(method, path, tok, [f"Range: {value}"]),
                                        head=method == "HEAD")
                    self.assertEqual(got[0], status)
                    # The controllers' figures move between two requests
                    # (a poll may come in between): the same shape is enough.
                    if path == "/api/v1/controllers":
                        self.assertEqual(json.loads(got[2]).keys(), json.loads(whole).keys())
                    elif not path.startswith("/api/v1/events.csv"):
                        self.assertEqual(got[2], whole)
                    self.assertNotIn("content-range", got[1])
                    self.assertNotIn("accept-ranges", got[1])
                    self.assertEqual(got[1].get("content-type"), headers.get("content-type"))
                    if method == "HEAD" or "content-length" in headers:
                        self.assertEqual(got[1].get("content-length"), headers.get("content-length"))

    def test_unreadable_range_on_a_request_with_a_body_ends_the_connection(self):
        """The body of such a request is never read as a request of its own
        (here: a command that would open a door)."""
        before = self.sim.status()["controllers"][0]["doors"]
        smuggled = request("POST", "/api/v1/controllers/front/doors/1/force-open", self.gw.token,
                           ["Content-Length: 0"])
        c = Conn(self.gw.port)
        try:
            c.send(request("POST", "/api/v1/controllers/front/doors/1/open", self.gw.token,
                           ["Range: bytes=5-2", "Content-Type: application/json"], body=smuggled))
            status, headers, body = c.answer()
            self.assertEqual(status, 400, body)
            self.assertEqual(json.loads(body)["outcome"], "bad input")
            self.assertEqual(headers.get("connection"), ["close"])
            self.assertNotIn(b"HTTP/1.1", c.rest(), "the body was run as a request")
        finally:
            c.close()
        self.assertEqual(self.sim.status()["controllers"][0]["doors"], before)

    # ---------------------------------------------------- Expect: 100-continue

    def test_expect_continue_over_the_limit_is_refused_at_once_and_closed(self):
        """The 413 comes before any body, framed by its length, says close
        and closes: what the client sends after it is not read as a
        request."""
        for length in (MAX_BODY + 1, 2_000_000, 10**18):
            with self.subTest(length=length):
                c = Conn(self.gw.port)
                try:
                    c.send(request("POST", "/api/v1/controllers/front/cards", self.gw.token,
                                   ["Content-Type: application/json", f"Content-Length: {length}",
                                    "Expect: 100-continue"]))
                    status, headers, body = c.answer()
                    self.assertEqual(status, 413)
                    self.assertEqual(headers.get("content-length"), [str(len(body))])
                    self.assertEqual(json.loads(body)["outcome"], "too large")
                    self.assertEqual(headers.get("connection"), ["close"])
                    self.assertNotIn("keep-alive", headers)
                    try:
                        c.send(request("GET", "/healthz"))
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    self.assertNotIn(b"HTTP/1.1", c.rest(), "the connection went on after close")
                finally:
                    c.close()
        # Within the limit the client is told to go on, and the request runs.
        c = Conn(self.gw.port)
        try:
            body = b'{"card": 4242, "list": "unsorted"}'
            c.send(request("POST", "/api/v1/controllers/front/cards", self.gw.token,
                           ["Content-Type: application/json", f"Content-Length: {len(body)}",
                            "Expect: 100-continue"]))
            self.assertEqual(c._line(), b"HTTP/1.1 100 Continue")
            self.assertEqual(c._line(), b"")
            c.send(body)
            status, _, answer = c.answer()
            self.assertEqual(status, 200, answer)
        finally:
            c.close()

    # ------------------------------------------------- the page's files

    def test_page_files_have_validators_and_revalidate(self):
        root = self.exchange(request("GET", "/"))
        self.assertEqual(self.exchange(request("GET", "/index.html"))[::2], root[::2])
        for path in ("/", "/index.html", "/app.js", "/style.css"):
            with self.subTest(path=path):
                status, headers, body = self.exchange(request("GET", path))
                self.assertEqual(status, 200)
                etag, modified = headers["etag"][0], headers["last-modified"][0]
                self.assertRegex(etag, r'^"[0-9a-f]{16,}"$')
                self.assertRegex(modified, r"^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$")
                for condition, fresh in ((f"If-None-Match: {etag}", True),
                                         (f"If-None-Match: \"x\", W/{etag}", True),
                                         ("If-None-Match: *", True),
                                         ('If-None-Match: "0123"', False),
                                         (f"If-Modified-Since: {modified}", True),
                                         ("If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT", False),
                                         ("If-Modified-Since: yesterday", False),
                                         # If-None-Match decides when both are sent.
                                         (f'If-None-Match: "0123"\r\nIf-Modified-Since: {modified}', False)):
                    got = self.exchange(request("GET", path, headers=[condition]))
                    if fresh:
                        self.assertEqual(got[0], 304, condition)
                        self.assertEqual(got[1]["etag"], [etag])
                        self.assertNotIn("content-length", got[1])
                    else:
                        self.assertEqual(got[:3:2], (200, body), condition)
        # The API's answers are never cached: no validators there.
        self.assertNotIn("etag", self.exchange(request("GET", "/api/v1/whoami", self.gw.token))[1])

    def test_compressed_answers_vary_and_the_policy_is_strict(self):
        for path, token in (("/app.js", None), ("/", None), ("/api/v1/controllers", True)):
            with self.subTest(path=path):
                tok = self.gw.token if token else None
                status, headers, _ = self.exchange(request("GET", path, tok, ["Accept-Encoding: gzip"]))
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-encoding"), ["gzip"])
                self.assertIn("Accept-Encoding", headers.get("vary", []))
                # The same route without compression varies as well (a cache
                # must not hand the gzip form to a client that cannot read it).
                self.assertIn("Accept-Encoding", self.exchange(request("GET", path, tok))[1].get("vary", []))
                policy = [p.strip() for p in headers["content-security-policy"][0].split(";")]
                for rule in ("default-src 'self'", "frame-ancestors 'none'", "base-uri 'none'",
                             "form-action 'self'"):
                    self.assertIn(rule, policy)

    # --------------------------------------------------- event streams

    def test_stream_of_a_removed_token_ends_at_the_reload(self):
        gw = self.gw
        doomed = gw.new_token("doomed")
        os.kill(gw.proc.pid, signal.SIGHUP)
        gwtest.wait_until(lambda: gw.get("/api/v1/whoami", token=doomed)[0] == 200, 10,
                          what="the new token in force")
        streams = {}
        for name, token in (("doomed", doomed), ("kept", gw.token)):
            c = Conn(gw.port)
            c.send(request("GET", "/api/v1/events/stream", token))
            status = c._line()
            self.assertIn(b" 200 ", status)
            while c._line():
                pass
            streams[name] = c
        try:
            path = os.path.join(gw.workdir, "tokens")
            with open(path) as f:
                lines = f.readlines()
            with open(path, "w") as f:
                f.writelines(line for line in lines if not line.startswith("doomed "))
            os.kill(gw.proc.pid, signal.SIGHUP)
            # The removed token's stream ends with its last chunk (the read
            # is bounded by the socket's time-out) ...
            rest = streams["doomed"].rest()
            self.assertTrue(rest.endswith(b"0\r\n\r\n"), rest[-200:])
            self.assertIn(b": the token is no longer valid", rest)
            # ... and the other one goes on: an event still arrives on it.
            self.sim.swipe(31337)
            kept = streams["kept"]
            while b'"card":31337' not in kept.buf:
                kept._fill()
        finally:
            for c in streams.values():
                c.close()

    # ------------------------------------- numbers, dates and event ids

    def test_numbers_beyond_a_double_are_bad_input_and_audited(self):
        gw = self.gw
        for number in ("1e400", "-1e400", "1E309", "1" * 400):
            with self.subTest(number=number):
                status, headers, body = self.exchange(request(
                    "POST", "/api/v1/controllers/front/doors/1/open", gw.token,
                    ["Content-Type: application/json"], body=f'{{"value_a": {number}}}'.encode()))
                self.assertEqual(status, 400, body)
                self.assertEqual(json.loads(body)["outcome"], "bad input")
        rows = gwtest.sqlite_rows(gw.db, "SELECT route, arguments, outcome, status FROM audit "
                                         "WHERE arguments LIKE '%value_a%'")
        for number in ("1e400", "-1e400", "1E309", "1" * 400):
            self.assertIn(("/api/v1/controllers/front/doors/1/open", f'{{"value_a": {number}}}',
                           "bad input", 400), [tuple(r) for r in rows])

    def test_impossible_dates_and_ids_are_refused(self):
        gw = self.gw
        for value, good in (("2026-02-30", False), ("2026-04-31", False), ("2025-02-29", False),
                            ("1900-02-29", False), ("2026-13-01", False),
                            ("2026-01-01T23:59:60", False), ("2026-01-01T24:00", False),
                            ("2024-02-29", True), ("2000-02-29T23:59:59Z", True),
                            ("2026-04-30T23:59:59.999", True), ("2026-12-31", True)):
            with self.subTest(value=value):
                status, body, _ = gw.get(f"/api/v1/events?from={value}&limit=1")
                self.assertEqual(status, 200 if good else 400, body)
        # The command arguments' dates follow the same calendar.
        for start, good in (("2026-02-29", False), ("2026-04-31", False), ("2028-02-29", True)):
            with self.subTest(start=start):
                status, body, _ = gw.post("/api/v1/controllers/front/cards",
                                          {"card": 4243, "list": "unsorted", "start": start,
                                           "end": "2029-01-01"})
                self.assertEqual(status, 200 if good else 400, body)
        # Last-Event-ID takes what after= takes.
        for value, good in (("9007199254740992", False), ("-1", False), ("+5", False),
                            ("1e3", False), ("99999999999999999999", False), ("0", True),
                            ("9007199254740991", True)):
            with self.subTest(last_event_id=value):
                c = Conn(gw.port)
                try:
                    c.send(request("GET", "/api/v1/events/stream", gw.token, [f"Last-Event-ID: {value}"]))
                    status = int(c._line().split()[1])
                    self.assertEqual(status, 200 if good else 400, value)
                finally:
                    c.close()
        self.assertEqual(gw.get("/api/v1/events/stream?after=9007199254740992")[0], 400)


if __name__ == "__main__":
    unittest.main()
