"""SIGKILL at random moments during bursts, with the MQTT outlet on: the
gateway is killed and started again VIREDE_KILL_CYCLES times (10 by default;
VIREDE_LONG=1: 100) while cards arrive at four controllers (two behind one
UDP port, two on a pseudo-terminal).  At the end every record a controller
logged is in the store exactly once, every log is empty, and every stored
event reached a subscriber of a real mosquitto with the JSON the API gives
(repeats after a kill are allowed, gaps are not)."""

import os
import random
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import mqtttest  # noqa: E402

LONG = os.environ.get("VIREDE_LONG") == "1"
CYCLES = int(os.environ.get("VIREDE_KILL_CYCLES", 100 if LONG else 10))
BURST = 15


class SigkillWithMqtt(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vgw-kill-")
        self.addCleanup(self.tmp.cleanup)
        self.broker = mqtttest.Broker(self.tmp.name)
        self.addCleanup(self.broker.stop)
        self.bus = mqtttest.Client(self.broker, ("virede/#",), client_id="kill-watcher", clean=False)
        self.addCleanup(self.bus.close)
        self.sim = gwtest.Sim(self.tmp.name, ports=2, serial=True, args=["--controllers", "2"])
        self.addCleanup(self.sim.stop)
        self.gw = gwtest.Gateway(self.tmp.name, gwtest.shared_link_controllers(self.sim),
                                 extra=mqtttest.mqtt_section(self.broker, keepalive_s=5))
        self.addCleanup(self.gw.stop)

    def drain(self, stall_s=30, cap_s=900):
        """Waits for every log to empty.  The backlog of many short cycles
        takes a while (a link moves about 20 records/s, the protocol's
        pause): only a drain that stops going down fails."""
        best, since, start = None, time.monotonic(), time.monotonic()
        while True:
            left = gwtest.sim_count(self.sim, "log-count all")
            if left == 0:
                return
            now = time.monotonic()
            if best is None or left < best:
                best, since = left, now
            if now - since > stall_s or now - start > cap_s:
                raise AssertionError(f"every log drained: {left} records left, none taken "
                                     f"for {now - since:.0f}s")
            time.sleep(0.5)

    def test_exactly_once_in_the_store_and_no_gap_on_the_bus(self):
        seed = int(os.environ.get("VIREDE_TEST_SEED", time.time_ns() % 1_000_000))
        print(f"\nseed {seed}, {CYCLES} cycles", file=sys.stderr)
        started = time.monotonic()
        gwtest.kill_cycles(self, self.sim, self.gw, random.Random(seed), CYCLES, BURST)

        self.gw.start()
        backlog = gwtest.sim_count(self.sim, "log-count all")
        try:
            self.drain()
        except AssertionError:
            for c in ("1", "2", f"@{self.sim.ports[1]}/1", f"@{self.sim.ports[1]}/2"):
                print(f"log-count {c}: {self.sim.command('log-count ' + c)}", file=sys.stderr)
            print(self.gw.get("/api/v1/controllers")[1], file=sys.stderr)
            print("".join(self.gw.log_text().splitlines(True)[-40:]), file=sys.stderr)
            raise
        stored = self.gw.events()
        by_id = {e["id"]: e for e in stored}

        def complete(_):
            return set(by_id) <= self.bus.event_ids()
        self.bus.wait(complete, 60, "every stored event on the bus")
        self.assertEqual(self.gw.stop(), 0)

        logged = gwtest.assert_exactly_once(self, self.sim, self.gw, gwtest.SHARED_NAMES)
        seen = self.bus.events()
        for e in seen:
            self.assertEqual(e, by_id.get(e["id"]), "an event on the bus differs from the store")
        repeats = len(seen) - len({e["id"] for e in seen})
        print(f"{logged} records logged and stored once, {len(seen)} messages on the bus "
              f"({repeats} repeats), {backlog} waiting at the last start, "
              f"{time.monotonic() - started:.0f} s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
