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
        self.gw = gwtest.Gateway(self.dir.name, gwtest.shared_link_controllers(self.sim))
        self.addCleanup(self.gw.stop)
        self.addCleanup(self.dir.cleanup)

    def test_every_logged_record_is_stored_once_across_sigkill(self):
        seed = int(os.environ.get("VIREDE_TEST_SEED", time.time_ns() % 1_000_000))
        print(f"seed {seed}", file=sys.stderr)
        gwtest.kill_cycles(self, self.sim, self.gw, random.Random(seed), CYCLES, BURST)

        self.gw.start()
        gwtest.wait_until(lambda: gwtest.sim_count(self.sim, "log-count all") == 0, 90, 0.2,
                          "every log drained")
        self.assertEqual(self.gw.stop(), 0)
        logged = gwtest.assert_exactly_once(self, self.sim, self.gw, gwtest.SHARED_NAMES)
        print(f"{logged} records logged and stored once", file=sys.stderr)
        for name in gwtest.SHARED_NAMES:  # every link carried records
            rows = gwtest.sqlite_rows(self.gw.db, "SELECT id FROM events WHERE controller = ?",
                                      (name,))
            self.assertGreater(len(rows), 0, name)


if __name__ == "__main__":
    unittest.main()
