"""The store's files, end to end: their modes whatever the umask, a store
deleted under the running gateway (nothing acknowledged from then on, and
nothing lost once it is restored), a controller's store error cleared once
the store is back, and the systemd unit as systemd reads it."""

import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
UNIT = os.path.join(ROOT, "gateway", "packaging", "virede-gateway.service")
LINK = {"timeout_ms": 300, "poll_ms": 50}
NAMES = ("c-1", "c-2")


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vgw-files-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name

    def gateway(self, umask=None, workdir=None):
        workdir = workdir or self.dir
        self.sim = gwtest.Sim(workdir, args=["--controllers", str(len(NAMES))])
        self.addCleanup(self.sim.stop)
        controllers = [dict(name=name, udp=f"127.0.0.1:{self.sim.port}", address=a, **LINK)
                       for a, name in enumerate(NAMES, 1)]
        self.gw = gwtest.Gateway(workdir, controllers)
        self.addCleanup(self.gw.stop)
        old = os.umask(umask) if umask is not None else None
        try:
            return self.gw.start()
        finally:
            if old is not None:
                os.umask(old)

    def pending(self):
        return gwtest.sim_count(self.sim, "log-count all")

    def drained(self, timeout=60):
        gwtest.wait_until(lambda: self.pending() == 0, timeout, 0.1, "every log drained")


class FileModes(Case):
    def test_the_store_its_wal_and_shm_and_its_folder_are_private_whatever_the_umask(self):
        for umask, files, folder in ((0o000, 0o640, 0o750), (0o022, 0o640, 0o750), (0o077, 0o600, 0o700)):
            with self.subTest(umask=oct(umask)):
                workdir = os.path.join(self.dir, oct(umask))
                os.mkdir(workdir)
                self.gateway(umask, workdir)
                self.sim.command("swipe-burst 3 1 all")
                self.drained()
                modes = {os.path.basename(p): stat.S_IMODE(os.stat(p).st_mode)
                         for p in (self.gw.db, self.gw.db + "-wal", self.gw.db + "-shm")}
                self.assertEqual(modes, dict.fromkeys(modes, files), {k: oct(v) for k, v in modes.items()})
                self.assertEqual(oct(stat.S_IMODE(os.stat(os.path.dirname(self.gw.db)).st_mode)),
                                 oct(folder))


class DeletedStore(Case):
    def test_a_store_deleted_under_the_gateway_takes_no_more_records_and_loses_none(self):
        gw, sim = self.gateway(), self.sim
        sim.command("swipe-burst 20 1 all card=100000")
        self.drained()
        # The files are removed from their folder while cards keep coming;
        # hard links elsewhere keep what the gateway had, to be put back.
        keep = os.path.join(self.dir, "keep")
        os.mkdir(keep)
        sim.command("swipe-rate 20 all card=200000")
        time.sleep(0.5)
        for suffix in ("", "-wal", "-shm"):
            os.link(gw.db + suffix, os.path.join(keep, "virede.db" + suffix))
            os.unlink(gw.db + suffix)
        gwtest.wait_until(lambda: gw.get("/readyz", token=None)[0] == 503, 30, 0.1, "not ready")
        status, body, _ = gw.get("/readyz", token=None)
        self.assertEqual((status, body["ready"], body["store"]), (503, False, False), body)
        self.assertIn("was deleted or replaced while the gateway had it open", body["reason"])
        self.assertIn(gw.db, body["reason"])
        gwtest.wait_until(lambda: "was deleted or replaced" in gw.log_text(), 10, what="the log line")
        self.assertIn(": the store failed, its records wait", gw.log_text())
        self.assertFalse(os.path.exists(gw.db), "an empty store was made in place of the deleted one")

        # From now on every record stays in the controllers' logs.
        logged, waiting = gwtest.sim_count(sim, "logged-total"), self.pending()
        time.sleep(1.5)
        sim.command("swipe-rate 0 all")
        time.sleep(0.5)
        later_logged, later_waiting = gwtest.sim_count(sim, "logged-total"), self.pending()
        self.assertGreater(later_logged, logged, "no cards came in meanwhile")
        self.assertEqual(later_waiting - waiting, later_logged - logged, "records acknowledged")
        self.assertTrue(all(gwtest.controller(gw, n)["last_error"].startswith("store: ") for n in NAMES))

        # Restored (the gateway stopped first) and started again: every
        # record is in the store once.
        gw.stop()
        for suffix in ("", "-wal"):
            os.rename(os.path.join(keep, "virede.db" + suffix), gw.db + suffix)
        gw.start()
        self.drained(90)
        gwtest.assert_exactly_once(self, sim, gw, NAMES)
        self.assertEqual(gw.get("/readyz", token=None)[0], 200)


class StoreErrorClears(Case):
    def test_last_error_is_cleared_once_the_store_takes_records_again(self):
        if not shutil.which("sqlite3"):
            self.skipTest("the sqlite3 shell is not installed")
        gw, sim = self.gateway(), self.sim
        sim.command("swipe-burst 2 1 all")
        self.drained()
        holder = subprocess.Popen(["sqlite3", gw.db], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.addCleanup(gwtest.stop, holder)
        holder.stdin.write(".timeout 5000\nBEGIN EXCLUSIVE;\nSELECT 'held';\n")
        holder.stdin.flush()
        self.assertEqual(holder.stdout.readline().strip(), "held")
        sim.command("swipe-burst 2 1 all")
        gwtest.wait_until(lambda: all(gwtest.controller(gw, n)["last_error"].startswith("store: ")
                                      for n in NAMES), 60, 0.1, "the store error on every controller")
        status, body, _ = gw.get("/readyz", token=None)
        self.assertEqual(status, 503)
        self.assertIn("database is locked", body["reason"])
        holder.stdin.write("ROLLBACK;\n.quit\n")
        holder.stdin.flush()
        holder.wait(30)
        self.drained()
        gwtest.wait_until(lambda: gw.get("/readyz", token=None)[0] == 200, 20, 0.1, "ready again")
        self.assertNotIn("reason", gw.get("/readyz", token=None)[1])
        self.assertEqual({n: gwtest.controller(gw, n)["last_error"] for n in NAMES}, dict.fromkeys(NAMES, ""))


class Unit(unittest.TestCase):
    """The unit as systemd reads it (offline: no service is started)."""

    def setUp(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed (package systemd)")
        with open(UNIT) as f:
            self.text = f.read()

    def test_the_unit_verifies_with_the_built_program(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "virede-gateway.service")
            with open(path, "w") as f:
                f.write(re.sub(r"^ExecStart=\S+", f"ExecStart={gwtest.GATEWAY}", self.text, flags=re.M))
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True,
                               text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            problems = [line for line in r.stderr.splitlines() if "virede-gateway.service" in line]
            self.assertEqual(problems, [])

    def test_the_exposure_score_is_the_one_operations_md_gives(self):
        self.assertRegex(self.text, r"(?m)^UMask=0027$")
        r = subprocess.run(["systemd-analyze", "security", "--offline=yes", UNIT], capture_output=True,
                           text=True, timeout=60)
        score = re.search(r"Overall exposure level for virede-gateway\.service: (\d+\.\d)", r.stdout)
        self.assertIsNotNone(score, r.stdout + r.stderr)
        with open(os.path.join(ROOT, "docs", "OPERATIONS.md")) as f:
            documented = re.search(r"`systemd-analyze security[^`]*` scores it (\d+\.\d)", f.read())
        self.assertIsNotNone(documented, "OPERATIONS.md gives no score")
        self.assertEqual(score.group(1), documented.group(1))


if __name__ == "__main__":
    unittest.main()
