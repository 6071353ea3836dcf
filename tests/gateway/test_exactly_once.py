"""Exactly once across kill -9: swipes arrive while the gateway is killed
with SIGKILL at random moments and started again, several cycles; at the
end every record that a controller logged is in the SQLite store exactly
once and every controller's log is empty.

Controllers: two behind one UDP port and two on one pseudo-terminal (the
simulator's serial line carries the controllers of its first UDP port, so
the gateway talks to those only through the line), so that both kinds of
shared link are cut in the middle of an exchange."""

import os
import random
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

CYCLES = 6
BURST = 15          # swipes per controller and burst


class ExactlyOnce(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="vgw-once-")
        self.sim = gwtest.Sim(self.dir.name, ports=2, serial=True, args=["--controllers", "2"])
        self.addCleanup(self.sim.stop)
        link = {"timeout_ms": 300, "poll_ms": 50}
        controllers = [
            dict(name="udp-1", udp=f"127.0.0.1:{self.sim.ports[1]}", address=1, **link),
            dict(name="udp-2", udp=f"127.0.0.1:{self.sim.ports[1]}", address=2, **link),
            dict(name="tty-1", serial=self.sim.link, address=1, **link),
            dict(name="tty-2", serial=self.sim.link, address=2, **link),
        ]
        self.gw = gwtest.Gateway(self.dir.name, controllers)
        self.addCleanup(self.gw.stop)
        self.addCleanup(self.dir.cleanup)

    def log_count(self):
        return int(self.sim.command("log-count all").split()[-1])

    def test_every_logged_record_is_stored_once_across_sigkill(self):
        seed = int(os.environ.get("VIREDE_TEST_SEED", time.time_ns() % 1_000_000))
        rng = random.Random(seed)
        print(f"seed {seed}", file=sys.stderr)
        cards = 10_000
        for cycle in range(CYCLES):
            self.gw.start()
            # Swipes while it drains, then a kill at a random moment: during
            # a drain, between a commit and its acknowledgement, or idle.
            for _ in range(rng.randint(1, 3)):
                self.sim.command(f"swipe-burst {BURST} 1 all card={cards}")
                cards += BURST
                time.sleep(rng.uniform(0.0, 0.4))
            time.sleep(rng.uniform(0.0, 1.0))
            self.assertEqual(self.gw.kill(), -9, f"cycle {cycle}")
            # Swipes while it is down wait in the controllers' logs.
            if rng.random() < 0.5:
                self.sim.command(f"swipe-burst {BURST} 2 all card={cards}")
                cards += BURST

        self.gw.start()
        gwtest.wait_until(lambda: self.log_count() == 0, 90, 0.2, "every log drained")
        self.assertEqual(self.gw.stop(), 0)

        logged = int(self.sim.command("logged-total").split()[-1])
        rows = gwtest.sqlite_rows(self.gw.db, "SELECT controller, tag, hex(raw) FROM events")
        print(f"{logged} records logged, {len(rows)} stored", file=sys.stderr)
        self.assertEqual(len(rows), logged, "stored events against records logged")
        self.assertEqual(len(set(rows)), len(rows), "an event stored twice")
        # Tags run 1, 2, ... per controller: none missing, none twice.
        for name in ("udp-1", "udp-2", "tty-1", "tty-2"):
            tags = sorted(tag for c, tag, _ in rows if c == name)
            self.assertEqual(tags, list(range(1, len(tags) + 1)), name)
            self.assertGreater(len(tags), 0, name)
        self.assertEqual(self.log_count(), 0)


if __name__ == "__main__":
    unittest.main()
