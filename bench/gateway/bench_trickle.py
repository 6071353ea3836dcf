#!/usr/bin/env python3
"""Normal requests while clients trickle their headers.

  bench_trickle.py [--trickle 500] [--seconds 12] [--routes healthz,controllers,events]
                   [--server-cores 8-12] [--client-cores 13-14]

A gateway with 50 controllers (pinned to --server-cores).  For each route: wrk at 16 connections
(pinned to --client-cores) alone, then the same wrk while --trickle clients (one asyncio process,
on the client cores) each send a request line and then one header byte a second, opening a new
connection whenever the gateway closes theirs (408 at http.header_timeout_s), until the run ends.
Reported: wrk's rate and p50/p99/max with and without the trickle, and how many trickling
connections the gateway ended.  Bounded: every run lasts --seconds.  Prints its figures; asserts
nothing."""
import argparse, asyncio, json, os, re, subprocess, sys, tempfile, threading, time
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_gateway as b, gwtest

ap = argparse.ArgumentParser()
ap.add_argument("--trickle", type=int, default=500)
ap.add_argument("--seconds", type=int, default=12)
ap.add_argument("--routes", default="healthz,controllers,events")
ap.add_argument("--server-cores", default="8-12")
ap.add_argument("--client-cores", default="13-14")
args = ap.parse_args()
ROUTES = {"healthz": "/healthz", "controllers": "/api/v1/controllers", "events": "/api/v1/events?limit=100"}


def wrk(port, path, token):
    r = subprocess.run(["taskset", "-c", args.client_cores, "wrk", "-d", f"{args.seconds}s", "-t", "2", "-c", "16",
                        "--timeout", "10s", "--latency", "-H", f"Authorization: Bearer {token}",
                        f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=args.seconds + 60)
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)", r.stdout, re.M))
    mx = re.search(r"Latency\s+\S+\s+\S+\s+(\S+)", r.stdout)
    return {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1)), "p50": lat.get("50"),
            "p99": lat.get("99"), "max": mx.group(1) if mx else None,
            "socket_errors": (re.search(r"Socket errors: (.*)", r.stdout) or [None, ""])[1]}


def trickle(port, n, until, stats):
    async def one():
        while time.time() < until:
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port)
            except OSError:
                stats["connect_errors"] += 1
                await asyncio.sleep(0.5)
                continue
            stats["opened"] += 1
            try:
                w.write(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ")
                await w.drain()
                while time.time() < until:
                    w.write(b"a")
                    await w.drain()
                    try:
                        data = await asyncio.wait_for(r.read(4096), 1.0)
                    except asyncio.TimeoutError:
                        continue
                    if not data:
                        break
                    if b" 408 " in data[:16]:
                        stats["refused_408"] += 1
                    break
                stats["closed_by_gateway"] += time.time() < until
            except (ConnectionError, OSError):
                stats["closed_by_gateway"] += 1
            finally:
                w.close()

    async def main():
        await asyncio.gather(*(one() for _ in range(n)))
    asyncio.run(main())


b.raise_nofile()
d = tempfile.mkdtemp(prefix="perftrickle-")
out = {"args": vars(args), "rows": []}
with b.running(d, 50, "trickle") as (sim, gw):
    subprocess.run(["taskset", "-a", "-p", "-c", args.server_cores, str(gw.proc.pid)], capture_output=True)
    b.wait_online(gw, 50, 60)
    sim.command("swipe-burst 20 1 all")
    gwtest.wait_until(lambda: b.stored_count(gw) >= 1000, 120, 0.5, "1000 stored")
    for name in args.routes.split(","):
        alone = wrk(gw.port, ROUTES[name], gw.token)
        stats = {"opened": 0, "closed_by_gateway": 0, "refused_408": 0, "connect_errors": 0}
        until = time.time() + args.seconds + 3
        t = threading.Thread(target=trickle, args=(gw.port, args.trickle, until, stats))
        t.start()
        time.sleep(2)  # every trickling connection open first
        busy = wrk(gw.port, ROUTES[name], gw.token)
        t.join(timeout=args.seconds + 60)
        row = {"route": name, "alone": alone, "with_trickle": busy, "trickle": stats}
        out["rows"].append(row)
        print(json.dumps(row), flush=True)
print(json.dumps(out, indent=1))
