"""Attacks on the gateway's HTTP edge, on raw sockets against the real
gateway process and simulated controllers on loopback: request smuggling
(a body where none is allowed, Content-Length with Transfer-Encoding,
unreadable lengths, long bodies), header floods, slow clients, pipelined
requests, refusals that must end their connection, and thousands of event
streams with one subscriber that never reads.

What is checked is what a client sees: the answer, that the connection is
closed after a refusal, that a smuggled request never runs (the audit and
the simulator), that the service keeps answering.  The bounds are upper
bounds for "answers at all", never measures of speed."""

import json
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import rawhttp  # noqa: E402
from gwtest import configure_http  # noqa: E402
from rawhttp import request  # noqa: E402

MAX_BODY = 65536
ANSWER_S = 5          # a well-formed request is answered within this, whatever else goes on
CLOSE_S = 5           # a refused connection is closed within this
TRICKLERS = 1000      # slow clients
TRICKLE_LINES = 90    # header lines each slow client sends at most, one a second
SUBSCRIBERS = 2000    # concurrent event streams
STREAM_LIMIT = 4      # the event-stream bound of the gateway that refuses streams
STREAM_LIMIT_KEY = "max_streams"

# Room for the thousands of sockets here; the gateways started below
# inherit it.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
_want = 3 * SUBSCRIBERS + 1000
if _hard != resource.RLIM_INFINITY:
    _want = min(_want, _hard)
if _soft != resource.RLIM_INFINITY and _soft < _want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (_want, _hard))


class Conn(rawhttp.Conn):
    REST_S = CLOSE_S


def server_side_state(gw_port, client_port):
    """(TCP state in hex as in /proc/net/tcp, bytes queued to send) of the
    gateway's end of a loopback connection from client_port; the state is
    None once it is gone."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if int(local.rsplit(":", 1)[1], 16) == gw_port and int(remote.rsplit(":", 1)[1], 16) == client_port:
                return state, int(fields[4].split(":")[0], 16)
    return None, 0


ESTABLISHED = "01"


class GatewayCase(unittest.TestCase):
    """A simulator with a controller on each of `LINKS` ports and a gateway
    on them, started once for the class; the gateway must stop cleanly."""

    LINKS = 1
    HTTP_KEYS = f"max_body_bytes = {MAX_BODY}"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gw-attacks-")
        cls.sim = None
        cls.gw = None
        try:
            cls.sim = gwtest.Sim(cls.dir, ports=cls.LINKS)
            controllers = [{"name": "front" if n == 0 else f"c{n}", "udp": f"127.0.0.1:{port}",
                            "address": 1, "poll_ms": 10} for n, port in enumerate(cls.sim.ports)]
            cls.gw = gwtest.Gateway(cls.dir, controllers)
            cls.victim = cls.gw.new_token("victim")
            configure_http(cls.gw, cls.HTTP_KEYS)
            cls.gw.start()
            for c in controllers:
                gwtest.wait_until(lambda: gwtest.controller(cls.gw, c["name"])["online"], 20,
                                  what=f"{c['name']} online")
        except BaseException:
            cls._teardown()
            raise

    @classmethod
    def _teardown(cls):
        code = cls.gw.stop() if cls.gw and cls.gw.proc else 0
        log = cls.gw.log_text() if cls.gw and cls.gw.proc else ""
        if cls.sim:
            cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)
        return code, log

    @classmethod
    def tearDownClass(cls):
        code, log = cls._teardown()
        if code != 0 or "runtime error:" in log or "Sanitizer" in log:
            raise AssertionError(f"the gateway stopped with {code}:\n{log[-4000:]}")

    def connect(self, **kw):
        c = Conn(self.gw.port, **kw)
        self.addCleanup(c.close)
        return c

    def answer(self, c, head=False):
        try:
            return c.answer(head=head)
        except EOFError as e:
            self.fail(f"no answer: {e}")

    def smuggled(self):
        """A request that must never run: the door forced open, in the
        victim's name."""
        return request("POST", "/api/v1/controllers/front/doors/1/force-open", self.victim,
                       ["Content-Length: 0"])

    def assert_refused_and_closed(self, c, statuses=(400,), head=False):
        """The next answer is one of `statuses`, and nothing follows it: no
        other answer, and the connection closes."""
        try:
            status, headers = c.head()
        except EOFError as e:
            self.fail(f"closed without an answer: {e}")
        self.assertIn(status, statuses, headers)
        body = c.body(status, headers, head)
        rest = c.rest()
        self.assertNotIn(b"HTTP/1.", rest, "an answer after the refusal")
        return status, headers, body

    def snapshot(self):
        """The doors of the simulated controller and the victim's audit rows."""
        return (self.sim.status()["controllers"][0]["doors"][0],
                gwtest.sqlite_rows(self.gw.db, "SELECT id, method, route, status FROM audit "
                                               "WHERE token = 'victim'"))

    def assert_nothing_smuggled(self, before):
        doors, audit = self.snapshot()
        self.assertEqual(audit, before[1], "the smuggled request ran in the victim's name")
        self.assertEqual(doors, before[0], "the smuggled request ran")


