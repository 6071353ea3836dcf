#!/usr/bin/env python3
"""Event stream at many subscribers: the delivery time of each event to each subscriber.

  bench_sse.py [--streams 10000] [--events 20] [--procs 8] [--server-cores 8-12]
               [--client-cores 4-7,13-14] [--gap 0.5]

A simulator with one controller and a gateway (pinned to --server-cores).  --procs client
processes (asyncio, pinned to --client-cores) open --streams streams of GET /api/v1/events/stream
between them and read them; then --events swipes are made, --gap seconds apart.  For every
event and every subscriber: the time from the event's received_at (the gateway's clock when it
read the record, before its commit) to the moment its data line arrived at the subscriber, on
the same machine's clock.  Reported: p50, p99 and max over all (event, subscriber) pairs, the
p50 and p99 over events of the time to the last subscriber, the gateway's CPU over the events
and its resident memory with every stream open.  The same run with one stream first: the
baseline.  Bounded: every wait has a deadline.  Prints its figures; asserts nothing."""
import argparse, asyncio, json, multiprocessing as mp, os, re, subprocess, sys, tempfile, time
from datetime import datetime, timezone
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_gateway as b, gwtest

ap = argparse.ArgumentParser()
ap.add_argument("--streams", type=int, default=10000)
ap.add_argument("--events", type=int, default=20)
ap.add_argument("--procs", type=int, default=8)
ap.add_argument("--gap", type=float, default=0.5)
ap.add_argument("--server-cores", default="8-12")
ap.add_argument("--client-cores", default="4-7,13-14")
args = ap.parse_args()


def stamp(text):
    return datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc).timestamp()


async def subscriber(port, token, after, want, found, opened, deadline):
    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 30)
    w.write(f"GET /api/v1/events/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    await w.drain()
    head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 30)
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError(head[:200])
    opened.set_result(True) if not opened.done() else None
    got = {}
    try:
        while len(got) < want and time.time() < deadline:
            line = await asyncio.wait_for(r.readline(), max(0.1, deadline - time.time()))
            if not line:
                break
            if b"data: {" in line:
                now = time.time()
                j = json.loads(line[line.index(b"{"):line.rindex(b"}") + 1])
                if j["id"] > after and j["id"] not in got:
                    got[j["id"]] = now - stamp(j["received_at"])
    except asyncio.TimeoutError:
        pass
    finally:
        w.close()
    found.append(got)


def client(port, token, count, after, want, ready, go, results, timeout):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    async def main():
        found = []
        deadline = time.time() + timeout
        tasks = []
        for start in range(0, count, 250):  # open in batches: a bounded burst of connects
            batch = []
            for _ in range(min(250, count - start)):
                opened = asyncio.get_running_loop().create_future()
                tasks.append(asyncio.create_task(subscriber(port, token, after, want, found, opened, deadline)))
                batch.append(opened)
            await asyncio.wait_for(asyncio.gather(*batch), 60)
        ready.put(count)
        await asyncio.gather(*tasks, return_exceptions=True)
        results.put(found)
    asyncio.run(main())


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))] if values else None


def cpu_s(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def rss_mb(pid):
    return int(re.search(r"VmRSS:\s+(\d+)", open(f"/proc/{pid}/status").read()).group(1)) / 1024


def run(sim, gw, streams, procs):
    after = gwtest.sqlite_rows(gw.db, "SELECT coalesce(max(id), 0) FROM events")[0][0]
    ready, results = mp.Queue(), mp.Queue()
    timeout = 120 + args.events * args.gap
    per = [streams // procs + (1 if i < streams % procs else 0) for i in range(procs)]
    ps = [mp.Process(target=client, args=(gw.port, gw.token, n, after, args.events, ready, None, results, timeout))
          for n in per if n]
    for p in ps:
        p.start()
        subprocess.run(["taskset", "-a", "-p", "-c", args.client_cores, str(p.pid)], capture_output=True)
    opened = sum(ready.get(timeout=180) for _ in ps)
    rss = rss_mb(gw.proc.pid)
    cpu0 = cpu_s(gw.proc.pid)
    t0 = time.monotonic()
    for i in range(args.events):
        sim.command(f"swipe {4000 + i} 1")
        time.sleep(args.gap)
    found = []
    for _ in ps:
        found += results.get(timeout=timeout + 60)
    cpu = cpu_s(gw.proc.pid) - cpu0
    wall = time.monotonic() - t0
    for p in ps:
        p.join(timeout=30)
    pairs = [v for g in found for v in g.values()]
    per_event = {}
    for g in found:
        for k, v in g.items():
            per_event[k] = max(per_event.get(k, 0), v)
    complete = sum(1 for g in found if len(g) >= args.events)
    ms = lambda v: None if v is None else round(v * 1000, 1)
    return {"streams": streams, "opened": opened, "subscribers_with_every_event": complete,
            "deliveries": len(pairs), "expected": streams * args.events,
            "p50_ms": ms(pct(pairs, 0.5)), "p99_ms": ms(pct(pairs, 0.99)), "max_ms": ms(max(pairs, default=None)),
            "last_subscriber_p50_ms": ms(pct(list(per_event.values()), 0.5)),
            "last_subscriber_p99_ms": ms(pct(list(per_event.values()), 0.99)),
            "gateway_cpu_s": round(cpu, 2), "gateway_cpu_share": round(cpu / wall, 3),
            "gateway_rss_mb_open": round(rss, 1)}


b.raise_nofile()
d = tempfile.mkdtemp(prefix="perfsse-")
out = {"args": vars(args)}
with b.running(d, 1, "sse") as (sim, gw):
    subprocess.run(["taskset", "-a", "-p", "-c", args.server_cores, str(gw.proc.pid)], capture_output=True)
    b.wait_online(gw, 1, 30)
    out["rss_mb_idle"] = round(rss_mb(gw.proc.pid), 1)
    out["one"] = run(sim, gw, 1, 1)
    print(json.dumps(out["one"]), flush=True)
    out["many"] = run(sim, gw, args.streams, args.procs)
    print(json.dumps(out["many"]), flush=True)
print(json.dumps(out, indent=1))
