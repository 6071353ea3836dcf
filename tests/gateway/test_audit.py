"""End-to-end tests of the audit trail people read, retention and a
person's export and erasure: the real gateway process on a real SQLite file
with the simulator."""

import csv
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402


class AuditTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="gw-audit-")
        self.addCleanup(self.tmp.cleanup)
        self.sim = gwtest.Sim(self.tmp.name)
        self.addCleanup(self.sim.stop)
        self.controllers = [dict(name="front", udp=f"127.0.0.1:{self.sim.port}", address=1,
                                 timeout_ms=300, poll_ms=50)]

    def gateway(self, extra=""):
        gw = gwtest.Gateway(self.tmp.name, self.controllers, extra=extra)
        gw.start()
        self.addCleanup(gw.stop)
        return gw

    def swipes(self, gw, cards):
        before = len(gw.events())
        for c in cards:
            self.sim.swipe(c)
        gwtest.wait_until(lambda: len(gw.events()) >= before + len(cards), 20, what="events stored")

    def test_audit_route_filters_pages_and_csv(self):
        gw = self.gateway()
        self.assertEqual(gw.put("/api/v1/groups/staff", {"controllers": ["front"]})[0], 201)
        status, ada, _ = gw.post("/api/v1/people", {"name": "Ada", "cards": [{"card": 7}]})
        self.assertEqual(status, 201)
        self.assertEqual(gw.put(f"/api/v1/people/{ada['id']}", {"name": "Ada B", "cards": [{"card": 7}]})[0], 200)
        self.assertEqual(gw.post("/api/v1/people", {"name": 5})[0], 400)
        self.assertEqual(gw.post("/api/v1/people", {"name": "X"}, token=gw.read_token)[0], 403)

        status, page, _ = gw.get("/api/v1/audit?actor=test")
        self.assertEqual(status, 200, page)
        entries = page["entries"]
        self.assertEqual([(e["method"], e["route"], e["status"]) for e in entries],
                         [("PUT", "/api/v1/groups/staff", 201), ("POST", "/api/v1/people", 201),
                          ("PUT", f"/api/v1/people/{ada['id']}", 200), ("POST", "/api/v1/people", 400)])
        put = entries[2]
        self.assertEqual((put["role"], put["client"], put["subject"]), ("admin", "127.0.0.1", f"person:{ada['id']}"))
        self.assertEqual(put["arguments"]["before"]["name"], "Ada")
        self.assertEqual(put["arguments"]["after"]["name"], "Ada B")
        self.assertEqual(entries[1]["subject"], f"person:{ada['id']}")
        self.assertEqual(entries[3]["outcome"], "bad input")
        # The read-only token's refusal is recorded under its name.
        self.assertEqual([(e["outcome"], e["role"]) for e in gw.get("/api/v1/audit?actor=reader")[1]["entries"]],
                         [("forbidden", "viewer")])
        # Filters: action, times, pages both ways.
        self.assertEqual(len(gw.get("/api/v1/audit?action=groups")[1]["entries"]), 1)
        self.assertEqual(gw.get("/api/v1/audit?from=2999-01-01")[1]["entries"], [])
        self.assertEqual(len(gw.get("/api/v1/audit?until=2999-01-01")[1]["entries"]), 5)
        first = gw.get("/api/v1/audit?limit=2")[1]
        self.assertTrue(first["more"])
        rest = gw.get(f"/api/v1/audit?after={first['next']}")[1]["entries"]
        self.assertEqual(len(rest), 3)
        newest = gw.get("/api/v1/audit?order=desc&limit=1")[1]["entries"]
        self.assertEqual(newest[0]["id"], rest[-1]["id"])
        for bad in ("limit=0", "from=yesterday", "order=up", "after=-1", "actor=" + "x" * 201):
            self.assertEqual(gw.get("/api/v1/audit?" + bad)[0], 400, bad)
        self.assertEqual(gw.get("/api/v1/audit", token=None)[0], 401)

        status, text, headers = gw.get("/api/v1/audit.csv?actor=test")
        self.assertEqual(status, 200)
        self.assertIn("text/csv", headers["Content-Type"])
        rows = list(csv.DictReader(io.StringIO(text)))
        self.assertEqual([r["route"] for r in rows], [e["route"] for e in entries])
        self.assertEqual(rows[2]["role"], "admin")
        self.assertIn('"before"', rows[2]["arguments"])

    def test_export_and_erase_of_a_person(self):
        gw = self.gateway()
        self.assertEqual(gw.put("/api/v1/groups/staff", {"controllers": ["front"]})[0], 201)
        ada = gw.post("/api/v1/people", {"name": "Ada", "cards": [{"card": 7}, {"card": 8}],
                                         "groups": ["staff"]})[1]
        bob = gw.post("/api/v1/people", {"name": "Bob", "cards": [{"card": 9}]})[1]
        self.swipes(gw, [7, 9, 8, 7, 9])

        status, doc, headers = gw.get(f"/api/v1/people/{ada['id']}/export")
        self.assertEqual(status, 200, doc)
        self.assertIn("attachment", headers.get("Content-Disposition", ""))
        self.assertEqual(doc["person"]["name"], "Ada")
        self.assertEqual([c["card"] for c in doc["cards"]], [7, 8])
        self.assertEqual([g["name"] for g in doc["groups"]], ["staff"])
        self.assertEqual(sorted(e["card"] for e in doc["events"]), [7, 7, 8])
        self.assertEqual([a["route"] for a in doc["audit"]], ["/api/v1/people"])
        self.assertEqual(gw.get("/api/v1/people/999/export")[0], 404)
        self.assertEqual(gw.get("/api/v1/people/abc/export")[0], 400)
        self.assertEqual(gw.get(f"/api/v1/people/{ada['id']}/export", token=gw.read_token)[0], 403)

        self.assertEqual(gw.post(f"/api/v1/people/{ada['id']}/erase", {"x": 1})[0], 400)
        status, answer, _ = gw.post(f"/api/v1/people/{ada['id']}/erase")
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["cards"], answer["events"], len(answer["marks"])), (2, 3, 2))
        self.assertEqual(gw.get(f"/api/v1/people/{ada['id']}")[0], 404)
        self.assertEqual(gw.post(f"/api/v1/people/{ada['id']}/erase")[0], 404)
        # The events stay, without her cards: card null, raw without them,
        # one mark per card.
        events = gw.events()
        self.assertEqual(len(events), 5)
        self.assertEqual([e["card"] for e in events], [None, 9, None, None, 9])
        for e in events:
            if e["card"] is None:
                self.assertEqual(e["raw"][:8], "00000000")
        self.assertEqual(gw.get("/api/v1/events?card=7")[1]["events"], [])
        marks = gwtest.sqlite_rows(gw.db, "SELECT card_mark, count(*) FROM events WHERE card_mark IS NOT NULL "
                                          "GROUP BY card_mark ORDER BY card_mark")
        self.assertEqual([(m, n) for m, n in marks], [(answer["marks"][0], 2), (answer["marks"][1], 1)])
        # Bob is untouched; the erasure is in the audit without her name or cards.
        self.assertEqual(gw.get(f"/api/v1/people/{bob['id']}")[1]["cards"][0]["card"], 9)
        entry = [e for e in gw.get("/api/v1/audit?action=erase")[1]["entries"] if e["status"] == 200][0]
        self.assertEqual((entry["outcome"], entry["subject"]), ("accepted", f"person:{ada['id']}"))
        self.assertNotIn("Ada", str(entry["arguments"]))
        self.assertEqual(entry["arguments"]["marks"], answer["marks"])
        export = gw.get("/api/v1/audit?action=export")[1]["entries"]
        self.assertEqual([e["status"] for e in export], [200, 404, 400, 403])

    def test_retention_keeps_what_an_outbox_needs_and_the_chain_verifies(self):
        secret = os.path.join(self.tmp.name, "secret")
        with open(secret, "w") as f:
            f.write("s3cret\n")
        os.chmod(secret, 0o600)
        # A webhook whose receiver is down: its outbox stays behind.
        hook = (f'[[webhook]]\nurl = "http://127.0.0.1:9/hook"\nsecret_file = "{secret}"\n'
                'kinds = ["events"]\n')
        retention = "[retention]\nevents_days = 30\naudit_days = 60\nbatch_rows = 2\n"
        gw = self.gateway(retention + hook)
        self.swipes(gw, [1, 2, 3, 4, 5])
        gw.put("/api/v1/groups/staff", {"controllers": ["front"]})
        ids = [e["id"] for e in gw.events()]
        # The first three events and the first audit entries are made old.
        import sqlite3
        con = sqlite3.connect(gw.db, timeout=10)
        with con:
            con.execute("UPDATE events SET received_at = '2020-01-01T00:00:00.000Z' WHERE id <= ?", (ids[2],))
        con.close()
        status, report, _ = gw.post("/api/v1/retention/run")
        self.assertEqual(status, 200, report)
        self.assertEqual(report["removed"]["events"], 0, "the webhook has delivered nothing")
        self.assertEqual(len(gw.events()), 5)
        gw.stop()

        # Without the webhook, exactly the three old events go.
        with open(gw.config) as f:
            text = f.read()
        with open(gw.config, "w") as f:
            f.write(text.replace(hook, ""))
        gw.start()
        status, report, _ = gw.post("/api/v1/retention/run")
        self.assertEqual(status, 200, report)
        self.assertEqual(report["removed"]["events"], 3)
        self.assertEqual([e["id"] for e in gw.events()], ids[3:])
        self.assertEqual(gwtest.metric(gw, "virede_retention_removed_total", {"table": "events"}), 3)
        self.assertRegex(gw.log_text(), r"retention: removed .*\b0 audit older than")
        self.assertIn("3 events older than", gw.log_text())
        self.assertEqual(gw.run("audit", "verify").returncode, 0)

    def test_retention_keeps_the_chain_verifiable(self):
        gw = self.gateway("[retention]\naudit_days = 60\nbatch_rows = 2\n")
        for n in range(5):
            self.assertEqual(gw.put(f"/api/v1/groups/g{n}", {"controllers": ["front"]})[0], 201)
        gw.stop()
        # The first three entries aged, as if written long ago: without
        # their hashes (as rows of a store from before the chain), so that
        # the next opening chains them over again with their times.
        import sqlite3
        con = sqlite3.connect(gw.db, timeout=10)
        with con:
            con.execute("UPDATE audit SET at = '2020-01-01T00:00:00.000Z' WHERE id <= 3")
            con.execute("UPDATE audit SET hash = NULL")
        con.close()
        gw.start()
        self.assertEqual(gw.run("audit", "verify").returncode, 0)
        r = gw.run("retention", "run")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("audit: removed 3", r.stdout)
        v = gw.run("audit", "verify")
        self.assertEqual(v.returncode, 0, v.stdout)
        self.assertIn("ok", v.stdout)
        # An edited entry after retention is still found.
        con = sqlite3.connect(gw.db, timeout=10)
        with con:
            con.execute("UPDATE audit SET client = '10.9.9.9' WHERE id = (SELECT max(id) FROM audit)")
        con.close()
        self.assertEqual(gw.run("audit", "verify").returncode, 1)


if __name__ == "__main__":
    unittest.main()
