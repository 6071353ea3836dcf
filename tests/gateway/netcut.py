"""Two gateways on one PostgreSQL and a network cut made with nftables, for
the partition tests (test_partition.py, test_controller_partition.py).
They run in a network namespace of their own: run as a program, a test
re-executes itself under `unshare --net` with only lo up (main()), so that
its rules touch nothing else.  Needs root and nft (nftables), unshare
(util-linux) and ip (iproute2); skipped with the reason otherwise."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import Relay, assignment  # noqa: E402

NETNS_ENV = "VIREDE_PARTITION_NETNS"


def unavailable():
    """Why the test cannot cut a network here, or None."""
    if os.geteuid() != 0:
        return "not root: the nftables rules and the network namespace need root"
    for tool, package in (("nft", "nftables"), ("unshare", "util-linux"), ("ip", "iproute2")):
        if not shutil.which(tool):
            return f"{tool} not found (install {package})"
    if os.environ.get(NETNS_ENV) != "inside":
        if subprocess.run(["unshare", "--net", "true"], capture_output=True).returncode != 0:
            return "unshare --net is refused here"
    return None


def nft(script):
    subprocess.run(["nft", "-f", "-"], input=script, text=True, check=True, capture_output=True)


def main():
    """unittest.main() inside a network namespace of its own."""
    if unavailable() is None and os.environ.get(NETNS_ENV) != "inside":
        os.execvp("unshare", ["unshare", "--net", "--", "env", f"{NETNS_ENV}=inside",
                              sys.executable, *sys.argv])
    if os.environ.get(NETNS_ENV) == "inside":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    unittest.main()


class SplitEstate(gwtest.PostgresEstate):
    """gw-a and gw-b on one database, with controllers that rendezvous
    hashing splits evenly over them; cut() (the test's own) adds the nft
    table TABLE, heal() deletes it."""

    TABLE = None

    def setUp(self):
        why = unavailable()
        if why:
            self.skipTest(why)
        if os.environ.get(NETNS_ENV) != "inside":
            self.skipTest("run as a program (it enters a network namespace of its own)")
        super().setUp()

    def heal(self):
        subprocess.run(["nft", "delete", "table", "inet", self.TABLE], capture_output=True)

    def split(self, ports):
        """A simulator of `ports` controllers (self.sim), named (self.names)
        so that each gateway has half, and a relay in front of them that
        notes the frames through it; the relay."""
        self.sim = gwtest.Sim(self.dir, ports=ports, args=["--controllers", "1", "--rate", "5"])
        self.addCleanup(self.sim.stop)
        share = assignment(["gw-a", "gw-b"], [f"c{i}" for i in range(64)])
        self.names = sorted([n for n, g in share.items() if g == "gw-a"][:ports // 2] +
                            [n for n, g in share.items() if g == "gw-b"][:ports // 2])
        relay = Relay(self.sim.ports)
        self.addCleanup(relay.close)
        return relay

    def controllers(self, via):
        """The controllers' configuration, reached at the ports via."""
        return [{"name": n, "udp": f"127.0.0.1:{p}", "poll_ms": 50, "timeout_ms": 200}
                for n, p in zip(self.names, via)]

    def settle(self, a, b, lease_s):
        """Waits until gw-a (a) and gw-b (b) each hold their share and every
        controller has events stored; the shares ({"gw-a": names, ...})."""
        ids = ["gw-a", "gw-b"]
        share = assignment(ids, self.names)
        mine = {g: {n for n, o in share.items() if o == g} for g in ids}
        self.assertTrue(mine["gw-a"] and mine["gw-b"], f"rendezvous gives each a share: {share}")
        gwtest.wait_until(lambda: self.held(a) == mine["gw-a"] and self.held(b) == mine["gw-b"],
                          8 * lease_s, 0.5, what="each gateway holds its share")
        count = "SELECT count(DISTINCT controller) FROM events"
        gwtest.wait_until(lambda: int(self.sql(count)) == len(self.names), 30, 0.2,
                          what="events of every controller stored")
        return mine

    def assert_each_record_once(self):
        self.sim.command("swipe-rate 0 all")
        gwtest.wait_until(lambda: gwtest.sim_count(self.sim, "log-count all") == 0, 120, 0.2,
                          what="every log drained")
        return gwtest.assert_stored_once(self, self.sim, self.names)
