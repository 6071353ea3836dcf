"""Shared helpers of the gateway's end-to-end tests: the simulator and the
gateway as real processes on free loopback ports, a token, and a small HTTP
client.  Every process started here is ended by its pid."""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

GATEWAY = os.environ.get("VIREDE_GATEWAY", "virede-gateway")
SIM = os.environ.get("VIREDE_SIM", "virede-sim")
CLI = os.environ.get("VIREDE_CLI", "virede")
ARTEFACTS = os.environ.get("VIREDE_ARTEFACTS", tempfile.gettempdir())


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line(proc, timeout, what):
    """The next line of proc's standard output within timeout seconds."""
    deadline = time.monotonic() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        if chunk == b"\n":
            return buf.decode()
        buf += chunk
    raise RuntimeError(f"{what}: no ready line within {timeout}s (got {buf!r}, exit {proc.poll()})")


def stop(proc, sig=signal.SIGTERM, timeout=15):
    """Ends a process that this test started, by its pid."""
    if proc is None or proc.poll() is not None:
        return proc.returncode if proc else None
    os.kill(proc.pid, sig)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        return proc.wait(timeout)


class Sim:
    """virede-sim on free UDP ports (and a pty with serial=True), driven
    through its control socket."""

    def __init__(self, workdir, ports=1, args=(), serial=False, udp_port=0):
        self.control = os.path.join(workdir, f"sim-{time.monotonic_ns()}.sock")
        cmd = [SIM, "--control", self.control]
        if ports > 1 and udp_port:
            cmd += ["--udp", f"127.0.0.1:{udp_port}-{udp_port + ports - 1}"]
        elif ports > 1:
            cmd += ["--udp", "127.0.0.1:0", "--udp-count", str(ports)]
        else:
            cmd += ["--udp", f"127.0.0.1:{udp_port}"]
        if serial:
            self.link = os.path.join(workdir, f"tty-{time.monotonic_ns()}")
            cmd += ["--serial", "--link", self.link]
        cmd += list(args)
        self.log = open(os.path.join(workdir, "sim.log"), "ab")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self.log)
        self.ready = read_line(self.proc, 20, "virede-sim")
        fields = dict(f.split("=", 1) for f in self.ready.split()[2:] if "=" in f)
        self.ports = [int(a.rsplit(":", 1)[-1]) for a in fields.get("udp", "").split(",") if a]
        self.serial = fields.get("serial")

    @property
    def port(self):
        return self.ports[0]

    def command(self, line, timeout=30):
        """One control command; gives the answer line (raises on 'error')."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            s.connect(self.control)
            s.sendall(line.encode() + b"\n")
            data = b""
            while not data.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
        answer = data.decode().strip()
        if answer.startswith("error"):
            raise RuntimeError(f"virede-sim: {line!r}: {answer}")
        return answer

    def status(self):
        return json.loads(self.command("status"))

    def swipe(self, card, door=1, controller=None):
        line = f"swipe {card} {door}"
        if controller is not None:
            line += f" {controller}"
        return self.command(line)

    def stop(self):
        stop(self.proc)
        self.log.close()


class Gateway:
    """virede-gateway with a configuration written from the arguments: a
    list of controller tables (dicts), extra TOML text, a token."""

    def __init__(self, workdir, controllers, extra="", store=None, listen=None, gateway_id="gw-test",
                 lease_s=None, env=None, name="gateway", command_deadline_ms=None):
        self.workdir = workdir
        self.name = name
        self.port = free_port() if listen is None else int(listen.rsplit(":", 1)[1])
        self.config = os.path.join(workdir, f"{name}.toml")
        lines = ["[gateway]", f'id = "{gateway_id}"']
        if lease_s is not None:
            lines.append(f"lease_s = {lease_s}")
        lines += ["[http]", f'listen = "{listen or "127.0.0.1:%d" % self.port}"']
        if command_deadline_ms is not None:
            lines.append(f"command_deadline_ms = {command_deadline_ms}")
        lines += ["[store]", store or 'sqlite = "data/virede.db"']
        lines += ["[auth]", 'tokens = "tokens"']
        lines.append(extra)
        for c in controllers:
            lines.append("[[controller]]")
            for key, value in c.items():
                lines.append(f"{key} = {json.dumps(value)}")
        with open(self.config, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.db = os.path.join(workdir, "data", "virede.db")
        self.env = dict(os.environ, **(env or {}))
        self.proc = None
        self.log_path = os.path.join(workdir, f"{name}.log")
        self.token = self.new_token("test")
        self.read_token = self.new_token("reader", read_only=True)

    def run(self, *args, **kw):
        return subprocess.run([GATEWAY, "--config", self.config, *args], capture_output=True,
                              text=True, timeout=30, env=self.env, **kw)

    def new_token(self, name, read_only=False):
        r = self.run("token", "new", name, *(["--read-only"] if read_only else []))
        if r.returncode != 0:
            raise RuntimeError(f"token new: {r.stderr}")
        return r.stdout.strip()

    def start(self, wait=True):
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([GATEWAY, "--config", self.config], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log, env=self.env)
        if wait:
            try:
                self.ready = read_line(self.proc, 30, "virede-gateway")
            except RuntimeError as e:
                self.log.flush()
                tail = "\n".join(self.log_text().splitlines()[-15:])
                raise RuntimeError(f"{e}\n--- the gateway's log, last lines:\n{tail}") from None
            if " ready " not in f" {self.ready} ":
                raise RuntimeError(f"virede-gateway: unexpected first line {self.ready!r}")
        return self

    def stop(self, sig=signal.SIGTERM):
        code = stop(self.proc, sig)
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()
        if getattr(self, "log", None):
            self.log.close()
        return code

    def kill(self):
        return self.stop(signal.SIGKILL)

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, token=True, headers=None, raw=None, timeout=30):
        """(status, parsed JSON or text, headers).  token=True: the
        read-write token; a string: that token; None: no header."""
        h = dict(headers or {})
        if token is True:
            token = self.token
        if token:
            h["Authorization"] = f"Bearer {token}"
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(self.url + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                status, text, hdrs = r.status, r.read().decode(), dict(r.headers)
        except urllib.error.HTTPError as e:
            status, text, hdrs = e.code, e.read().decode(), dict(e.headers)
        try:
            return status, json.loads(text), hdrs
        except ValueError:
            return status, text, hdrs

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body=body, **kw)

    def put(self, path, body=None, **kw):
        return self.request("PUT", path, body=body, **kw)

    def events(self, controller=None, after=0, limit=1000):
        """Every stored event after `after` through the API, in id order."""
        out = []
        while True:
            q = f"/api/v1/events?after={after}&limit={limit}"
            if controller:
                q += f"&controller={controller}"
            status, body, _ = self.get(q)
            if status != 200:
                raise RuntimeError(f"GET events: {status} {body}")
            out += body["events"]
            if not body["events"]:
                return out
            after = body["next"]


def configure_http(gw, text):
    """Adds keys to the [http] table of a gateway's configuration."""
    with open(gw.config) as f:
        config = f.read()
    config = re.sub(r"(?m)^(listen = .*)$", lambda m: m.group(1) + "\n" + text, config, count=1)
    with open(gw.config, "w") as f:
        f.write(config)


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"{what}: not met within {timeout}s")