class SmugglingTest(GatewayCase):
    """A request hidden in another one's body never runs."""

    def setUp(self):
        self.before = self.snapshot()

    def tearDown(self):
        self.assert_nothing_smuggled(self.before)

    def test_body_on_get_head_options_is_refused_and_closed(self):
        for method, path in (("GET", "/healthz"), ("GET", "/api/v1/whoami"), ("HEAD", "/healthz"),
                             ("OPTIONS", "/api/v1/controllers"), ("GET", "/api/v1/events/stream")):
            with self.subTest(method=method, path=path):
                c = self.connect()
                c.send(request(method, path, self.gw.read_token, body=self.smuggled()))
                self.assert_refused_and_closed(c, head=method == "HEAD")

    def test_length_with_transfer_encoding_is_refused_and_closed(self):
        s = self.smuggled()
        chunk = f"{len(s):x}\r\n".encode()
        cases = {
            # A reader of the chunks ends the body at once; the request follows.
            "CL.TE": (["Content-Type: application/json", f"Content-Length: {5 + len(s)}",
                       "Transfer-Encoding: chunked"], b"0\r\n\r\n" + s),
            # A reader of the length stops after the size line; the request follows.
            "TE.CL": (["Content-Type: application/json", "Transfer-Encoding: chunked",
                       f"Content-Length: {len(chunk)}"], chunk + s + b"\r\n0\r\n\r\n"),
            "TE other": (["Content-Type: application/json", f"Content-Length: {5 + len(s)}",
                          "Transfer-Encoding: identity"], b"0\r\n\r\n" + s),
        }
        for name, (headers, body) in cases.items():
            with self.subTest(name):
                c = self.connect()
                c.send(request("POST", "/api/v1/controllers/front/doors/2/open", self.gw.token, headers,
                               body, length=False))
                self.assert_refused_and_closed(c)

    def test_unreadable_length_is_refused_and_closed(self):
        s = self.smuggled()
        for lengths in (["abc"], ["-1"], ["1, 2"], ["+2"], ["0x2"], ["2 2"], ["1", "2"],
                        ["99999999999999999999999"]):
            with self.subTest(lengths=lengths):
                c = self.connect()
                c.send(request("POST", "/api/v1/controllers/front/doors/2/open", self.gw.token,
                               ["Content-Type: application/json"] + [f"Content-Length: {n}" for n in lengths],
                               b"{}" + s, length=False))
                self.assert_refused_and_closed(c, (400, 413))

    def test_long_body_is_read_in_full(self):
        # A valid body past 4 KiB (JSON allows the white space), then a
        # request of its own: two answers, in order, and nothing else.
        body = b'{"card": 4242,' + b" " * 6000 + b'"list": "unsorted"}'
        c = self.connect()
        c.send(request("POST", "/api/v1/controllers/front/cards", self.gw.token,
                       ["Content-Type: application/json"], body)
               + request("GET", "/healthz", headers=["Connection: close"]))
        status, _, answer = self.answer(c)
        self.assertEqual(status, 200, answer)
        status, _, answer = self.answer(c)
        self.assertEqual((status, json.loads(answer)["status"]), (200, "up"))
        self.assertNotIn(b"HTTP/1.", c.rest())
        # A body past 4 KiB with a request at its end: whatever the first
        # answer, the request in the body does not run.
        body = b'{"card": 4243, "list": "' + b"x" * 5000 + b'"}' + self.smuggled()
        c = self.connect()
        c.send(request("POST", "/api/v1/controllers/front/cards", self.gw.token,
                       ["Content-Type: application/json"], body))
        status, _, answer = self.answer(c)
        self.assertEqual(status, 400, answer)
        self.assertNotIn(b"HTTP/1.", c.rest())


