"""virede-gateway at start and on SIGHUP: a gateway that cannot listen
reads no controller, and a token file that cannot be used at SIGHUP leaves
the tokens in force."""

import os
import shutil
import signal
import socket
import tempfile
import unittest

import gwtest


class Start(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="gw-start-")
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            p.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_a_port_in_use_exits_before_any_record_is_read(self):
        sim = gwtest.Sim(self.dir)
        self.procs.append(sim)
        sim.command("swipe-burst 50 1 all")
        waiting = gwtest.sim_count(sim, "log-count all")
        self.assertEqual(waiting, 50)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            gw = gwtest.Gateway(self.dir, [{"name": "front", "udp": f"127.0.0.1:{sim.port}",
                                            "poll_ms": 10}], listen=f"127.0.0.1:{port}")
            self.procs.append(gw)
            for _ in range(3):  # as systemd's Restart=on-failure would
                gw.start(wait=False)
                self.assertEqual(gw.proc.wait(30), 1)
                gw.stop()
        self.assertIn(f"cannot listen on 127.0.0.1:{port}", gw.log_text())
        self.assertEqual(gwtest.sim_count(sim, "log-count all"), waiting, "records acknowledged")
        self.assertEqual(gwtest.sqlite_rows(gw.db, "SELECT count(*) FROM events"), [(0,)])
        self.assertNotIn("front", gw.log_text(), "the controller was used")

    def test_sighup_with_an_unusable_token_file_keeps_the_tokens(self):
        gw = gwtest.Gateway(self.dir, []).start()
        self.procs.append(gw)
        self.assertIn("warning no [[controller]]", gw.log_text())
        tokens = os.path.join(self.dir, "tokens")

        # A token made after the start: 401, and the answer says how to
        # bring it into force.
        late = gw.new_token("late")
        status, body, _ = gw.get("/api/v1/whoami", token=late)
        self.assertEqual((status, body["outcome"]), (401, "unauthorized"), body)
        self.assertIn("SIGHUP", body["error"])
        self.assertIn("systemctl reload virede-gateway", body["error"])

        def hup_and_wait_for(text):
            before = gw.log_text().count(text)
            os.kill(gw.proc.pid, signal.SIGHUP)
            gwtest.wait_until(lambda: gw.log_text().count(text) > before, 10, what=text)
            return next(l for l in reversed(gw.log_text().splitlines()) if text in l)

        for what, spoil, mend, text in (
                ("missing", lambda: os.rename(tokens, tokens + ".away"),
                 lambda: os.rename(tokens + ".away", tokens), "cannot read the token file"),
                ("writable by all", lambda: os.chmod(tokens, 0o666), lambda: os.chmod(tokens, 0o600),
                 "permissions 0666 of the token file")):
            with self.subTest(what):
                spoil()
                line = hup_and_wait_for(text)
                self.assertIn(" error ", line)
                self.assertIn("the tokens in force stay", line)
                self.assertEqual(gw.get("/api/v1/whoami")[0], 200)
                self.assertEqual(gw.get("/api/v1/whoami", token=late)[0], 401)
                mend()
        hup_and_wait_for("token file read again")
        self.assertEqual(gw.get("/api/v1/whoami", token=late)[0], 200)
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
