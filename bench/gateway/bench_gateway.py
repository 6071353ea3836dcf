#!/usr/bin/env python3
"""The gateway's figures, each against a baseline measured in the same run:

  capture   events stored per second by the gateway against the protocol's
            floor (virede_gateway_floor: the handle API taking and
            acknowledging records, no store, no HTTP), 1..1000 controllers
  latency   card presented at the simulator -> committed row, SSE client,
            MQTT subscriber: median and 99th percentile
  idle      CPU time and resident memory per controller polled at the
            default interval, with the slope of a linear fit
  api       requests per second and p99 for GET /events (page of 100) and a
            door command, 1..100 clients, against GET /healthz on the same
            server (the HTTP baseline), the page's own bytes served by a
            trivial server on the same library (virede_gateway_page_baseline)
            and the raw exchange (the door's)
  store     SQLite against PostgreSQL for the same capture workload
  catchup   records already waiting in every controller's log when the
            gateway starts (as after an outage), drained by the gateway
            against the floor: rate, wall time and CPU per record; then
            the same records again into the running gateway (the steady
            state's CPU per record)
  contention  capture of one controller with a backlog while 16 clients poll
            door states and open doors as fast as they can, against the
            protocol's floor on the same simulator
  lockdown  POST /api/v1/lockdown for every controller (one link each, 4
            doors): the time from the request to the last door confirmed,
            1..100 controllers, against the floor: one exchange per door,
            links in parallel, so the slowest link's doors times the raw
            exchange (ForceCloseDoorNow's size and path equal OpenDoorNow's)
  sync      a full sorted list of 10 000 cards on one controller written by
            the gateway's card sync (a group that names the controller, put
            over people imported before) against the same writes made by a
            bare handle-API loop (virede_gateway_card_floor: AddSortedCardA
            at positions 0..N-1) on another controller of the same simulator

Nothing here asserts a speed: the figures are printed (a Markdown table)
and written as JSON.  --short runs small sizes in a few tens of seconds
for the test suite.

  bench/gateway/bench_gateway.py [--short] [--out FILE] [--only capture,latency,...]
"""

import argparse
import contextlib
import json
import os
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "gateway"))
import gwtest  # noqa: E402

BIN = os.environ.get("VIREDE_BENCH_BIN", os.path.join(HERE, "..", "..", "build", "linux", "bench", "gateway"))
FLOOR = os.path.join(BIN, "virede_gateway_floor")
EXCHANGE = os.path.join(BIN, "virede_gateway_exchange")
API_LOAD = os.path.join(BIN, "virede_gateway_api_load")
PAGE_BASELINE = os.path.join(BIN, "virede_gateway_page_baseline")
CARD_FLOOR = os.path.join(BIN, "virede_gateway_card_floor")


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def fresh(workdir, name):
    path = os.path.join(workdir, f"{name}-{time.monotonic_ns()}")
    os.makedirs(path)
    return path


@contextlib.contextmanager
def running(workdir, n, name, ports=None, extra="", **controller):
    """A simulator with `ports` UDP ports (default n) and a started gateway
    on its first n; both are stopped however the block ends, also when the
    gateway fails to start."""
    with contextlib.ExitStack() as stack:
        sim = gwtest.Sim(workdir, ports=ports or n, args=["--no-stdin"])
        stack.callback(sim.stop)
        gw = gwtest.Gateway(fresh(workdir, name), controllers(sim, n, **controller), extra=extra)
        stack.callback(gw.stop)
        gw.start()
        yield sim, gw