class HeaderLimitsTest(GatewayCase):
    """Limits on the request line and on the number and size of headers."""

    def test_header_flood_is_refused_and_memory_stays_bounded(self):
        pid = self.gw.proc.pid
        before = gwtest.proc_usage(pid)[0]
        line = b"X-Flood-%05d: " + b"f" * 980 + b"\r\n"
        conns = [self.connect(timeout=10) for _ in range(4)]
        sending = list(conns)
        for c in conns:
            c.send(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        # 20 000 headers of 1 KB each on four connections at once, or until
        # the gateway answers, closes or stops reading.
        for start in range(0, 20_000, 100):
            block = b"".join(line % n for n in range(start, start + 100))
            for c in list(sending):
                try:
                    ok = c.send(block)
                except socket.timeout:
                    ok = False
                c.pump()
                if not ok or c.buf or c.eof:
                    sending.remove(c)
            if not sending:
                break
        for c in sending:
            c.send(b"\r\n")
        grown = gwtest.proc_usage(pid)[0] - before
        for c in conns:
            c.sock.settimeout(15)
            self.assert_refused_and_closed(c, (400, 431))
        if not gwtest.sanitized(pid):
            self.assertLess(grown, 64 * 1024, f"resident memory grew by {grown} KiB")
        self.assertEqual(self.gw.get("/healthz", token=None)[0], 200)

    def test_long_lines_are_refused_and_closed(self):
        long = "a" * 100_000
        for name, data in (("request line", request("GET", "/healthz?" + long)),
                           ("path", request("GET", "/" + long)),
                           ("header line", request("GET", "/healthz", headers=[f"X-Long: {long}"])),
                           ("header name", request("GET", "/healthz", headers=[f"X-{long}: 1"])),
                           ("method", request("G" * 100_000, "/healthz"))):
            with self.subTest(name):
                c = self.connect()
                c.send(data)
                self.assert_refused_and_closed(c, (400, 414, 431, 501))


class PipeliningTest(GatewayCase):

    def test_pipelined_requests_are_answered_in_order(self):
        c = self.connect()
        c.send(request("GET", "/healthz") + request("GET", "/api/v1/whoami", self.gw.read_token)
               + request("HEAD", "/readyz") + request("GET", "/api/v1/controllers/front", self.gw.token))
        status, _, body = self.answer(c)
        self.assertEqual((status, json.loads(body)["status"]), (200, "up"))
        status, _, body = self.answer(c)
        self.assertEqual((status, json.loads(body)), (200, {"name": "reader", "read_only": True}))
        status, headers, _ = self.answer(c, head=True)
        self.assertEqual(status, 200)
        self.assertIn("content-length", headers)
        status, _, body = self.answer(c)
        self.assertEqual((status, json.loads(body)["name"]), (200, "front"))
        # The connection goes on.
        c.send(request("GET", "/healthz"))
        self.assertEqual(self.answer(c)[0], 200)

    def test_nothing_is_answered_after_a_refused_request(self):
        before = self.snapshot()
        for name, refused in (("bad header", request("GET", "/healthz", headers=["No colon here"])),
                              ("body on GET", request("GET", "/healthz", body=b"{}")),
                              ("two lengths", request("POST", "/api/v1/controllers/front/doors/2/open",
                                                      self.gw.token, ["Content-Length: 0",
                                                                      "Content-Length: 2"]))):
            with self.subTest(name):
                c = self.connect()
                c.send(refused + self.smuggled() + request("GET", "/healthz"))
                self.assert_refused_and_closed(c)
        self.assert_nothing_smuggled(before)


class RefusalsCloseTest(GatewayCase):
    """Any refusal ends its connection: the rest of what the client sends
    is never read as a request."""

    def test_refusals_close_the_connection(self):
        big = b"[" + b" " * MAX_BODY + b"]"
        for name, data, statuses in (
                ("413 without Expect", request("POST", "/api/v1/controllers/front/cards", self.gw.token,
                                               ["Content-Type: application/json"], big), (413,)),
                ("413 chunked", request("POST", "/api/v1/controllers/front/cards", self.gw.token,
                                        ["Content-Type: application/json", "Transfer-Encoding: chunked"],
                                        f"{len(big):x}\r\n".encode() + big + b"\r\n0\r\n\r\n",
                                        length=False), (413,)),
                ("400 framing", request("GET", "/healthz", headers=["Bad header"]), (400,)),
                ("400 version", b"GET /healthz HTTP/7.5\r\nHost: 127.0.0.1\r\n\r\n", (400, 505))):
            with self.subTest(name):
                c = self.connect()
                c.send(data)
                c.send(request("GET", "/healthz"))
                status, headers, _ = self.assert_refused_and_closed(c, statuses)
                if status == 413:
                    self.assertEqual(headers.get("connection"), ["close"])


class RefusedStreamTest(GatewayCase):
    """The stream past the bound is refused with 503 and its connection
    closed (not kept for the keep-alive)."""

    HTTP_KEYS = f"{STREAM_LIMIT_KEY} = {STREAM_LIMIT}"

    def test_stream_past_the_bound_is_refused_and_closed(self):
        streams = []
        for _ in range(STREAM_LIMIT):
            c = self.connect()
            c.send(request("GET", "/api/v1/events/stream", self.gw.read_token))
            self.assertEqual(int(c._line().split()[1]), 200)
            streams.append(c)
        c = self.connect()
        c.send(request("GET", "/api/v1/events/stream", self.gw.read_token) + request("GET", "/healthz"))
        _, headers, body = self.assert_refused_and_closed(c, (503,))
        self.assertEqual(json.loads(body)["outcome"], "busy")
        self.assertEqual(headers.get("connection"), ["close"])
        # A place given back is taken again.
        streams.pop().close()
        def again():
            c = Conn(self.gw.port)
            try:
                c.send(request("GET", "/api/v1/events/stream", self.gw.read_token))
                return int(c._line().split()[1]) == 200
            finally:
                c.close()
        gwtest.wait_until(again, 10, interval=0.2, what="a stream after one ended")


class Trickler:
    """n connections, each sending the start of a request and then one
    header line a second (at most `lines`), in a thread of their own; keeps
    what each one receives and when the server closes it."""

    def __init__(self, port, n, lines=TRICKLE_LINES):
        self.lines = lines
        self.socks = []
        self.sent = {}
        self.got = {}
        self.closed = {}
        self.connect_errors = []
        self._stop = threading.Event()
        self._sel = selectors.DefaultSelector()
        try:
            for _ in range(n):
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                except OSError as e:
                    self.connect_errors.append(repr(e))
                    continue
                s.setblocking(False)
                s.send(b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                self.socks.append(s)
                self.sent[s] = 0
                self.got[s] = b""
                self._sel.register(s, selectors.EVENT_READ)
        except BaseException:
            self.close()
            raise
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        next_tick = time.monotonic()
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_tick:
                next_tick = now + 1.0
                for s in self.socks:
                    if s not in self.closed and self.sent[s] < self.lines:
                        try:
                            s.send(b"X-Trickle-%d: a\r\n" % self.sent[s])
                            self.sent[s] += 1
                        except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                            pass
            for key, _ in self._sel.select(timeout=max(0.0, min(0.2, next_tick - time.monotonic()))):
                s = key.fileobj
                try:
                    chunk = s.recv(4096)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    chunk = b""
                if chunk:
                    self.got[s] += chunk
                else:
                    self.closed[s] = time.monotonic()
                    self._sel.unregister(s)

    def lines_sent(self):
        return min(self.sent.values(), default=0)

    def open_count(self):
        return len(self.socks) - len(self.closed)

    def close(self):
        self._stop.set()
        if getattr(self, "_thread", None):
            self._thread.join(10)
        for s in self.socks:
            s.close()
        self._sel.close()


def probe(port, path, timeout=ANSWER_S):
    """The status of one well-formed request on a new connection, or an
    error text when it is not answered within timeout seconds."""
    try:
        c = Conn(port, timeout=timeout)
    except OSError as e:
        return f"no connection: {e!r}"
    try:
        c.send(request("GET", path, headers=["Connection: close"]))
        return c.answer()[0]
    except (OSError, EOFError) as e:
        return f"no answer within {timeout}s: {e!r}"
    finally:
        c.close()


class SlowClientsTest(GatewayCase):
    """Clients that trickle their headers cost their sockets, nothing
    more: the others are served, the slow ones are cut off after the
    header time-out, and a stop does not wait for them."""

    def test_trickling_clients_do_not_hold_the_service(self):
        t = Trickler(self.gw.port, TRICKLERS)
        self.addCleanup(t.close)
        self.assertEqual(t.connect_errors, [])
        gwtest.wait_until(lambda: t.lines_sent() >= 3, 30, what="three lines from every slow client")
        for path in ("/healthz", "/readyz", "/healthz"):
            self.assertEqual(probe(self.gw.port, path), 200, f"{path} while {TRICKLERS} clients trickle")
        # Each slow client is answered 408 and closed before it has sent all
        # of its lines.
        gwtest.wait_until(lambda: t.open_count() == 0, TRICKLE_LINES + 10, interval=0.5,
                          what=f"every slow client closed (open: {t.open_count()})")
        self.assertLess(max(t.sent.values()), TRICKLE_LINES, "a slow client was never cut off")
        statuses = {}
        for s in t.socks:
            status = t.got[s].split(b"\r\n", 1)[0][9:12].decode(errors="replace") or "nothing"
            statuses[status] = statuses.get(status, 0) + 1
        self.assertEqual(statuses, {"408": len(t.socks)}, "the slow clients' answers")
        self.assertEqual(probe(self.gw.port, "/healthz"), 200)

    def test_sigterm_does_not_wait_for_trickling_clients(self):
        workdir = tempfile.mkdtemp(prefix="gw-attacks-term-")
        self.addCleanup(shutil.rmtree, workdir, True)
        gw = gwtest.Gateway(workdir, [{"name": "front", "udp": f"127.0.0.1:{self.sim.port}",
                                       "address": 1, "poll_ms": 50}], gateway_id="gw-term")
        gw.start()
        self.addCleanup(gw.stop)
        t = Trickler(gw.port, TRICKLERS)
        self.addCleanup(t.close)
        self.assertEqual(t.connect_errors, [])
        gwtest.wait_until(lambda: t.lines_sent() >= 3, 30, what="three lines from every slow client")
        os.kill(gw.proc.pid, signal.SIGTERM)
        try:
            code = gw.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.fail(f"the gateway did not stop within 10 s of SIGTERM with {t.open_count()} slow clients")
        self.assertEqual(code, 0)
        gwtest.wait_until(lambda: t.open_count() == 0, 10, what="the slow clients closed")


class StreamClient:
    """A raw event stream read in a thread of its own; keeps all it reads."""

    def __init__(self, port, token):
        self.conn = Conn(port, timeout=15)
        self.conn.send(request("GET", "/api/v1/events/stream", token))
        self.status = int(self.conn._line().split()[1])
        while self.conn._line():
            pass
        self.data = bytearray(self.conn.buf)
        self.lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        self.conn.sock.settimeout(0.5)
        while not self._stop.is_set():
            try:
                chunk = self.conn.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk

    def seen(self, card):
        with self.lock:
            return b'"card":%d' % card in self.data

    def close(self):
        self._stop.set()
        self._thread.join(10)
        self.conn.close()


class ManyStreamsTest(GatewayCase):
    """Thousands of subscribers, and one that never reads."""

    LINKS = 32
    HTTP_KEYS = ""

    def test_thousands_of_subscribers_all_receive_a_new_event(self):
        sel = selectors.DefaultSelector()
        self.addCleanup(sel.close)
        conns = []
        for i in range(SUBSCRIBERS):
            c = self.connect(timeout=10)
            c.send(request("GET", "/api/v1/events/stream", self.gw.read_token))
            try:
                status = int(c._line().split()[1])
            except (OSError, EOFError) as e:
                self.fail(f"subscriber {i}: no answer: {e!r}")
            self.assertEqual(status, 200, f"subscriber {i}")
            while c._line():
                pass
            conns.append(c)
        card = 7_000_001
        self.sim.swipe(card)
        mark = b'"card":%d' % card
        waiting = {}
        for c in conns:
            if mark not in c.buf:
                c.sock.setblocking(False)
                sel.register(c.sock, selectors.EVENT_READ, c)
                waiting[c] = True
        deadline = time.monotonic() + 60
        while waiting and time.monotonic() < deadline:
            for key, _ in sel.select(timeout=1):
                c = key.data
                try:
                    chunk = c.sock.recv(65536)
                except BlockingIOError:
                    continue
                except ConnectionResetError:
                    chunk = b""
                c.buf += chunk
                if mark in c.buf or not chunk:
                    sel.unregister(c.sock)
                    del waiting[c]
                    self.assertTrue(chunk, "a stream ended before the event")
        self.assertEqual(len(waiting), 0, f"{len(waiting)} of {SUBSCRIBERS} subscribers without the event")

    def test_a_subscriber_that_does_not_read_does_not_stop_the_others(self):
        stuck = self.connect(timeout=15, rcvbuf=1024)
        stuck.send(request("GET", "/api/v1/events/stream", self.gw.read_token))
        self.assertEqual(int(stuck._line().split()[1]), 200)
        reader = StreamClient(self.gw.port, self.gw.read_token)
        self.addCleanup(reader.close)
        self.assertEqual(reader.status, 200)
        card = 8_000_000

        def burst():
            # 50 events on every link; the reader gets them all.
            nonlocal card
            self.sim.command(f"swipe-burst 50 1 all card={card}", timeout=60)
            card += 50
            gwtest.wait_until(lambda: reader.seen(card - 1), 30, interval=0.1,
                              what="the reader gets the newest burst")

        # Until the gateway's end of `stuck` holds data it cannot send.
        deadline = time.monotonic() + 90
        while server_side_state(self.gw.port, stuck.port)[1] < 16384:
            self.assertLess(time.monotonic(), deadline, "the stream to `stuck` never backed up")
            burst()
        # Others still get a new event at once.
        self.sim.swipe(7_500_001)
        gwtest.wait_until(lambda: reader.seen(7_500_001), 15, interval=0.1, what="a new event for the reader")
        # Past its bound the gateway gives up on `stuck`.
        deadline = time.monotonic() + 120
        while server_side_state(self.gw.port, stuck.port)[0] == ESTABLISHED:
            self.assertLess(time.monotonic(), deadline, "the subscriber that does not read is still served")
            burst()
        # What was sent to it before is followed by the close.
        stuck.rest(bound=30)


if __name__ == "__main__":
    unittest.main()
