"""End-to-end tests of the card sync: the real gateway keeps the sorted
card lists of the simulator's controllers in step with the people, cards
and groups (the simulator tells what it holds, and answers swipes)."""

import os
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

NAMES = ("front", "back", "side")  # addresses 1, 2, 3 of one simulator port
BOUND = 30  # seconds: the upper time-out of every wait, never a speed check


class SyncTest(unittest.TestCase):
    def setUp(self):
        self.dir = gwtest.work_dir(self, "gw-sync-")
        self.sim = gwtest.Sim(self.dir, args=["--controllers", "3"])
        self.addCleanup(self.sim.stop)
        self.controllers = [{"name": n, "udp": f"127.0.0.1:{self.sim.port}", "address": i + 1,
                             "poll_ms": 50, "timeout_ms": 300} for i, n in enumerate(NAMES)]
        self.gw = self.start_gateway()

    def start_gateway(self):
        gw = gwtest.Gateway(self.dir, self.controllers) if not hasattr(self, "gw") else self.gw
        gw.start()
        self.addCleanup(gw.stop)
        return gw

    # --- helpers ---------------------------------------------------------------------
    def person(self, name, cards, groups):
        status, answer, _ = self.gw.post("/api/v1/people", {"name": name, "cards": [{"card": c} for c in cards],
                                                            "groups": list(groups)})
        self.assertEqual(status, 201, answer)
        return answer

    def group(self, name, controllers, **kw):
        status, answer, _ = self.gw.put(f"/api/v1/groups/{name}", dict({"controllers": list(controllers)}, **kw))
        self.assertIn(status, (200, 201), answer)

    def held(self, name):
        """What the simulator's controller holds: the entries that can be
        granted, in position order, as (position, card, value16, value32)."""
        address = NAMES.index(name) + 1
        c = next(c for c in self.sim.status()["controllers"] if c["address"] == address)
        return [(e["index"], e["card"], e["value16"], e["value32"]) for e in c["sorted_cards"]
                if e["end"] > "2000-01-01"]

    def computed(self, name):
        entries = self.gw.get(f"/api/v1/controllers/{name}/access")[1]["entries"]
        return [(i, e["card"], e["value16"], e["value32"]) for i, e in enumerate(entries)]

    def sync_state(self, name):
        return next((s for s in self.gw.get("/api/v1/sync")[1]["controllers"] if s["controller"] == name),
                    {"state": None, "writes_left": None})

    def wait_in_sync(self, *names, timeout=BOUND):
        for name in names:
            gwtest.wait_until(lambda: self.sync_state(name)["state"] == "in-sync", timeout, interval=0.1,
                              what=f"{name} in sync")
            self.assertEqual(self.held(name), self.computed(name), name)

    def swipe(self, card, name):
        answer = self.sim.swipe(card, 1, NAMES.index(name) + 1)
        return "granted" if " granted" in answer else "denied"

    # --- the tests -------------------------------------------------------------------
    def test_granted_exactly_where_the_groups_say_and_revoked(self):
        self.group("staff", ["front", "back"], value16=7)
        self.group("night", ["side"], value32=70000)
        ada = self.person("Ada", [1001, 1002], ["staff"])
        bob = self.person("Bob", [2001], ["staff", "night"])
        self.wait_in_sync("front", "back", "side")
        self.assertEqual([e[1:] for e in self.held("front")], [(1001, 7, 0), (1002, 7, 0), (2001, 7, 0)])
        for card, where in ((1001, {"front", "back"}), (2001, {"front", "back", "side"})):
            self.assertEqual({n for n in NAMES if self.swipe(card, n) == "granted"}, where, card)
        sync = self.gw.get("/api/v1/controllers/front")[1]["sync"]
        self.assertEqual((sync["state"], sync["entries"], sync["writes_left"]), ("in-sync", 3, 0))
        self.assertIsNotNone(sync["synced_at"])
        self.assertEqual(gwtest.metric(self.gw, "virede_card_sync_in_sync", {"controller": "side"}), 1)

        # Each way of taking access away: the card is denied on every
        # controller concerned, and the list holds exactly what is left.
        revocations = [
            ("a card removed", 1002, lambda: self.gw.put(f"/api/v1/people/{ada['id']}",
                                                         {"name": "Ada", "cards": [{"card": 1001}],
                                                          "groups": ["staff"]})),
            ("out of a group", 2001, lambda: self.gw.put(f"/api/v1/people/{bob['id']}",
                                                         {"name": "Bob", "cards": [{"card": 2001}],
                                                          "groups": ["night"]})),
            ("disabled", 1001, lambda: self.gw.put(f"/api/v1/people/{ada['id']}",
                                                   {"name": "Ada", "enabled": False, "cards": [{"card": 1001}],
                                                    "groups": ["staff"]})),
            ("deleted", 2001, lambda: self.gw.request("DELETE", f"/api/v1/people/{bob['id']}")),
        ]
        for what, card, change in revocations:
            with self.subTest(what):
                status = change()[0]
                self.assertIn(status, (200, 204), what)
                gwtest.wait_until(lambda: all(self.swipe(card, n) == "denied" for n in ("front", "back")),
                                  BOUND, interval=0.05, what=f"card {card} denied after '{what}'")
                self.wait_in_sync("front", "back", "side")
        self.assertEqual(self.held("front"), [])
        self.assertEqual(self.swipe(2001, "side"), "denied")

    def test_list_grows_and_shrinks_in_the_middle(self):
        self.group("all", list(NAMES))
        people = {c: self.person(f"P{c}", [c], ["all"]) for c in range(100, 2000, 100)}
        self.wait_in_sync("front")
        # Insertions in the middle shift the entries after them; removals
        # in the middle and at the end leave never-granted entries behind.
        for c in (150, 151, 1550):
            self.person(f"P{c}", [c], ["all"])
        for c in (500, 600, 1900):
            self.assertEqual(self.gw.request("DELETE", f"/api/v1/people/{people[c]['id']}")[0], 200)
        self.wait_in_sync(*NAMES)
        self.assertEqual(self.swipe(600, "back"), "denied")
        self.assertEqual(self.swipe(151, "back"), "granted")
        for c in range(100, 1000, 100):
            if c not in (500, 600):
                self.assertEqual(self.gw.request("DELETE", f"/api/v1/people/{people[c]['id']}")[0], 200)
        self.wait_in_sync(*NAMES)
        self.assertEqual([e[1] for e in self.held("side")], [150, 151, 1000, 1100, 1200, 1300, 1400, 1500,
                                                             1550, 1600, 1700, 1800])

    def test_raw_card_routes_refused_on_managed_controllers_only(self):
        self.group("staff", ["front"])
        self.wait_in_sync("front")
        body = {"card": 42, "list": 0}
        status, answer, _ = self.gw.post("/api/v1/controllers/front/cards", body)
        self.assertEqual(status, 409, answer)
        self.assertIn("managed", answer["error"])
        status, answer, _ = self.gw.post("/api/v1/controllers/back/cards", body)
        self.assertEqual(status, 200, answer)
        self.assertEqual(self.swipe(42, "back"), "granted")
        # A forced re-send of an unmanaged controller is refused; of a
        # managed one, accepted.
        self.assertEqual(self.gw.post("/api/v1/controllers/back/sync")[0], 409)
        self.assertEqual(self.gw.post("/api/v1/controllers/front/sync")[0], 202)
        self.wait_in_sync("front")

    def test_sigkill_mid_sync_then_restart_ends_in_step(self):
        self.group("all", ["front"])
        lines = ["name,external_id,card,valid_from,valid_until,groups"]
        lines += [f"P{i},E{i},{100000 + i},,,all" for i in range(5000)]
        req_status = self.import_csv("\n".join(lines) + "\n")
        self.assertEqual(req_status, 200)
        gwtest.wait_until(lambda: (self.sync_state("front")["writes_left"] or 5000) < 4000, BOUND, interval=0.02,
                          what="the sync under way")
        self.gw.kill()
        left = 5000 - len(self.held("front"))
        # No write lost: whatever the store believes written, the
        # controller holds; the restart goes on from there, not from 0.
        believed = gwtest.sqlite_rows(self.gw.db, "SELECT position, card FROM card_sync "
                                                  "WHERE controller = 'front' AND sure = 1")
        held = {e[0]: e[1] for e in self.held("front")}
        self.assertEqual([(p, held.get(p)) for p, _ in believed], believed)
        self.gw.start()
        first = gwtest.wait_until(lambda: (lambda s: s if s.get("entries") == 5000 else None)(self.sync_state("front")),
                                  BOUND, 0.02, "the sync state after the restart")
        self.assertLessEqual(first["writes_left"], 5000 - len(believed))
        self.wait_in_sync("front", timeout=120)
        self.assertEqual(len(self.held("front")), 5000)
        # A replaced controller: a forced re-send writes every entry again.
        self.assertGreater(left, 0, "the kill came after the sync had ended")
        self.assertEqual(self.gw.post("/api/v1/controllers/front/sync")[0], 202)
        self.assertGreater(self.sync_state("front")["writes_left"], 0)
        self.wait_in_sync("front", timeout=120)

    def test_drift_seen_in_swipes_and_the_list_written_again(self):
        self.group("staff", ["front", "back"])
        self.person("Ada", [1001, 1002], ["staff"])
        # side holds cards of its own before a group names it: the gateway
        # never writes positions 1 and 2, and cannot know of them.
        for position, card in enumerate((550, 551, 552)):
            self.assertEqual(self.gw.post("/api/v1/controllers/side/cards",
                                          {"card": card, "list": position})[0], 200)
        self.group("night", ["side"])
        self.person("Bob", [100], ["night"])
        self.wait_in_sync("front", "back")
        gwtest.wait_until(lambda: self.sync_state("side")["state"] == "in-sync", BOUND, 0.1, "side in sync")
        self.assertEqual([e[1] for e in self.held("side")], [100, 551, 552])
        stream = gwtest.SseCollector(self.gw)
        self.addCleanup(stream.close)
        # Swipes that agree with the lists show no drift: a held card
        # granted, a card nobody holds denied.
        self.assertEqual(self.swipe(1001, "front"), "granted")
        self.assertEqual(self.swipe(9999, "front"), "denied")

        # A card granted that side should not hold: drift (swiped until a
        # swipe counts, past the grace after the last write), and the
        # positions past the list get the never-granted entry.
        gwtest.wait_until(lambda: self.swipe(552, "side") == "denied", BOUND, 0.3, "552 cleared from side")
        gwtest.wait_until(lambda: self.sync_state("side")["state"] == "in-sync", BOUND, 0.1, "side in sync")
        self.assertEqual(self.held("side"), self.computed("side"))
        self.assertIn("card 552 was granted", self.sync_state("side")["drift"]["detail"])

        # The simulator restarted empty on the same port: replaced
        # controllers.  A card that front should hold is denied as unknown:
        # front is found drifted and filled again.
        port = self.sim.port
        self.sim.stop()
        self.sim = gwtest.Sim(self.dir, args=["--controllers", "3"], udp_port=port)
        self.addCleanup(self.sim.stop)
        self.assertEqual(self.held("front"), [])
        gwtest.wait_until(lambda: self.swipe(1002, "front") == "granted", BOUND, 0.3, "front filled again")
        self.wait_in_sync("front")
        front = self.sync_state("front")
        self.assertEqual(front["drift"]["count"], 1, front)
        self.assertIn("card 1002 was denied as unknown", front["drift"]["detail"])
        self.assertEqual(gwtest.controller(self.gw, "front")["sync"]["drift"], front["drift"])
        self.assertEqual(gwtest.metric(self.gw, "virede_card_sync_drifts_total", {"controller": "front"}), 1)
        self.assertEqual(gwtest.metric(self.gw, "virede_card_sync_drifted", {"controller": "front"}), 0)
        # Only what a swipe shows: back lost its list too, but no swipe told.
        self.assertIsNone(self.sync_state("back")["drift"])
        for name in ("side", "front"):
            gwtest.wait_until(lambda: [n[1]["state"] for n in stream.notices
                                       if n[0] == "sync" and n[1]["controller"] == name]
                              == ["drifted", "in-sync"], BOUND, 0.1, f"{name}'s drift and its end on the stream")
        self.assertEqual({n[0] for n in stream.notices}, {"sync", "alarm"})
        # Each drift raised one drift alarm, whose condition ended with the
        # list written again; it waits for an operator.
        for name in ("side", "front"):
            alarms = gwtest.wait_until(
                lambda: (lambda a: a if a and a[0]["condition"] == "ended" else None)(
                    [a for a in self.gw.get(f"/api/v1/alarms?controller={name}")[1]["alarms"]
                     if a["reason"] == "drift"]), BOUND, 0.1, f"{name}'s drift alarm ended")
            self.assertEqual(len(alarms), 1, alarms)
            self.assertEqual(alarms[0]["state"], "active", alarms)

    def test_a_drift_alarm_left_open_ends_with_the_list_written_again(self):
        # A gateway stopped between a drift and the end of its re-send
        # leaves the drift alarm open and the controller short of cards,
        # while the store believes every entry written: the next start
        # writes the whole list again and ends the alarm's condition.
        self.group("staff", ["front"])
        self.person("Ada", [1001, 1002], ["staff"])
        self.wait_in_sync("front")
        self.gw.stop()
        port = self.sim.port
        self.sim.stop()
        self.sim = gwtest.Sim(self.dir, args=["--controllers", "3"], udp_port=port)
        self.addCleanup(self.sim.stop)
        self.assertEqual(self.held("front"), [])
        con = sqlite3.connect(self.gw.db)
        con.execute("INSERT INTO alarms (reason, controller, door, detail, events, state, raised_at) "
                    "VALUES ('drift', 'front', 0, 'card 1002 was denied as unknown', '[]', 'active', "
                    "'2027-01-01T00:00:00.000Z')")
        con.commit()
        con.close()
        self.gw.start()
        gwtest.wait_until(lambda: len(self.held("front")) == 2, BOUND, 0.1, "front's list written again")
        self.wait_in_sync("front")
        alarms = gwtest.wait_until(
            lambda: (lambda a: a if a and a[0]["condition"] == "ended" else None)(
                [a for a in self.gw.get("/api/v1/alarms?controller=front")[1]["alarms"]
                 if a["reason"] == "drift"]), BOUND, 0.1, "the drift alarm's condition ended")
        self.assertEqual((len(alarms), alarms[0]["state"]), (1, "active"), alarms)

    def test_events_name_the_cards_holder_and_the_history_finds_them(self):
        self.group("staff", ["front"])
        ada = self.person("Ada Example", [1001], ["staff"])
        self.person("Bob", [2001], [])
        self.wait_in_sync("front")
        for card in (1001, 2001, 3001, 1001):
            self.swipe(card, "front")
        events = gwtest.wait_until(lambda: (lambda e: e if len(e) >= 4 else None)(
            [e for e in self.gw.events("front") if e["card"] is not None]), BOUND, 0.1, "4 swipes stored")
        ada_ref = {"id": ada["id"], "name": "Ada Example"}
        self.assertEqual([e["person"] for e in events],
                         [ada_ref, {"id": ada["id"] + 1, "name": "Bob"}, None, ada_ref])
        for query in (f"person={ada['id']}", "q=ada%20ex", f"q=ADA&person={ada['id']}&order=desc"):
            status, page, _ = self.gw.get(f"/api/v1/events?{query}")
            self.assertEqual(status, 200, page)
            self.assertEqual([e["id"] for e in page["events"]],
                             [e["id"] for e in events if e["person"] == ada_ref][::-1 if "desc" in query else 1],
                             query)
        self.assertEqual(self.gw.get("/api/v1/events?person=0")[0], 400)
        status, text, _ = self.gw.get(f"/api/v1/events.csv?person={ada['id']}")
        lines = text.strip().splitlines()
        self.assertTrue(lines[0].endswith(",live,person_id,person_name,by"), lines[0])
        self.assertEqual([line.split(",")[-3:-1] for line in lines[1:]], [[str(ada["id"]), "Ada Example"]] * 2)

    def import_csv(self, text):
        import urllib.request
        req = urllib.request.Request(self.gw.url + "/api/v1/people/import", data=text.encode(), method="POST",
                                     headers={"Authorization": f"Bearer {self.gw.token}",
                                              "Content-Type": "text/csv"})
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status


if __name__ == "__main__":
    unittest.main()