def pct(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def controllers(sim, n, **extra):
    return [dict({"name": f"c{i}", "udp": f"127.0.0.1:{sim.ports[i]}", "address": 1}, **extra)
            for i in range(n)]


def wait_online(gw, n, timeout):
    def all_online():
        status, body, _ = gw.get("/api/v1/controllers")
        return status == 200 and sum(1 for c in body["controllers"] if c["online"]) >= n
    gwtest.wait_until(all_online, timeout, 0.2, "every controller online")


def stored(gw, pg=None, db=None):
    """(count, first received_at, last received_at in seconds) of the
    events stored by gw, in its SQLite file or in PostgreSQL database db."""
    from datetime import datetime
    if pg is None:
        count, first, last = gwtest.sqlite_rows(
            gw.db, "SELECT count(*), min(received_at), max(received_at) FROM events")[0]
    else:
        # received_at is a timestamptz there: its seconds since the epoch.
        words = pg.psql(db, "SELECT count(*), coalesce(extract(epoch FROM min(received_at)), 0), "
                            "coalesce(extract(epoch FROM max(received_at)), 0) FROM events").split("|")
        return int(words[0]), float(words[1]), float(words[2])
    if not count:
        return 0, 0, 0
    def seconds(text):
        return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").timestamp()
    return int(count), seconds(first), seconds(last)


def stored_count(gw):
    return gwtest.sqlite_rows(gw.db, "SELECT count(*) FROM events")[0][0]


# --- capture -------------------------------------------------------------

def capture(workdir, n, per, pg=None, tag=""):
    """Floor and gateway on the same simulator, one after the other."""
    sim = gwtest.Sim(workdir, ports=n, args=["--no-stdin", "--log-capacity", str(per * 4)])
    try:
        total = n * per
        sim.command(f"swipe-burst {per} 1 all")
        floor = subprocess.run([FLOOR, "--ports", ",".join(map(str, sim.ports)), "--records", str(total),
                                "--seconds", "300"], capture_output=True, text=True, timeout=400)
        floor = json.loads(floor.stdout)
        store = db = None
        if pg is not None:
            db = f"bench{time.monotonic_ns()}"
            pg.create_database(db)
            store = f'postgresql = "{pg.uri(db)}"'
        gw = gwtest.Gateway(fresh(workdir, f"capture-{n}{tag}"), controllers(sim, n), store=store)
        try:
            gw.start()
            wait_online(gw, n, 60 + n / 10)
            sim.command(f"swipe-burst {per} 1 all")
            gwtest.wait_until(lambda: stored(gw, pg, db)[0] >= total, 120 + per * 2, 0.1,
                              f"{total} events stored")
            count, first, last = stored(gw, pg, db)
            rate = (count - 1) / (last - first) if last > first else 0
        finally:
            gw.stop()
        return {"controllers": n, "records": total, "floor_rate": round(floor["rate"], 1),
                "gateway_rate": round(rate, 1), "ratio": round(rate / floor["rate"], 3) if floor["rate"] else None,
                "store": "postgresql" if pg is not None else "sqlite"}
    finally:
        sim.stop()


def children_cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def catchup(workdir, n, per):
    """per records in each of n logs, taken by the floor, then filled again
    and taken by a gateway started on them: the drain's rate (first to last
    received_at), its wall time from the start and the CPU per record of
    each side (the simulator's left out); then the same records again into
    the running gateway: its CPU per record in the steady state."""
    sim = gwtest.Sim(workdir, ports=n, args=["--no-stdin", "--log-capacity", str(per * 2)])
    try:
        total = n * per
        sim.command(f"swipe-burst {per} 1 all", timeout=120)
        cpu0 = children_cpu_seconds()
        t0 = time.monotonic()
        run = subprocess.run([FLOOR, "--ports", ",".join(map(str, sim.ports)), "--records", str(total),
                              "--seconds", "600"], capture_output=True, text=True, timeout=700)
        floor_wall = time.monotonic() - t0
        floor_cpu = children_cpu_seconds() - cpu0
        floor = json.loads(run.stdout)
        sim.command(f"swipe-burst {per} 1 all", timeout=120)
        gw = gwtest.Gateway(fresh(workdir, f"catchup-{n}"), controllers(sim, n))
        try:
            t0 = time.monotonic()
            gw.start()
            gwtest.wait_until(lambda: stored_count(gw) >= total, 600, 0.1, f"{total} events stored")
            wall = time.monotonic() - t0
            cpu = proc_cpu_seconds(gw.proc.pid)
            count, first, last = stored(gw)
            rate = (count - 1) / (last - first) if last > first else 0
            # The steady state: the same records again, now taken by the
            # running gateway as they come (no start, every controller
            # online and polled).
            wait_online(gw, n, 60 + n / 10)
            cpu0 = proc_cpu_seconds(gw.proc.pid)
            sim.command(f"swipe-burst {per} 1 all", timeout=120)
            gwtest.wait_until(lambda: stored_count(gw) >= 2 * total, 600, 0.1, f"{2 * total} events stored")
            steady_cpu = proc_cpu_seconds(gw.proc.pid) - cpu0
        finally:
            gw.stop()
        return {"controllers": n, "records": total, "floor_rate": round(floor["rate"], 1),
                "floor_wall_s": round(floor_wall, 2), "floor_cpu_us_per_record": round(floor_cpu / total * 1e6, 1),
                "gateway_rate": round(rate, 1), "gateway_wall_s": round(wall, 2),
                "gateway_cpu_us_per_record": round(cpu / total * 1e6, 1),
                "steady_cpu_us_per_record": round(steady_cpu / total * 1e6, 1),
                "ratio": round(rate / floor["rate"], 3) if floor["rate"] else None,
                "cpu_ratio": round(cpu / floor_cpu, 2) if floor_cpu else None,
                "cpu_to_steady": round(cpu / steady_cpu, 2) if steady_cpu else None}
    finally:
        sim.stop()


# --- latency -------------------------------------------------------------

class SseClient(threading.Thread):
    def __init__(self, gw):
        super().__init__(daemon=True)
        self.gw = gw
        self.seen = {}
        self.stop_flag = False

    def run(self):
        req = urllib.request.Request(self.gw.url + "/api/v1/events/stream?after=0",
                                     headers={"Authorization": f"Bearer {self.gw.token}"})
        with urllib.request.urlopen(req, timeout=120) as r:
            for line in r:
                if self.stop_flag:
                    return
                if line.startswith(b"data:"):
                    ev = json.loads(line[5:])
                    if ev.get("card") is not None:
                        self.seen.setdefault(ev["card"], time.monotonic())


def latency(workdir, n, swipes, poll_ms, broker=None):
    extra = ""
    mq = None
    if broker is not None:
        import mqtttest
        extra = mqtttest.mqtt_section(broker)
    with running(workdir, n, f"latency-{n}-{poll_ms}", poll_ms=poll_ms, extra=extra) as (sim, gw):
        wait_online(gw, n, 60 + n / 10)
        sse = SseClient(gw)
        sse.start()
        mq_seen = {}
        if broker is not None:
            import mqtttest
            mq = mqtttest.Client(broker, ["virede/+/events"])
            def on_message(client, userdata, msg, seen=mq_seen):
                ev = json.loads(msg.payload)
                if ev.get("card") is not None:
                    seen.setdefault(ev["card"], time.monotonic())
            mq.client.on_message = on_message
        time.sleep(1)
        row_seen = {}
        done = threading.Event()

        def watch_rows():
            last = gwtest.sqlite_rows(gw.db, "SELECT coalesce(max(id),0) FROM events")[0][0]
            while not done.is_set():
                rows = gwtest.sqlite_rows(gw.db, "SELECT id, card FROM events WHERE id > ?", (last,))
                now = time.monotonic()
                for i, card in rows:
                    last = max(last, i)
                    if card is not None:
                        row_seen.setdefault(card, now)
                time.sleep(0.002)
        watcher = threading.Thread(target=watch_rows, daemon=True)
        watcher.start()
        sent = {}
        for k in range(swipes):
            card = 5000000 + k
            i = k % n
            sent[card] = time.monotonic()
            sim.command(f"swipe {card} 1 @{sim.ports[i]}")
            time.sleep(max(0.05, poll_ms / 1000 / 3))
        gwtest.wait_until(lambda: all(c in sse.seen for c in sent) and (broker is None or all(c in mq_seen for c in sent)),
                          30, 0.05, "every swipe seen by the outlets")
        done.set()
        watcher.join()
        sse.stop_flag = True

        def ms(seen):
            vals = [(seen[c] - t) * 1000 for c, t in sent.items() if c in seen]
            return {"p50_ms": round(pct(vals, 0.5), 1), "p99_ms": round(pct(vals, 0.99), 1)} if vals else None
        out = {"controllers": n, "poll_ms": poll_ms, "swipes": swipes, "row": ms(row_seen), "sse": ms(sse.seen)}
        if broker is not None:
            out["mqtt"] = ms(mq_seen)
        if mq:
            mq.close()
        return out


# --- idle ----------------------------------------------------------------

def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def idle(workdir, n, window):
    with running(workdir, n, f"idle-{n}") as (sim, gw):
        wait_online(gw, n, 60 + n / 10)
        time.sleep(2)
        c0 = proc_cpu_seconds(gw.proc.pid)
        t0 = time.monotonic()
        time.sleep(window)
        cpu = (proc_cpu_seconds(gw.proc.pid) - c0) / (time.monotonic() - t0)
        return {"controllers": n, "cpu_percent": round(cpu * 100, 3), "rss_kib": proc_rss_kib(gw.proc.pid)}


def fit(xs, ys):
    mx, my = statistics.mean(xs), statistics.mean(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0
    return slope, my - slope * mx


# --- api -----------------------------------------------------------------

def api(workdir, clients_list, requests, routes=("healthz", "events", "door"), events=1000):
    with running(workdir, 1, "api", ports=2) as (sim, gw):
        wait_online(gw, 1, 30)
        # A controller hands over 20 records a second: the short form stores
        # one page's worth.
        sim.command(f"swipe-burst {events} 1 @{sim.ports[0]}")
        gwtest.wait_until(lambda: stored_count(gw) >= events, 120, 0.2, f"{events} events stored")
        raw = json.loads(subprocess.run([EXCHANGE, "--port", str(sim.ports[1]), "--count", "200"],
                                        capture_output=True, text=True, timeout=120).stdout)
        # The door command's baselines: the bare library loop of the same
        # command, and the same loop that also captures the record each
        # command logs (the most a controller takes without its log growing).
        drain = json.loads(subprocess.run([EXCHANGE, "--port", str(sim.ports[1]), "--count", "100",
                                           "--drain"], capture_output=True, text=True, timeout=120).stdout)
        # The HTTP baseline: a route of the same server that does no work
        # (same library, threads, connections and clients as the others).
        out = {"raw_exchange": raw, "drain_floor": drain, "healthz": [], "events": [], "events_baseline": [],
               "door": []}
        page = "/api/v1/events?limit=100"
        req = urllib.request.Request(gw.url + page, headers={"Authorization": f"Bearer {gw.token}"})
        with urllib.request.urlopen(req, timeout=30) as r:
            body = r.read()
        body_file = os.path.join(workdir, "events-page.json")
        with open(body_file, "wb") as f:
            f.write(body)
        baseline = subprocess.Popen([PAGE_BASELINE, "--body", body_file], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        try:
            baseline_port = int(baseline.stdout.readline().split()[1])
            for clients in clients_list:
                r = subprocess.run([API_LOAD, "--port", str(baseline_port), "--token", gw.token, "--path", page,
                                    "--clients", str(clients), "--requests", str(requests), "--seconds", "60"],
                                   capture_output=True, text=True, timeout=120)
                res = json.loads(r.stdout)
                res["clients"] = clients
                res["bytes"] = len(body)
                out["events_baseline"].append(res)
        finally:
            baseline.stdin.close()
            baseline.wait(timeout=30)
        for clients in clients_list:
            for kind, method, path, count in (("healthz", "GET", "/healthz", requests),
                                              ("events", "GET", "/api/v1/events?limit=100", requests),
                                              ("door", "POST", "/api/v1/controllers/c0/doors/1/open", max(50, requests // 4))):
                if kind not in routes:
                    continue
                r = subprocess.run([API_LOAD, "--port", str(gw.port), "--token", gw.token, "--method", method,
                                    "--path", path, "--clients", str(clients), "--requests", str(count),
                                    "--seconds", "60"], capture_output=True, text=True, timeout=120)
                res = json.loads(r.stdout)
                res["clients"] = clients
                if kind == "events" and out["healthz"] and out["healthz"][-1]["p50_ms"]:
                    res["ratio_to_healthz_p50"] = round(res["p50_ms"] / out["healthz"][-1]["p50_ms"], 2)
                if kind == "events":
                    base = next(b for b in out["events_baseline"] if b["clients"] == clients)
                    res["ratio_to_baseline_rps"] = round(res["rps"] / base["rps"], 3) if base["rps"] else None
                if kind == "door":
                    res["ratio_to_raw_p50"] = round(res["p50_ms"] / raw["p50_ms"], 2) if raw["p50_ms"] else None
                    res["ratio_to_bare_loop_rps"] = round(res["rps"] / raw["rps"], 4) if raw["rps"] else None
                    res["ratio_to_drain_floor_rps"] = round(res["rps"] / drain["rps"], 3) if drain["rps"] else None
                out[kind].append(res)
        return out


# --- contention -----------------------------------------------------------

def contention(workdir, backlog, seconds, clients=16):
    """Records stored per second while `clients` clients (half GET doors 3
    and 4, half POST doors 1 and 2 open) load one controller whose log
    holds a backlog, against the floor on the same simulator."""
    sim = gwtest.Sim(workdir, args=["--no-stdin", "--log-capacity", str(backlog * 10)])
    try:
        sim.command(f"swipe-burst {backlog} 1 all")
        floor = json.loads(subprocess.run([FLOOR, "--ports", str(sim.port), "--records", str(backlog),
                                           "--seconds", "300"], capture_output=True, text=True,
                                          timeout=400).stdout)
        gw = gwtest.Gateway(fresh(workdir, "contention"), controllers(sim, 1))
        try:
            gw.start()
            wait_online(gw, 1, 30)
            sim.command(f"swipe-burst {backlog} 1 all")
            counts = {"GET": 0, "POST": 0}
            lock = threading.Lock()
            start = time.monotonic()
            until = start + seconds
            before = stored_count(gw)

            def client(i):
                import http.client
                method = "GET" if i % 2 == 0 else "POST"
                path = (f"/api/v1/controllers/c0/doors/{3 + i // 2 % 2}" if method == "GET"
                        else f"/api/v1/controllers/c0/doors/{1 + i // 2 % 2}/open")
                token = gw.read_token if method == "GET" else gw.token
                conn = http.client.HTTPConnection("127.0.0.1", gw.port, timeout=30)
                done = 0
                try:
                    while time.monotonic() < until:
                        conn.request(method, path, body=b"{}" if method == "POST" else None,
                                     headers={"Authorization": f"Bearer {token}",
                                              "Content-Type": "application/json"})
                        r = conn.getresponse()
                        r.read()
                        done += r.status == 200
                finally:
                    conn.close()
                    with lock:
                        counts[method] += done

            threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.monotonic() - start
            captured = stored_count(gw) - before
            left = gwtest.sim_count(sim, "log-count all")
        finally:
            gw.stop()
        rate = captured / elapsed
        return {"clients": clients, "seconds": round(elapsed, 1), "floor_rate": round(floor["rate"], 1),
                "gateway_rate": round(rate, 1), "ratio": round(rate / floor["rate"], 2) if floor["rate"] else None,
                "polls_per_s": round(counts["GET"] / elapsed, 1),
                "commands_per_s": round(counts["POST"] / elapsed, 1), "backlog_left": left}
    finally:
        sim.stop()
# --- lockdown ------------------------------------------------------------

def lockdown(workdir, n, rounds):
    doors = 4
    spare = gwtest.Sim(workdir, args=["--no-stdin"])
    try:
        raw = json.loads(subprocess.run([EXCHANGE, "--port", str(spare.port), "--count", "200"],
                                        capture_output=True, text=True, timeout=120).stdout)
    finally:
        spare.stop()
    with running(workdir, n, "lockdown") as (sim, gw):
        wait_online(gw, n, 120)
        walls, served, complete = [], [], True
        for _ in range(rounds):
            # The records of the last round's commands drained first: a
            # worker in the pause before an acknowledgement (50 ms) starts
            # a command after it.
            gwtest.wait_until(lambda: sim.command("log-count all") == "ok log-count 0", 60, 0.05,
                              "the logs drained")
            time.sleep(0.2)
            t0 = time.monotonic()
            status, body, _ = gw.post("/api/v1/lockdown", {"controllers": "all", "reason": "bench"},
                                      timeout=120)
            walls.append((time.monotonic() - t0) * 1000)
            if status != 200:
                raise RuntimeError(f"lockdown: {status} {body}")
            served.append(body["ms"])
            complete = complete and body["complete"]
            status, body, _ = gw.request("DELETE", "/api/v1/lockdown", timeout=120)
            complete = complete and status == 200 and body["complete"]
        floor = doors * raw["p50_ms"]
        wall = statistics.median(walls)
        return {"controllers": n, "doors": n * doors, "rounds": rounds, "complete": complete,
                "raw_exchange_p50_ms": raw["p50_ms"], "floor_ms": round(floor, 3),
                "request_ms_p50": round(wall, 2), "request_ms_max": round(max(walls), 2),
                "gateway_ms_p50": statistics.median(served),
                "ratio": round(wall / floor, 2) if floor else None}


# --- sync ----------------------------------------------------------------

def card_sync(workdir, entries, rounds):
    """The floor on the simulator's second port, then the gateway on its
    first: `entries` people with one card each imported into a group that
    names no controller, then the group put with c0; the sync time runs
    from that request to the synced_at the gateway gives (the same clock).
    Each round on a fresh simulator and gateway; the medians."""
    from datetime import datetime, timezone
    floors, syncs, held = [], [], []
    for _ in range(rounds):
        sim = gwtest.Sim(workdir, ports=2, args=["--no-stdin"])
        try:
            run = subprocess.run([CARD_FLOOR, "--port", str(sim.ports[1]), "--count", str(entries)],
                                 capture_output=True, text=True, timeout=600)
            floor = json.loads(run.stdout)
            if floor["accepted"] != entries:
                raise RuntimeError(f"card floor: {floor}")
            floors.append(floor["seconds"])
            gw = gwtest.Gateway(fresh(workdir, "sync"), controllers(sim, 1))
            try:
                gw.start()
                wait_online(gw, 1, 30)
                status, body, _ = gw.put("/api/v1/groups/all", {"controllers": []})
                if status not in (200, 201):
                    raise RuntimeError(f"PUT group: {status} {body}")
                lines = ["name,external_id,card,valid_from,valid_until,groups"]
                lines += [f"P{i},E{i},{100000 + i},,,all" for i in range(entries)]
                status, body, _ = gw.post("/api/v1/people/import", raw=("\n".join(lines) + "\n").encode(),
                                          headers={"Content-Type": "text/csv"}, timeout=300)
                if status != 200:
                    raise RuntimeError(f"import: {status} {body}")
                time.sleep(0.5)
                t0 = time.time()
                status, body, _ = gw.put("/api/v1/groups/all", {"controllers": ["c0"]})
                if status not in (200, 201):
                    raise RuntimeError(f"PUT group: {status} {body}")

                def in_sync():
                    s = next((c for c in gw.get("/api/v1/sync")[1]["controllers"] if c["controller"] == "c0"),
                             None)
                    return s if s and s["state"] == "in-sync" and s["entries"] == entries else None
                s = gwtest.wait_until(in_sync, 600, 0.05, f"{entries} entries in sync")
                done = datetime.strptime(s["synced_at"], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)
                syncs.append(done.timestamp() - t0)
                c0 = next(c for c in sim.status()["controllers"] if c["address"] == 1)
                held.append(sum(1 for e in c0["sorted_cards"] if e["end"] > "2000-01-01"))
            finally:
                gw.stop()
        finally:
            sim.stop()
    floor_s, sync_s = statistics.median(floors), statistics.median(syncs)
    # Each round's ratio against its own floor (measured moments before,
    # on the same simulator), and their median: a loaded machine moves
    # both sides between rounds.
    ratios = [g / f for f, g in zip(floors, syncs) if f]
    return {"entries": entries, "rounds": rounds, "floor_s": round(floor_s, 3), "gateway_s": round(sync_s, 3),
            "floor_ms_per_write": round(floor_s / entries * 1000, 4),
            "gateway_ms_per_write": round(sync_s / entries * 1000, 4),
            "ratio": round(statistics.median(ratios), 3) if ratios else None,
            "ratios": [round(r, 3) for r in ratios], "held": min(held)}


# --- report --------------------------------------------------------------

def markdown(results):
    lines = []
    if "capture" in results:
        lines += ["| controllers | store | records | floor (records/s) | gateway (records/s) | ratio |",
                  "|---:|---|---:|---:|---:|---:|"]
        for r in results["capture"]:
            lines.append(f"| {r['controllers']} | {r['store']} | {r['records']} | {r['floor_rate']} | "
                         f"{r['gateway_rate']} | {r['ratio']} |")
        lines.append("")
    if "catchup" in results:
        lines += ["| controllers | records | floor (records/s) | gateway (records/s) | ratio | "
                  "floor CPU µs/record | gateway CPU µs/record | CPU ratio | steady CPU µs/record | "
                  "catch-up / steady CPU |", "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for r in results["catchup"]:
            lines.append(f"| {r['controllers']} | {r['records']} | {r['floor_rate']} | {r['gateway_rate']} | "
                         f"{r['ratio']} | {r['floor_cpu_us_per_record']} | {r['gateway_cpu_us_per_record']} | "
                         f"{r['cpu_ratio']} | {r.get('steady_cpu_us_per_record')} | {r.get('cpu_to_steady')} |")
        lines.append("")
    if "lockdown" in results:
        lines += ["| controllers | doors | floor ms (4 doors x exchange p50) | request p50 ms | request max ms | "
                  "gateway's own ms p50 | ratio | all confirmed |", "|---:|---:|---:|---:|---:|---:|---:|---|"]
        for r in results["lockdown"]:
            lines.append(f"| {r['controllers']} | {r['doors']} | {r['floor_ms']} | {r['request_ms_p50']} | "
                         f"{r['request_ms_max']} | {r['gateway_ms_p50']} | {r['ratio']} | {r['complete']} |")
        lines.append("")
    if "sync" in results:
        lines += ["| entries | rounds | floor s (handle-API loop) | gateway sync s | floor ms/write | "
                  "gateway ms/write | ratio (median of rounds) | held |", "|---:|---:|---:|---:|---:|---:|---:|---:|"]
        for r in results["sync"]:
            lines.append(f"| {r['entries']} | {r['rounds']} | {r['floor_s']} | {r['gateway_s']} | "
                         f"{r['floor_ms_per_write']} | {r['gateway_ms_per_write']} | {r['ratio']} | {r['held']} |")
        lines.append("")
    if "latency" in results:
        lines += ["| controllers | poll_ms | row p50/p99 ms | SSE p50/p99 ms | MQTT p50/p99 ms |",
                  "|---:|---:|---|---|---|"]
        for r in results["latency"]:
            def f(x):
                return f"{x['p50_ms']} / {x['p99_ms']}" if x else "-"
            lines.append(f"| {r['controllers']} | {r['poll_ms']} | {f(r['row'])} | {f(r['sse'])} | {f(r.get('mqtt'))} |")
        lines.append("")
    if "idle" in results:
        lines += ["| controllers | CPU % of one core | RSS KiB |", "|---:|---:|---:|"]
        for r in results["idle"]["points"]:
            lines.append(f"| {r['controllers']} | {r['cpu_percent']} | {r['rss_kib']} |")
        s = results["idle"]
        lines += ["", f"slope: {s['cpu_percent_per_controller']} % CPU and {s['rss_kib_per_controller']} KiB per controller", ""]
    if "api" in results:
        a = results["api"]
        lines += [f"raw exchange (OpenDoorNow over the handle API): p50 {a['raw_exchange']['p50_ms']} ms, p99 {a['raw_exchange']['p99_ms']} ms", "",
                  "| route | clients | requests/s | p50 ms | p99 ms | statuses |", "|---|---:|---:|---:|---:|---|"]
        for kind, label in (("healthz", "GET /healthz"), ("events", "GET /events?limit=100"),
                            ("events_baseline", "same bytes, trivial server"), ("door", "POST doors/1/open")):
            for r in a.get(kind, []):
                lines.append(f"| {label} | {r['clients']} | {r['rps']} | {r['p50_ms']} | {r['p99_ms']} | {r['statuses']} |")
        lines.append("")
        lines += [f"door command baselines: bare library loop {a['raw_exchange']['rps']}/s, "
                  f"loop with the capture of each command's record {a['drain_floor']['rps']}/s", ""]
        for r in a.get("door", []):
            lines.append(f"door commands at {r['clients']} clients: {r['rps']}/s, "
                         f"{r['ratio_to_bare_loop_rps']} of the bare loop, "
                         f"{r['ratio_to_drain_floor_rps']} of the loop that captures its records")
        if a.get("door"):
            lines.append("")
        ratios = [f"{r['clients']}: {r['ratio_to_baseline_rps']}" for r in a["events"] if "ratio_to_baseline_rps" in r]
        if ratios:
            lines += ["page of 100 events, requests/s against the same bytes from the trivial server, by clients: "
                      + ", ".join(ratios), ""]
    if "contention" in results:
        r = results["contention"]
        lines += ["| clients | s | floor (records/s) | gateway (records/s) | ratio | door polls/s | door commands/s | backlog left |",
                  "|---:|---:|---:|---:|---:|---:|---:|---:|",
                  f"| {r['clients']} | {r['seconds']} | {r['floor_rate']} | {r['gateway_rate']} | {r['ratio']} | "
                  f"{r['polls_per_s']} | {r['commands_per_s']} | {r['backlog_left']} |", ""]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--short", action="store_true")
    ap.add_argument("--out")
    ap.add_argument("--only", default="capture,latency,idle,api,store,catchup,contention,lockdown,sync")
    ap.add_argument("--api-requests", type=int, default=0, help="requests per route and client count (api part)")
    ap.add_argument("--api-routes", default="healthz,events,door", help="routes of the api part")
    ap.add_argument("--catchup", default=None, help="N,PER: controllers and records each (catchup part)")
    args = ap.parse_args()
    raise_nofile()
    parts = set(args.only.split(","))
    short = args.short
    results = {"machine": {"cores": os.cpu_count()}, "short": short}
    part_seconds = results.setdefault("part_seconds", {})

    @contextlib.contextmanager
    def timed(part):
        # How long each part took, so that the short form's time can be kept in check.
        began = time.monotonic()
        try:
            yield
        finally:
            part_seconds[part] = round(time.monotonic() - began, 1)
            print(f"bench: {part}: {part_seconds[part]} s", file=sys.stderr)

    with tempfile.TemporaryDirectory() as workdir:
        if "capture" in parts:
            with timed("capture"):
                sizes, per = ([1, 10], 10) if short else ([1, 10, 100, 1000], 40)
                results["capture"] = [capture(os.path.join(workdir), n, per) for n in sizes]
        if "latency" in parts:
            with timed("latency"):
                broker = None
                try:
                    import mqtttest
                    broker = mqtttest.Broker(workdir)
                except Exception as e:  # noqa: BLE001 - the broker is optional here
                    print(f"bench: no MQTT broker ({e}); MQTT latency left out", file=sys.stderr)
                try:
                    sizes = [1, 10] if short else [1, 10, 100, 1000]
                    swipes = 10 if short else 60
                    results["latency"] = [latency(workdir, n, swipes, poll, broker)
                                          for n in sizes for poll in ((500,) if short else (500, 50))]
                finally:
                    if broker:
                        broker.stop()
        if "idle" in parts:
            with timed("idle"):
                sizes, window = ([10, 50], 2) if short else ([10, 100, 300, 1000], 10)
                points = [idle(workdir, n, window) for n in sizes]
                cs, _ = fit([p["controllers"] for p in points], [p["cpu_percent"] for p in points])
                rs, r0 = fit([p["controllers"] for p in points], [p["rss_kib"] for p in points])
                results["idle"] = {"points": points, "cpu_percent_per_controller": round(cs, 4),
                                   "rss_kib_per_controller": round(rs, 1), "rss_kib_base": round(r0)}
        if "api" in parts:
            with timed("api"):
                results["api"] = api(workdir, [1, 10] if short else [1, 10, 100],
                                     args.api_requests or (200 if short else 5000), args.api_routes.split(","),
                                     events=100 if short else 1000)
        if "catchup" in parts:
            with timed("catchup"):
                n, per = map(int, args.catchup.split(",")) if args.catchup else ((10, 20) if short else (1000, 200))
                results["catchup"] = [catchup(workdir, n, per)]
        if "contention" in parts:
            with timed("contention"):
                results["contention"] = contention(workdir, *((200, 4) if short else (3000, 60)))
        if "lockdown" in parts:
            with timed("lockdown"):
                results["lockdown"] = [lockdown(workdir, n, 3 if short else 10)
                                       for n in ([1, 10] if short else [1, 10, 100])]
        if "sync" in parts:
            with timed("sync"):
                results["sync"] = [card_sync(workdir, *((500, 1) if short else (10000, 5)))]
        if "store" in parts:
            with timed("store"):
                try:
                    import pgtest
                    with pgtest.PostgreSQL(fsync=True) as pg:
                        n, per = (10, 10) if short else (100, 40)
                        results.setdefault("capture", [])
                        results["capture"].append(capture(workdir, n, per, pg=pg, tag="-pg"))
                        results["capture"].append(capture(workdir, n, per, tag="-sqlite"))
                except Exception as e:  # noqa: BLE001 - PostgreSQL may be missing on a developer's machine
                    print(f"bench: PostgreSQL part left out: {e}", file=sys.stderr)
    text = markdown(results)
    print(text)
    if args.out:
        os.makedirs(os.path.dirname(args.out) or ".", exist_ok=True)
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
