#!/usr/bin/env python3
"""wrk (Debian wrk) at 1, 16, 128 and 1024 connections for /healthz, /controllers and a page of
100 events at 10 000 events, each against virede_gateway_page_baseline serving the route's captured
answer; with --idle first the fdatasync count (strace) and write bytes of an idle gateway at 1000
controllers.  Bounded: 4 s per wrk run.  Prints its figures; asserts nothing."""
import contextlib, sys, os, json, subprocess, time, tempfile, re
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_gateway as b, gwtest
b.raise_nofile()
d = tempfile.mkdtemp(prefix="perfev-")
out = {}
WRK = ["taskset", "-c", "13-14", "wrk", "-d", "4s", "--timeout", "10s", "--latency"]
def wrk(port, path, conns, token):
    r = subprocess.run(WRK + ["-t", str(min(2, conns)), "-c", str(conns), "-H", f"Authorization: Bearer {token}", f"http://127.0.0.1:{port}{path}"],
                       capture_output=True, text=True, timeout=60)
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(\w+)", r.stdout)
    errs = re.search(r"Non-2xx or 3xx responses: (\d+)", r.stdout)
    sock = re.search(r"Socket errors: (.*)", r.stdout)
    return {"rps": rps, "p99": p99.group(1) + p99.group(2) if p99 else None,
            "non2xx": int(errs.group(1)) if errs else 0, "socket_errors": sock.group(1) if sock else ""}
# idle fdatasync at 1000 controllers
with (b.running(d, 1000, "idle1000") if "--idle" in sys.argv else contextlib.nullcontext((None, None))) as (sim, gw):
  if sim:
    b.wait_online(gw, 1000, 160)
    time.sleep(3)
    pid = gw.proc.pid
    io0 = open(f"/proc/{pid}/io").read()
    r = subprocess.run(["timeout", "-s", "INT", "10", "strace", "-c", "-f", "-e", "trace=fdatasync,fsync", "-p", str(pid)],
                       capture_output=True, text=True)
    io1 = open(f"/proc/{pid}/io").read()
    def wb(t): return int(re.search(r"write_bytes: (\d+)", t).group(1))
    out["idle_1000"] = {"strace": r.stderr[-800:], "write_bytes_per_s": (wb(io1) - wb(io0)) / 10}
print(json.dumps(out, indent=1), flush=True)
with b.running(d, 50, "wrk") as (sim, gw):
    b.wait_online(gw, 1, 30)
    sim.command("swipe-burst 200 1 all")
    gwtest.wait_until(lambda: b.stored_count(gw) >= 10000, 900, 0.5, "10000 stored")
    page = "/api/v1/events?limit=100"
    import urllib.request
    for name, path in (("healthz", "/healthz"), ("controllers", "/api/v1/controllers"), ("events", page)):
        req = urllib.request.Request(gw.url + path, headers={"Authorization": f"Bearer {gw.token}"})
        body = urllib.request.urlopen(req, timeout=30).read()
        f = os.path.join(d, name + ".body"); open(f, "wb").write(body)
        base = subprocess.Popen(["taskset", "-c", "8-12", b.PAGE_BASELINE, "--body", f], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            bport = int(base.stdout.readline().split()[1])
            for c in (1, 16, 128, 1024):
                g = wrk(gw.port, path, c, gw.token); s = wrk(bport, path, c, gw.token)
                out.setdefault("wrk_10k", []).append({"route": name, "connections": c, "gateway": g, "baseline": s,
                                                      "ratio": round(g["rps"] / s["rps"], 3)})
                print(out["wrk_10k"][-1], flush=True)
        finally:
            base.stdin.close(); base.wait(timeout=30)
print(json.dumps(out, indent=1))
