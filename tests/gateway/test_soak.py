"""A soak of the gateway: steady swipes at every controller (two behind one
UDP port, two on a pseudo-terminal), API reads, a door command now and then
and an event-stream client, for VIREDE_SOAK_S seconds (60 by default;
VIREDE_LONG=1: one hour).  The gateway's resident memory and open file
descriptors are sampled all along: the last window (a minute, or a quarter
of a short run) must not have grown past the first one.  At the end every
logged record is stored once and reached the stream client, in id order.

The gateway runs with MALLOC_ARENA_MAX=2 (as the shipped systemd unit
should): otherwise glibc gives each of the ~75 request threads a heap of its
own as it first serves, and resident memory climbs for minutes before it
levels off, which would hide a real leak in a short run.
VIREDE_SOAK_ARENAS=default leaves glibc's default.

The figures go to standard error and to $VIREDE_ARTEFACTS/soak.json."""

import json
import os
import random
import statistics
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

LONG = os.environ.get("VIREDE_LONG") == "1"
DURATION = float(os.environ.get("VIREDE_SOAK_S", 3600 if LONG else 60))
RATE = 5            # cards per second at each controller
SAMPLE_S = 2.0
ARENAS = os.environ.get("VIREDE_SOAK_ARENAS", "2")
NAMES = gwtest.SHARED_NAMES


class Soak(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vgw-soak-")
        self.addCleanup(self.dir.cleanup)
        self.sim = gwtest.Sim(self.dir.name, ports=2, serial=True, args=["--controllers", "2"])
        self.addCleanup(self.sim.stop)
        controllers = gwtest.shared_link_controllers(self.sim, poll_ms=100)
        env = {} if ARENAS == "default" else {"MALLOC_ARENA_MAX": ARENAS}
        self.gw = gwtest.Gateway(self.dir.name, controllers, env=env)
        self.addCleanup(self.gw.stop)

    def reader(self, stop, counts, rng):
        """API reads as a dashboard would make them, and a door opened now
        and then; every answer must be a success."""
        paths = ["/api/v1/controllers", "/api/v1/controllers/udp-1", "/metrics", "/readyz",
                 "/api/v1/events?limit=100", "/api/v1/events?controller=tty-2&limit=10"]
        next_door = time.monotonic() + 5
        while not stop.is_set():
            if time.monotonic() >= next_door:
                status = self.gw.post(f"/api/v1/controllers/{rng.choice(NAMES)}/doors/2/open")[0]
                next_door = time.monotonic() + 5
            else:
                path = rng.choice(paths)
                if "after" not in path and path.startswith("/api/v1/events"):
                    path += f"&after={rng.randint(0, max(1, counts['last']))}"
                status, body, _ = self.gw.get(path)
                if path.startswith("/api/v1/events?limit") and status == 200 and body["events"]:
                    counts["last"] = max(counts["last"], body["events"][-1]["id"])
            counts["requests"] += 1
            if status != 200:
                counts["failed"].append(status)
            stop.wait(0.05)

    def test_memory_and_descriptors_stay_flat(self):
        gw = self.gw.start()
        pid = gw.proc.pid
        stream = gwtest.SseCollector(gw)
        self.addCleanup(stream.close)
        rng = random.Random(int(os.environ.get("VIREDE_TEST_SEED", "15")))
        stop = threading.Event()
        counts = {"requests": 0, "failed": [], "last": 0}
        reader = threading.Thread(target=self.reader, args=(stop, counts, rng), daemon=True)
        self.sim.command(f"swipe-rate {RATE} all")
        reader.start()
        samples = []  # (seconds since start, VmRSS KiB, descriptors)
        start = time.monotonic()
        try:
            while time.monotonic() - start < DURATION:
                rss, fds = gwtest.proc_usage(pid)
                samples.append((time.monotonic() - start, rss, fds))
                time.sleep(SAMPLE_S)
        finally:
            stop.set()
            self.sim.command("swipe-rate 0 all")
            reader.join(30)
        gwtest.wait_until(lambda: gwtest.sim_count(self.sim, "log-count all") == 0, 60, 0.2,
                          "the logs drained")
        logged = gwtest.assert_exactly_once(self, self.sim, gw, NAMES)
        stored = [r[0] for r in gwtest.sqlite_rows(gw.db, "SELECT id FROM events ORDER BY id")]
        gwtest.wait_until(lambda: len(stream.ids) >= len(stored), 30, what="the stream caught up")
        stream.close()
        self.assertEqual(stream.ids, stored, "the stream missed, repeated or reordered events")
        self.assertEqual(counts["failed"], [], "API requests that failed during the soak")

        # The first window starts after a warm-up (the SQLite page caches,
        # the request threads' first use); both windows are as long.
        window = min(60.0, DURATION / 4)
        warm = min(10.0, DURATION / 6)
        first = [s for s in samples if warm <= s[0] < warm + window]
        last = [s for s in samples if s[0] >= samples[-1][0] - window]
        figures = {
            "duration_s": round(samples[-1][0]), "window_s": window, "records": logged,
            "malloc_arena_max": ARENAS,
            "requests": counts["requests"], "stream_reconnects": stream.reconnects,
            "rss_kib_first": [min(s[1] for s in first), max(s[1] for s in first)],
            "rss_kib_last": [min(s[1] for s in last), max(s[1] for s in last)],
            "fds_first": [min(s[2] for s in first), max(s[2] for s in first)],
            "fds_last": [min(s[2] for s in last), max(s[2] for s in last)],
        }
        print(f"\nsoak: {json.dumps(figures)}", file=sys.stderr)
        os.makedirs(gwtest.ARTEFACTS, exist_ok=True)
        with open(os.path.join(gwtest.ARTEFACTS, "soak.json"), "w") as f:
            json.dump(dict(figures, samples=samples), f)
        # Descriptors: the same connections open at any time (a few for
        # requests in flight); memory: the median of the last window within
        # 8 MiB or 10 % of the first one's.
        self.assertLessEqual(figures["fds_last"][1], figures["fds_first"][1] + 4, "descriptors grew")
        rss_first = statistics.median(s[1] for s in first)
        rss_last = statistics.median(s[1] for s in last)
        if gwtest.sanitized(pid):
            print("sanitizer build: memory reported, not checked", file=sys.stderr)
            rss_last = rss_first
        self.assertLessEqual(rss_last, rss_first + max(8192, rss_first / 10),
                             f"resident memory grew from {rss_first} KiB to {rss_last} KiB")
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
