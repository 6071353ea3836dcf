"""End-to-end tests of the attendance report: the real gateway process on a
real SQLite file with two simulated controllers; swipes of two people's
cards inside a window and outside it, granted and denied."""

import csv
import io
import os
import sys
import tempfile
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402


class AttendanceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="gw-attendance-")
        self.addCleanup(self.tmp.cleanup)
        self.sims = {}
        controllers = []
        for name in ("front", "back"):
            sim = gwtest.Sim(self.tmp.name)
            self.addCleanup(sim.stop)
            self.sims[name] = sim
            controllers.append(dict(name=name, udp=f"127.0.0.1:{sim.port}", address=1, timeout_ms=300,
                                    poll_ms=50))
        self.gw = gwtest.Gateway(self.tmp.name, controllers)
        self.gw.start()
        self.addCleanup(self.gw.stop)

    def swipe(self, controller, card, door=1):
        """One swipe, waited for until stored; gives its event."""
        before = len(self.gw.events())
        self.sims[controller].swipe(card, door)
        gwtest.wait_until(lambda: len(self.gw.events()) > before, 20, what="the swipe stored")
        time.sleep(0.01)  # the next event gets a later received_at
        return self.gw.events()[-1]

    def attendance(self, csv_form=False, token=True, **query):
        path = "/api/v1/attendance" + (".csv" if csv_form else "")
        if query:
            path += "?" + urllib.parse.urlencode(query)
        return self.gw.get(path, token=token)

    def test_first_last_counts_filters_csv_and_errors(self):
        gw = self.gw
        # front grants every card; back knows none, so it denies them.
        status, body, _ = gw.put("/api/v1/controllers/front/allow-any-card", {"allow": True})
        self.assertEqual(status, 200, body)
        ada = gw.post("/api/v1/people", {"name": "Ada", "cards": [{"card": 7}, {"card": 8}]})[1]
        eq = gw.post("/api/v1/people", {"name": "=HYPERLINK(\"x\")", "cards": [{"card": 9}]})[1]

        before = self.swipe("front", 7)                 # before the window
        ada_first = self.swipe("front", 8, door=2)      # Ada's other card
        eq_first = self.swipe("back", 9)                # denied
        self.swipe("front", 4242)                       # nobody's card: no row
        eq_last = self.swipe("front", 9, door=3)
        ada_last = self.swipe("back", 7)                # denied
        after = self.swipe("front", 7)                  # after the window
        self.assertEqual([e["granted"] for e in (ada_first, eq_first, eq_last, ada_last)],
                         [True, False, True, False])
        window = {"from": ada_first["received_at"], "to": after["received_at"]}
        self.assertLess(before["received_at"], window["from"])
        self.assertLess(ada_last["received_at"], window["to"])

        def seen(e):
            return {"at": e["received_at"], "controller": e["controller"], "door": e["door"], "event": e["id"]}

        status, body, _ = self.attendance(**window)
        self.assertEqual(status, 200, body)
        self.assertEqual((body["from"], body["to"]), (window["from"], window["to"]))
        # By name: "=..." sorts before "Ada".
        self.assertEqual(body["people"], [
            {"person": {"id": eq["id"], "name": eq["name"]}, "first": seen(eq_first), "last": seen(eq_last),
             "granted": 1, "denied": 1},
            {"person": {"id": ada["id"], "name": "Ada"}, "first": seen(ada_first), "last": seen(ada_last),
             "granted": 1, "denied": 1},
        ])

        # One person, one controller; a read-only token is enough.
        status, body, _ = self.attendance(token=gw.read_token, person=ada["id"], controller="back", **window)
        self.assertEqual(status, 200, body)
        self.assertEqual([(p["person"]["id"], p["first"]["event"], p["last"]["event"], p["granted"], p["denied"])
                          for p in body["people"]], [(ada["id"], ada_last["id"], ada_last["id"], 0, 1)])
        # The default window (the last 24 hours) holds every swipe.
        status, body, _ = self.attendance()
        self.assertEqual(status, 200, body)
        self.assertEqual([(p["person"]["id"], p["first"]["event"], p["last"]["event"]) for p in body["people"]],
                         [(eq["id"], eq_first["id"], eq_last["id"]), (ada["id"], before["id"], after["id"])])

        # The CSV: the same rows; the name that a spreadsheet would run as
        # a formula is written as text.
        status, text, headers = self.attendance(csv_form=True, token=gw.read_token, **window)
        self.assertEqual(status, 200, text)
        self.assertIn('filename="attendance.csv"', headers["Content-Disposition"])
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(rows[0], ["person_id", "person_name", "first_at", "first_controller", "first_door",
                                   "last_at", "last_controller", "last_door", "granted", "denied"])
        self.assertEqual(rows[1:], [
            [str(eq["id"]), "'" + eq["name"], eq_first["received_at"], "back", "1", eq_last["received_at"], "front",
             "3", "1", "1"],
            [str(ada["id"]), "Ada", ada_first["received_at"], "front", "2", ada_last["received_at"], "back", "1",
             "1", "1"],
        ])

        # Bad windows and values: 400 with what is wrong, on both routes.
        cases = [
            ({"from": "2026-12-24T10:00Z", "to": "2026-12-24T09:00Z"}, "before"),
            ({"from": "2026-11-01", "to": "2026-12-03"}, "31 days"),
            ({"from": "2026-01-01"}, "31 days"),  # to: now
            ({"from": "2026-02-30"}, "from"),
            ({"to": "yesterday"}, "to"),
            ({"person": "0"}, "person"),
            ({"controller": "no such!"}, "controller"),
            ({"limit": "5"}, "limit"),
        ]
        for query, words in cases:
            for csv_form in (False, True):
                with self.subTest(query=query, csv=csv_form):
                    status, body, _ = self.attendance(csv_form=csv_form, **query)
                    self.assertEqual(status, 400, body)
                    self.assertIn(words, body["error"] if isinstance(body, dict) else body)
        # A window of exactly 31 days is taken.
        self.assertEqual(self.attendance(**{"from": "2026-11-02", "to": "2026-12-03"})[0], 200)
        # Without a token: 401.
        self.assertEqual(self.attendance(token=None)[0], 401)


if __name__ == "__main__":
    unittest.main()