def work_dir(case, prefix):
    """A folder for one test, removed when the test ends unless a test of
    the run failed (then kept for inspection, and said so)."""
    path = tempfile.mkdtemp(prefix=prefix)

    def remove():
        outcome = getattr(case, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result and (result.failures or result.errors):
            print(f"\nkept {path} for inspection", file=sys.stderr)
        else:
            shutil.rmtree(path, ignore_errors=True)
    case.addCleanup(remove)
    return path


def class_work_dir(cls, prefix):
    """A folder for a whole test class, removed when the class ends."""
    path = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def sqlite_rows(db, query, args=()):
    """Rows of a query on the gateway's SQLite file (read-only)."""
    import sqlite3
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        return con.execute(query, args).fetchall()
    finally:
        con.close()


# --- Reliability helpers (fault, soak and malformed-request tests) --------

def proc_usage(pid):
    """(resident memory in KiB, open file descriptors) of a process."""
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def metric(gw, name, labels=None):
    """A value of the gateway's /metrics (the first sample of name whose
    labels include `labels`), or None."""
    status, text, _ = gw.get("/metrics")
    if status != 200:
        raise RuntimeError(f"GET /metrics: {status}")
    want = [f'{k}="{v}"' for k, v in (labels or {}).items()]
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        key, _, value = line.rpartition(" ")
        if key.split("{", 1)[0] == name and all(w in key for w in want):
            return float(value)
    return None


def controller(gw, name):
    status, body, _ = gw.get(f"/api/v1/controllers/{name}")
    if status != 200:
        raise RuntimeError(f"GET controller {name}: {status} {body}")
    return body


def sim_count(sim, command):
    """The number a counting command of the simulator answers (log-count
    all, logged-total)."""
    return int(sim.command(command).split()[-1])


def assert_exactly_once(test, sim, gw, names):
    """Every record the simulator ever logged is in the gateway's SQLite
    store once, each controller's tags run 1, 2, ... without a gap, and
    the logs are empty."""
    logged = sim_count(sim, "logged-total")
    rows = sqlite_rows(gw.db, "SELECT controller, tag, hex(raw) FROM events")
    test.assertEqual(len(set(rows)), len(rows), "an event stored twice")
    test.assertEqual(len(rows), logged, "stored events against records logged")
    for name in names:
        tags = sorted(tag for c, tag, _ in rows if c == name)
        test.assertEqual(tags, list(range(1, len(tags) + 1)), f"tags of {name}")
    test.assertEqual(sim_count(sim, "log-count all"), 0, "records left in the logs")
    return logged


class SseCollector:
    """An event-stream client in a thread of its own, keeping every (id,
    data) it reads, and the messages without an id as (event, parsed data)
    in notices; reconnects with Last-Event-ID when the stream ends."""

    def __init__(self, gw, after=0):
        import http.client
        import threading
        self._http = http.client
        self.gw = gw
        self.ids = []
        self.times = {}  # id -> time.monotonic() when read
        self.reconnects = 0
        self.errors = []
        self.notices = []
        self.last = after
        self._stop = threading.Event()
        self._conn = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self._conn = self._http.HTTPConnection("127.0.0.1", self.gw.port, timeout=30)
                self._conn.request("GET", "/api/v1/events/stream", headers={
                    "Authorization": f"Bearer {self.gw.token}", "Last-Event-ID": str(self.last)})
                r = self._conn.getresponse()
                if r.status != 200:
                    self.errors.append(f"status {r.status}")
                    time.sleep(0.5)
                    continue
                fields = {}
                while not self._stop.is_set():
                    line = r.readline()
                    if not line:
                        break
                    line = line.decode().rstrip("\r\n")
                    if line == "":
                        if "id" in fields and "data" in fields:
                            self.last = int(fields["id"])
                            self.ids.append(self.last)
                            self.times[self.last] = time.monotonic()
                        elif "event" in fields and "data" in fields:
                            self.notices.append((fields["event"], json.loads(fields["data"])))
                        fields = {}
                    elif not line.startswith(":"):
                        name, _, value = line.partition(":")
                        fields[name] = value[1:] if value.startswith(" ") else value
            except (OSError, ValueError, self._http.HTTPException) as e:
                if not self._stop.is_set():
                    self.errors.append(repr(e))
                    time.sleep(0.5)
            finally:
                if self._conn:
                    self._conn.close()
            if not self._stop.is_set():
                self.reconnects += 1

    def close(self):
        self._stop.set()
        if self._conn and self._conn.sock:
            try:
                self._conn.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(10)


def sanitized(pid):
    """True when the process runs with AddressSanitizer or ThreadSanitizer,
    whose quarantine or access history makes its resident memory grow by
    design."""
    with open(f"/proc/{pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


# --- Two shared links and kill cycles (exactly-once, SIGKILL and soak tests)

SHARED_NAMES = ("udp-1", "udp-2", "tty-1", "tty-2")


def shared_link_controllers(sim, timeout_ms=300, poll_ms=50):
    """Four controllers on two shared links of a simulator started with
    ports=2, serial=True and --controllers 2: two behind its second UDP
    port, two on its pseudo-terminal (the serial line carries the
    controllers of the first port, so those are reached only through the
    line).  Named SHARED_NAMES."""
    link = {"timeout_ms": timeout_ms, "poll_ms": poll_ms}
    udp = f"127.0.0.1:{sim.ports[1]}"
    return [dict(name="udp-1", udp=udp, address=1, **link),
            dict(name="udp-2", udp=udp, address=2, **link),
            dict(name="tty-1", serial=sim.link, address=1, **link),
            dict(name="tty-2", serial=sim.link, address=2, **link)]


def kill_cycles(test, sim, gw, rng, cycles, burst, cards=10_000):
    """Starts the gateway and kills it with SIGKILL, cycles times: one to
    three bursts of swipes at door 1 of every controller while it runs,
    the kill at a random moment (while records are drained, committed,
    acknowledged or published, or when all is quiet), and in half of the
    cycles a burst at door 2 while it is down.  The gateway is left
    stopped; the next card number is returned."""
    for cycle in range(cycles):
        gw.start()
        for _ in range(rng.randint(1, 3)):
            sim.command(f"swipe-burst {burst} 1 all card={cards}")
            cards += burst
            time.sleep(rng.uniform(0.0, 0.4))
        time.sleep(rng.uniform(0.0, 1.0))
        test.assertEqual(gw.kill(), -9, f"cycle {cycle}")
        if rng.random() < 0.5:
            sim.command(f"swipe-burst {burst} 2 all card={cards}")
            cards += burst
    return cards


# --- Several gateways on one PostgreSQL (lease, distribution, partition) --

MASK = (1 << 64) - 1


def rank(gateway, resource):
    """TOwnership::Rank: FNV-1a over "gateway\\nresource", splitmix64's finaliser."""
    h = 14695981039346656037
    for b in (gateway + "\n" + resource).encode():
        h = ((h ^ b) * 1099511628211) & MASK
    h ^= h >> 30
    h = (h * 0xbf58476d1ce4e5b9) & MASK
    h ^= h >> 27
    h = (h * 0x94d049bb133111eb) & MASK
    h ^= h >> 31
    return h


def assignment(gateways, names):
    """The owner rendezvous hashing gives each name among the live gateways."""
    return {n: max(gateways, key=lambda g: (rank(g, n), [-ord(c) for c in g])) for n in names}


class Relay:
    """A UDP relay in front of the simulator's ports: what one gateway sends
    goes through it, each frame noted as (monotonic time, frame bytes,
    index of the port)."""

    def __init__(self, ports):
        import selectors
        import threading
        self.sel = selectors.DefaultSelector()
        self.frames = []
        self.ports = []
        for i, p in enumerate(ports):
            front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            front.bind(("127.0.0.1", 0))
            back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            back.connect(("127.0.0.1", p))
            self.sel.register(front, selectors.EVENT_READ, ("front", back, i))
            self.sel.register(back, selectors.EVENT_READ, ("back", front, i))
            self.ports.append(front.getsockname()[1])
        self.peer = {}
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            for key, _ in self.sel.select(0.1):
                side, other, index = key.data
                data, addr = key.fileobj.recvfrom(65536)
                if side == "front":
                    self.peer[other] = (key.fileobj, addr)
                    self.frames.append((time.monotonic(), data, index))
                    other.send(data)
                else:
                    front, addr = self.peer.get(key.fileobj, (None, None))
                    if front:
                        front.sendto(data, addr)

    def close(self):
        self.running = False
        self.thread.join()
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


# Frame codes that only read: the log's head (0x22) and a door (0x20).
READ_CODES = (0x22, 0x20)


def changing_frames(frames, since=0.0, index=None):
    """The frames of a Relay from `since` on (to the port `index`, or any)
    that change something in a controller: an acknowledgement, a command."""
    return [f for t, f, i in frames if t >= since and (index is None or i == index)
            and len(f) > 2 and f[2] not in READ_CODES]


class PostgresEstate(unittest.TestCase):
    """A test case with a real PostgreSQL (database virede), a folder kept
    when the test fails, and gateways on it that tearDown stops (woken
    first, in case a test froze one).  PG_ADDRESSES: loopback addresses the
    server listens on besides 127.0.0.1."""

    PREFIX = "virede-estate-"
    PG_ADDRESSES = ()

    def setUp(self):
        import pgtest
        try:
            self.pg = pgtest.PostgreSQL(addresses=self.PG_ADDRESSES)
        except pgtest.Unavailable as e:
            self.skipTest(str(e))
        self.dir = work_dir(self, self.PREFIX)
        self.pg.start()
        self.addCleanup(self.pg.close)
        self.pg.create_database("virede")
        self.gateways = []

    def tearDown(self):
        for gw in self.gateways:
            if gw.proc and gw.proc.poll() is None:
                os.kill(gw.proc.pid, signal.SIGCONT)
            gw.stop()

    def pg_gateway(self, gateway_id, controllers, lease_s, host="127.0.0.1", **kw):
        """A gateway (not started) in a folder of its own, on the database
        reached at host."""
        workdir = os.path.join(self.dir, gateway_id)
        os.makedirs(workdir, exist_ok=True)
        if kw.get("store") is None:
            kw["store"] = f'postgresql = "{self.pg.uri("virede", host=host)}"'
        gw = Gateway(workdir, controllers, gateway_id=gateway_id, lease_s=lease_s, **kw)
        self.gateways.append(gw)
        return gw

    def sql(self, query):
        return self.pg.psql("virede", query)

    def held(self, gw, timeout=30):
        """The names of the controllers that gateway gw says it holds."""
        status, body, _ = gw.get("/api/v1/controllers", timeout=timeout)
        self.assertEqual(status, 200, body)
        return {c["name"] for c in body["controllers"] if c["owned"]}


def assert_stored_once(test, sim, names):
    """Every record the simulator logged is in the events of test's
    PostgreSQL database (test.sql) once, each controller's tags run 1, 2,
    ... without a gap; the number of records."""
    rows = [line.split("|") for line in test.sql("SELECT controller, tag FROM events").splitlines()]
    pairs = [(c, int(t)) for c, t in rows]
    test.assertEqual(len(pairs), len(set(pairs)), "a record stored twice")
    test.assertEqual(len(pairs), sim_count(sim, "logged-total"), "stored against logged")
    for name in names:
        tags = sorted(t for c, t in pairs if c == name)
        test.assertEqual(tags, list(range(1, len(tags) + 1)), f"tags of {name}")
    return len(pairs)


def self_signed_certificate(folder):
    """A certificate for 127.0.0.1 and its key, made in folder: (cert, key)
    paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=60)
    return cert, key
