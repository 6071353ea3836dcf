#!/usr/bin/env python3
"""wrk (Debian wrk) against the gateway and, right after each run, against
virede_gateway_page_baseline serving the same route's captured answer.

  bench_wrk.py [--controllers 50] [--events 10000] [--routes healthz,controllers,events]
               [--conns 1,16,128,1024] [--duration 4] [--before PATH] [--idle]
               [--server-cores 8-12] [--client-cores 13-14] [--late N] [--idle-cpu S] [--perf DIR]

The first 10 000 events (or --events, if fewer) are captured from the simulator; more are
written into the SQLite file while the gateway is stopped (rows like the captured ones, newer,
with the per-controller counters recomputed), then the gateway is started again on it.
--before PATH runs the same wrk runs against a second gateway binary (an older build) on the
same store, so that before and after stand side by side with the baseline.  --idle first counts
the fdatasync calls (strace) and write bytes of an idle gateway at 1000 controllers.
Bounded: every wrk run lasts --duration seconds.  Prints its figures; asserts nothing."""
import argparse, contextlib, sys, os, json, subprocess, time, tempfile, re, sqlite3, urllib.request
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_gateway as b, gwtest

ap = argparse.ArgumentParser()
ap.add_argument("--controllers", type=int, default=50)
ap.add_argument("--events", type=int, default=10000)
ap.add_argument("--routes", default="healthz,controllers,events")
ap.add_argument("--conns", default="1,16,128,1024")
ap.add_argument("--duration", type=int, default=4)
ap.add_argument("--before", default=None, help="another gateway binary, measured beside")
ap.add_argument("--before-env", action="append", default=[], help="K=V set for the second run only")
ap.add_argument("--now-env", action="append", default=[], help="K=V set for the first run only")
ap.add_argument("--idle", action="store_true")
ap.add_argument("--late", type=int, default=0,
                help="also open this many new connections 2 s into a wrk run at 768 connections and "
                     "time their first /healthz answer (how fast the listen queue is taken)")
ap.add_argument("--server-cores", default="8-12")
ap.add_argument("--client-cores", default="13-14")
ap.add_argument("--idle-cpu", type=int, default=0, metavar="S",
                help="before the wrk runs, the gateway's and the simulator's CPU over S seconds without HTTP load")
ap.add_argument("--perf", default=None, metavar="DIR",
                help="perf record -g (or $BENCH_PERF_ARGS) on the gateway during each of its wrk runs, into DIR/LABEL-ROUTE-CONNS.data")
args = ap.parse_args()

b.raise_nofile()
d = tempfile.mkdtemp(prefix="perfwrk-")
out = {"args": vars(args)}
WRK = ["taskset", "-c", args.client_cores, "wrk", "-d", f"{args.duration}s", "--timeout", "10s", "--latency"]
ROUTES = {"healthz": "/healthz", "controllers": "/api/v1/controllers", "events": "/api/v1/events?limit=100"}


