"""End-to-end tests of people, cards and access groups: the real gateway
process on a real SQLite file, and on a real PostgreSQL server started by
pgtest.py (skipped, saying why, when its binaries are absent)."""

import json
import os
import sys
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import pgtest  # noqa: E402

HEADER = "name,external_id,card,valid_from,valid_until,groups"


def csv_request(gw, path, text, method="POST", content_type="text/csv"):
    req = urllib.request.Request(gw.url + path, data=text.encode(), method=method,
                                 headers={"Authorization": f"Bearer {gw.token}", "Content-Type": content_type})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read().decode())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read().decode())


class AccessBase:
    """The tests, run once per store (the subclasses give the store)."""

    def store(self):
        raise NotImplementedError

    def audit(self, route_like):
        raise NotImplementedError

    def setUp(self):
        self.dir = gwtest.work_dir(self, "gw-access-")
        # No controller answers: these routes never talk to one.
        controllers = [{"name": n, "udp": "127.0.0.1:9", "address": i + 1, "poll_ms": 3600000}
                       for i, n in enumerate(("front", "back", "side"))]
        self.gw = gwtest.Gateway(self.dir, controllers, store=self.store())
        self.gw.start()
        self.addCleanup(self.gw.stop)

    def person(self, name, cards=(), groups=(), **kw):
        body = dict({"name": name, "cards": [{"card": c} for c in cards], "groups": list(groups)}, **kw)
        status, answer, _ = self.gw.post("/api/v1/people", body)
        self.assertEqual(status, 201, answer)
        return answer

    def access(self, controller):
        status, answer, _ = self.gw.get(f"/api/v1/controllers/{controller}/access")
        self.assertEqual(status, 200, answer)
        return [(e["card"], e["value16"], e["value32"], e["valid_from"], e["valid_until"]) for e in answer["entries"]]

    def test_crud_lists_and_computed_access(self):
        gw = self.gw
        self.assertEqual(gw.put("/api/v1/groups/staff", {"controllers": ["front", "back"], "value16": 3,
                                                         "valid_until": "2027-06-30"})[0], 201)
        self.assertEqual(gw.put("/api/v1/groups/night", {"controllers": ["side"], "value32": 70000})[0], 201)
        ada = self.person("Ada Example", cards=[1234, 99], groups=["staff"], valid_until="2027-12-31",
                          external_id="E-1")
        self.assertEqual(ada["cards"], [{"card": 99, "valid_from": None, "valid_until": None},
                                        {"card": 1234, "valid_from": None, "valid_until": None}])
        bob = self.person("Bob Other", cards=[4294967295], groups=["staff", "night"], valid_from="2026-01-01")
        # Card order, the intersection of the periods, the group's values.
        self.assertEqual(self.access("front"), [(99, 3, 0, None, "2027-06-30"), (1234, 3, 0, None, "2027-06-30"),
                                                (4294967295, 3, 0, "2026-01-01", "2027-06-30")])
        self.assertEqual(self.access("side"), [(4294967295, 0, 70000, "2026-01-01", None)])

        # Filters and pages.
        page = gw.get("/api/v1/people?limit=1")[1]
        self.assertEqual(([p["name"] for p in page["people"]], page["more"]), (["Ada Example"], True))
        page = gw.get(f"/api/v1/people?limit=1&after={page['next']}")[1]
        self.assertEqual([p["name"] for p in page["people"]], ["Bob Other"])
        self.assertEqual([p["id"] for p in gw.get("/api/v1/people?q=ADA")[1]["people"]], [ada["id"]])
        self.assertEqual([p["id"] for p in gw.get("/api/v1/people?q=e-1")[1]["people"]], [ada["id"]])
        self.assertEqual([p["id"] for p in gw.get("/api/v1/people?group=night")[1]["people"]], [bob["id"]])
        self.assertEqual([p["id"] for p in gw.get("/api/v1/people?card=1234")[1]["people"]], [ada["id"]])

        # Disabled: nowhere; deleted: gone; a group deleted: its members leave it.
        status, changed, _ = gw.put(f"/api/v1/people/{bob['id']}",
                                    {k: v for k, v in dict(bob, enabled=False).items() if k != "id"})
        self.assertEqual((status, changed["enabled"]), (200, False))
        self.assertEqual([e[0] for e in self.access("front")], [99, 1234])
        self.assertEqual(self.access("side"), [])
        self.assertEqual(gw.request("DELETE", f"/api/v1/people/{bob['id']}")[0], 200)
        self.assertEqual(gw.get(f"/api/v1/people/{bob['id']}")[0], 404)
        self.assertEqual(gw.request("DELETE", "/api/v1/groups/staff")[0], 200)
        self.assertEqual(gw.get(f"/api/v1/people/{ada['id']}")[1]["groups"], [])
        self.assertEqual(self.access("front"), [])

    def test_bad_input_duplicates_and_conflicts(self):
        gw = self.gw
        gw.put("/api/v1/groups/a", {"controllers": ["front"], "value16": 1})
        gw.put("/api/v1/groups/b", {"controllers": ["front", "back"], "value16": 2})
        ada = self.person("Ada", cards=[5], groups=["a"], external_id="X")
        before = gw.get("/api/v1/people")[1]
        for body, status, text in (
                ({"name": "C", "cards": [{"card": 4294967296}]}, 400, "0..4294967295"),
                ({"name": "C", "cards": [{"card": -1}]}, 400, "0..4294967295"),
                ({"name": "C", "valid_from": "2026-02-30"}, 400, "valid_from"),
                ({"name": "C", "valid_from": "2027-01-02", "valid_until": "2027-01-01"}, 400, "after"),
                ({"name": "C", "groups": ["nope", "a"]}, 400, "'nope'"),
                ({"name": "C", "colour": "red"}, 400, "colour"),
                ({"name": "C", "cards": [{"card": 5}]}, 409, "card 5"),
                ({"name": "C", "external_id": "X"}, 409, "external_id 'X'"),
                ({"name": "C", "cards": [{"card": 7}, {"card": 7}]}, 409, "card 7"),
        ):
            with self.subTest(body=body):
                got, answer, _ = gw.post("/api/v1/people", body)
                self.assertEqual(got, status, answer)
                self.assertIn(text, answer["error"])
        self.assertEqual(gw.get("/api/v1/people")[1], before)  # nothing of a refused change stays
        # Joining b gives card 5 value16 2 on front beside a's 1: refused,
        # naming both groups; so is a group change that makes the clash.
        got, answer, _ = gw.put(f"/api/v1/people/{ada['id']}", {"name": "Ada", "external_id": "X",
                                                                "cards": [{"card": 5}], "groups": ["a", "b"]})
        self.assertEqual(got, 409, answer)
        self.assertIn("'a'", answer["error"])
        self.assertIn("'b'", answer["error"])
        self.assertEqual(gw.get(f"/api/v1/people/{ada['id']}")[1]["groups"], ["a"])
        got, answer, _ = gw.put("/api/v1/groups/b", {"controllers": ["front"], "value16": 1})
        self.assertEqual(got, 200, answer)  # b now agrees with a on front
        self.person("Bea", cards=[6], groups=["b"])
        gw.put(f"/api/v1/people/{ada['id']}", {"name": "Ada", "cards": [{"card": 5}], "groups": ["a"]})
        got, answer, _ = gw.put("/api/v1/groups/a", {"controllers": ["front"], "value16": 1})
        self.assertEqual(got, 200, answer)
        got, answer, _ = gw.put("/api/v1/groups/unknown", {"controllers": ["front", "nowhere"]})
        self.assertEqual(got, 400)
        self.assertIn("'nowhere'", answer["error"])
        self.assertEqual(gw.get("/api/v1/groups")[1]["groups"][0]["name"], "a")
        self.assertEqual(gw.get("/api/v1/controllers/nowhere/access")[0], 404)
        self.assertEqual(gw.get("/api/v1/people/0")[0], 400)
        self.assertEqual(gw.request("DELETE", "/api/v1/people/999")[0], 404)

    def test_read_only_token_and_audit_before_after(self):
        gw = self.gw
        gw.put("/api/v1/groups/staff", {"controllers": ["front"]})
        ada = self.person("Ada", cards=[1], groups=["staff"])
        for method, path, body in (("POST", "/api/v1/people", {"name": "Z"}),
                                   ("PUT", f"/api/v1/people/{ada['id']}", {"name": "Z"}),
                                   ("DELETE", f"/api/v1/people/{ada['id']}", None),
                                   ("PUT", "/api/v1/groups/x", {}), ("DELETE", "/api/v1/groups/staff", None)):
            with self.subTest(method=method, path=path):
                self.assertEqual(gw.request(method, path, body=body, token=gw.read_token)[0], 403)
        self.assertEqual(gw.get("/api/v1/people", token=gw.read_token)[0], 200)
        self.assertEqual(gw.get("/api/v1/controllers/front/access", token=gw.read_token)[0], 200)
        self.assertEqual(len(gw.get("/api/v1/people")[1]["people"]), 1)

        gw.put(f"/api/v1/people/{ada['id']}", {"name": "Ada Lovelace", "cards": [{"card": 2}], "groups": ["staff"]})
        rows = self.audit(f"/api/v1/people/{ada['id']}")
        token, method, args, status = rows[-1]
        self.assertEqual((token, method, status), ("test", "PUT", 200))
        args = json.loads(args)
        self.assertEqual((args["before"]["name"], args["before"]["cards"][0]["card"]), ("Ada", 1))
        self.assertEqual((args["after"]["name"], args["after"]["cards"][0]["card"]), ("Ada Lovelace", 2))
        self.assertIn("reader", [r[0] for r in rows])  # the refused write is audited too

    def test_csv_import_all_or_nothing_and_export_round_trip(self):
        gw = self.gw
        gw.put("/api/v1/groups/staff", {"controllers": ["front"]})
        gw.put("/api/v1/groups/lab", {"controllers": ["back"]})
        self.person("Held", cards=[500])
        bad = "\r\n".join([HEADER, "Ada,E1,10,,2027-12-31,staff", "Ada,E1,11,,2027-12-31,staff;lab",
                           "Bob,,x12,,,staff", "Cy,,13,2026-13-01,,", "Dee,,500,,,", "Eve,,14,,,ghosts",
                           "Fay,,10,,,"]) + "\r\n"
        status, answer = csv_request(gw, "/api/v1/people/import", bad)
        self.assertEqual(status, 400, answer)
        self.assertEqual([line["line"] for line in answer["lines"]], [4, 5, 8])
        self.assertEqual(len(gw.get("/api/v1/people")[1]["people"]), 1)  # nothing changed
        # The faults that need the store (a card held by someone else, an
        # unknown group) are line numbered too.
        status, answer = csv_request(gw, "/api/v1/people/import",
                                     "\n".join([HEADER, "Dee,,500,,,", "Eve,,14,,,ghosts"]) + "\n")
        self.assertEqual(status, 400, answer)
        self.assertEqual([line["line"] for line in answer["lines"]], [2, 3])
        self.assertEqual(csv_request(gw, "/api/v1/people/import", HEADER + "\n", content_type="application/json")[0],
                         400)

        good = "\n".join([HEADER, "Ada,E1,10,,2027-12-31,staff", "Ada,E1,11,,2027-12-31,staff;lab",
                          '"Smith, Bob",,12,2026-01-01,,lab', "Held,,,,,", "=1+1,,13,,,lab"]) + "\n"
        status, answer = csv_request(gw, "/api/v1/people/import", good)
        self.assertEqual((status, answer["added"], answer["changed"]), (200, 3, 1), answer)
        self.assertEqual([e[0] for e in self.access("back")], [10, 11, 12, 13])
        self.assertEqual(gw.get("/api/v1/people?card=500")[1]["people"], [])  # Held's cards are the file's
        status, exported, headers = gw.get("/api/v1/people.csv")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/csv"))
        lines = exported.splitlines()
        self.assertEqual(lines[0], HEADER)
        self.assertIn('"Smith, Bob",,12,2026-01-01,,lab', lines)
        # A name a spreadsheet would run as a formula is written as text.
        self.assertIn("'=1+1,,13,,,lab", lines)
        # The export imported again changes nothing.
        status, answer = csv_request(gw, "/api/v1/people/import", exported)
        self.assertEqual((status, answer["added"], answer["changed"], answer["unchanged"]), (200, 0, 0, 4), answer)
        self.assertEqual([p["name"] for p in gw.get("/api/v1/people?card=13")[1]["people"]], ["=1+1"])


class AccessOnSqlite(AccessBase, unittest.TestCase):
    def store(self):
        return 'sqlite = "data/virede.db"'

    def audit(self, route):
        return gwtest.sqlite_rows(self.gw.db, "SELECT token, method, arguments, status FROM audit "
                                              "WHERE route = ? ORDER BY id", (route,))


class AccessOnPostgres(AccessBase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            cls.pg = pgtest.PostgreSQL()
        except pgtest.Unavailable as e:
            raise unittest.SkipTest(str(e))
        cls.pg.start()
        cls.databases = 0

    @classmethod
    def tearDownClass(cls):
        cls.pg.close()

    def store(self):
        type(self).databases += 1
        self.database = f"access{self.databases}"
        self.pg.create_database(self.database)
        return f'postgresql = "{self.pg.uri(self.database)}"'

    def audit(self, route):
        out = self.pg.psql(self.database, "SELECT json_build_array(token, method, arguments, status) FROM audit "
                                          f"WHERE route = '{route}' ORDER BY id")
        return [json.loads(line) for line in out.splitlines() if line.strip().startswith("[")]


if __name__ == "__main__":
    unittest.main()