def wrk(port, path, conns, token):
    r = subprocess.run(WRK + ["-t", str(min(2, conns)), "-c", str(conns), "-H", f"Authorization: Bearer {token}",
                              f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                       timeout=args.duration + 60)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    p50 = re.search(r"50%\s+([\d.]+)(\w+)", r.stdout)
    p99 = re.search(r"99%\s+([\d.]+)(\w+)", r.stdout)
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    sock = re.search(r"Socket errors: (.*)", r.stdout)
    return {"rps": rps, "p50": p50.group(1) + p50.group(2) if p50 else None, "p99": p99.group(1) + p99.group(2) if p99 else None,
            "non2xx": int(errs.group(1)) if errs else 0, "socket_errors": sock.group(1) if sock else ""}


def pin(proc):
    subprocess.run(["taskset", "-a", "-p", "-c", args.server_cores, str(proc.pid)], capture_output=True)


def grow(db, target):
    """Writes rows like the stored ones into the stopped gateway's SQLite file until it holds
    target events: the controllers, tags, raw bytes and fields of the stored rows in turn, each
    with a tag of its own and a received_at a millisecond after the one before."""
    con = sqlite3.connect(db)
    try:
        have = con.execute("SELECT count(*) FROM events").fetchone()[0]
        if have >= target:
            return have
        cols = [r[1] for r in con.execute("PRAGMA table_info(events)") if r[1] != "id"]
        base_tag = con.execute("SELECT max(tag) + 1 FROM events").fetchone()[0]
        base_ms = con.execute("SELECT CAST((julianday(max(received_at)) - 2440587.5) * 86400000 AS INTEGER) + 1000"
                              " FROM events").fetchone()[0]
        con.execute("CREATE TEMP TABLE pattern AS SELECT row_number() OVER (ORDER BY id) - 1 AS k, * FROM events")
        n = con.execute("SELECT count(*) FROM pattern").fetchone()[0]
        sel = []
        for c in cols:
            if c == "tag":
                sel.append(f"{base_tag} + i")
            elif c == "received_at":
                sel.append(f"strftime('%Y-%m-%dT%H:%M:%fZ', ({base_ms} + i) / 1000.0, 'unixepoch')")
            else:
                sel.append(f"p.{c}")
        left = target - have
        step = 1_000_000
        for start in range(0, left, step):
            count = min(step, left - start)
            con.execute(f"WITH RECURSIVE s(i) AS (SELECT {start} UNION ALL SELECT i + 1 FROM s WHERE i < {start + count - 1}) "
                        f"INSERT INTO events ({', '.join(cols)}) SELECT {', '.join(sel)} FROM s JOIN pattern p ON p.k = s.i % {n}")
            con.commit()
        con.execute("DELETE FROM event_counters")
        con.execute("INSERT INTO event_counters (controller, events, last_id, last_at) "
                    "SELECT controller, count(*), max(id), max(received_at) FROM events GROUP BY controller")
        con.commit()
        return con.execute("SELECT count(*) FROM events").fetchone()[0]
    finally:
        con.close()


def late(port, n):
    """Opens n connections while wrk keeps 768 others busy; the time from each connect to its
    first answer (p50, p90, max in ms) and wrk's own figures."""
    import selectors, socket
    w = subprocess.Popen(WRK + ["-t", "2", "-c", "768", f"http://127.0.0.1:{port}/healthz"],
                         stdout=subprocess.PIPE, text=True)
    time.sleep(2)
    sel, t0, lat = selectors.DefaultSelector(), time.monotonic(), []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        with contextlib.suppress(BlockingIOError):
            s.connect(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE, time.monotonic())
    while len(lat) < n and time.monotonic() - t0 < 10:
        for key, ev in sel.select(1):
            if ev & selectors.EVENT_WRITE:
                key.fileobj.send(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                sel.modify(key.fileobj, selectors.EVENT_READ, key.data)
            elif key.fileobj.recv(4096):
                lat.append(time.monotonic() - key.data)
                sel.unregister(key.fileobj)
                key.fileobj.close()
    w.communicate(timeout=args.duration + 60)
    lat.sort()
    return {"answered": len(lat), "p50_ms": round(1000 * lat[len(lat) // 2], 1),
            "p90_ms": round(1000 * lat[int(len(lat) * 0.9)], 1), "max_ms": round(1000 * lat[-1], 1)}


def cpu_seconds(pid):
    """User + system CPU seconds of process pid, all its threads."""
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu(gw, sim, label, seconds):
    procs = {"gateway": gw.proc.pid, "sim": sim.proc.pid}
    t0, c0 = time.monotonic(), {k: cpu_seconds(p) for k, p in procs.items()}
    time.sleep(seconds)
    t1, c1 = time.monotonic(), {k: cpu_seconds(p) for k, p in procs.items()}
    row = {"idle_cpu": label, **{k + "_cores": round((c1[k] - c0[k]) / (t1 - t0), 3) for k in procs}}
    print(json.dumps(row), flush=True)
    return row


def measure(gw, label, routes, conns):
    rows = []
    for name in routes:
        path = ROUTES[name]
        req = urllib.request.Request(gw.url + path, headers={"Authorization": f"Bearer {gw.token}"})
        body = urllib.request.urlopen(req, timeout=30).read()
        f = os.path.join(d, f"{label}-{name}.body")
        open(f, "wb").write(body)
        base = subprocess.Popen(["taskset", "-c", args.server_cores, b.PAGE_BASELINE, "--body", f],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            bport = int(base.stdout.readline().split()[1])
            for c in conns:
                perf = None
                if args.perf:
                    os.makedirs(args.perf, exist_ok=True)
                    perf = subprocess.Popen(["perf", "record", *os.environ.get("BENCH_PERF_ARGS", "-g").split(), "-F", "999", "-p", str(gw.proc.pid), "-o",
                                             os.path.join(args.perf, f"{label}-{name}-{c}.data")],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    time.sleep(0.5)
                g = wrk(gw.port, path, c, gw.token)
                if perf:
                    perf.send_signal(2)
                    perf.wait(timeout=60)
                s = wrk(bport, path, c, gw.token)
                row = {"gateway": label, "route": name, "bytes": len(body), "connections": c, "gw": g,
                       "baseline": s, "ratio": round(g["rps"] / s["rps"], 3)}
                rows.append(row)
                print(json.dumps(row), flush=True)
            if args.late and name == "healthz":
                row = {"gateway": label, "late": args.late, "gw": late(gw.port, args.late),
                       "baseline": late(bport, args.late)}
                rows.append(row)
                print(json.dumps(row), flush=True)
        finally:
            base.stdin.close()
            base.wait(timeout=30)
    return rows


if args.idle:
    with b.running(d, 1000, "idle1000") as (sim, gw):
        b.wait_online(gw, 1000, 160)
        time.sleep(3)
        pid = gw.proc.pid
        io0 = open(f"/proc/{pid}/io").read()
        r = subprocess.run(["timeout", "-s", "INT", "10", "strace", "-c", "-f", "-e", "trace=fdatasync,fsync", "-p",
                            str(pid)], capture_output=True, text=True)
        io1 = open(f"/proc/{pid}/io").read()
        def wb(t): return int(re.search(r"write_bytes: (\d+)", t).group(1))
        out["idle_1000"] = {"strace": r.stderr[-800:], "write_bytes_per_s": (wb(io1) - wb(io0)) / 10}
        print(json.dumps(out["idle_1000"], indent=1), flush=True)

routes = args.routes.split(",")
conns = [int(c) for c in args.conns.split(",")]
n = args.controllers
with b.running(d, n, "wrk") as (sim, gw):
    if args.now_env:
        gw.stop()
        gw.env.update(dict(kv.split("=", 1) for kv in args.now_env))
        gw.start()
    pin(gw.proc)
    b.wait_online(gw, n, 60 + n // 10)
    captured = min(args.events, 10000)
    per = max(1, -(-captured // n))
    sim.command(f"swipe-burst {per} 1 all")
    gwtest.wait_until(lambda: b.stored_count(gw) >= min(captured, per * n), 900, 0.5, f"{captured} stored")
    if args.events > captured:
        gw.stop()
        t0 = time.monotonic()
        out["stored"] = grow(gw.db, args.events)
        out["grow_s"] = round(time.monotonic() - t0, 1)
        print(json.dumps({"stored": out["stored"], "grow_s": out["grow_s"]}), flush=True)
        gw.start()
        pin(gw.proc)
        b.wait_online(gw, n, 60 + n // 10)
    if args.idle_cpu:
        out["idle_cpu_now"] = idle_cpu(gw, sim, "now", args.idle_cpu)
    out["rows"] = measure(gw, "now", routes, conns)
    if args.before:
        # The same store and simulator, the other binary; the block's end stops it.
        gw.stop()
        gwtest.GATEWAY = args.before
        for kv in args.now_env:
            gw.env.pop(kv.split("=", 1)[0], None)
        gw.env.update(dict(kv.split("=", 1) for kv in args.before_env))
        gw.start()
        pin(gw.proc)
        b.wait_online(gw, n, 60 + n // 10)
        if args.idle_cpu:
            out["idle_cpu_before"] = idle_cpu(gw, sim, "before", args.idle_cpu)
        out["rows"] += measure(gw, "before", routes, conns)
print(json.dumps(out, indent=1))
