"""The web page's People, Groups, Sync and Alarms views, the holders' names
in the live list and the history, and the lockdown banner and form, in
headless Chromium against a real gateway and a real simulator (see
test_web.py for how the browser starts).  Screenshots under
$VIREDE_ARTEFACTS/web/access-*.png."""

import csv
import io
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import test_web as web  # noqa: E402  (its helpers; its test classes are not run from here)

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

NAMES = ("front", "back")   # addresses 1 and 2 of one simulator port
BOUND = 20                  # seconds: the upper bound of every wait, never a speed check
HOSTILE = '<img src=x onerror="document.title=1">Eve & "Co"'


class PageTest(web.PageCase):
    """One gateway and one simulator per class, one browser."""

    extra = ""

    @classmethod
    def setUpClass(cls):
        web.work_folders(cls, "virede-web-access-")
        os.makedirs(web.SHOTS, exist_ok=True)
        cls.sim = gwtest.Sim(cls.work, args=["--controllers", "2", "--doors", "2"])
        cls.addClassCleanup(lambda: cls.sim.stop())
        cls.controllers = [{"name": n, "udp": f"127.0.0.1:{cls.sim.port}", "address": i + 1, "doors": 2,
                            "poll_ms": 50, "timeout_ms": 300} for i, n in enumerate(NAMES)]
        cls.gw = gwtest.Gateway(cls.work, cls.controllers, extra=cls.extra)
        cls.addClassCleanup(cls.gw.stop)
        cls.gw.start()
        web.open_browser(cls)

    def setUp(self):
        super().setUp()
        # A gateway without alarms answers the page's first look at them 404.
        self.allowed = [r"/api/v1/alarms\?.*404"]


    def shoot(self, name):
        self.driver.save_screenshot(os.path.join(web.SHOTS, f"access-{name}.png"))

    def api(self, method, path, body=None, expect=(200,)):
        status, answer, _ = self.gw.request(method, path, body=body)
        self.assertIn(status, expect, f"{method} {path}: {answer}")
        return answer

    def confirm(self, ok=True):
        """Answers the confirmation dialog by keyboard (Escape or Tab, Enter)."""
        dialog = self.css("#confirm")
        self.wait(lambda: dialog.get_attribute("open") is not None, what="the confirmation dialog")
        text = self.text("#confirm-text")
        active = self.driver.switch_to.active_element
        self.assertEqual(active.get_attribute("id"), "confirm-cancel", "the dialog starts on Cancel")
        if ok:
            active.send_keys(Keys.TAB)
            self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        else:
            active.send_keys(Keys.ESCAPE)
        self.wait(lambda: dialog.get_attribute("open") is None, what="the dialog closing")
        return text

    def set_value(self, selector, value):
        self.driver.execute_script("arguments[0].value = arguments[1]", self.css(selector), value)

    def people(self, **query):
        q = "&".join(f"{k}={v}" for k, v in query.items())
        return self.api("GET", f"/api/v1/people?limit=1000&{q}")["people"]

    def held(self, name, sim=None):
        """The granted-able cards the simulator's controller holds."""
        address = NAMES.index(name) + 1
        c = next(c for c in (sim or self.sim).status()["controllers"] if c["address"] == address)
        return {e["card"] for e in c["sorted_cards"] if e["end"] > "2000-01-01"}

    def clean_access(self):
        for p in self.people():
            self.api("DELETE", f"/api/v1/people/{p['id']}", expect=(200, 204))
        for g in self.api("GET", "/api/v1/groups")["groups"]:
            self.api("DELETE", f"/api/v1/groups/{g['name']}", expect=(200, 204))


class AccessPages(PageTest):

    def setUp(self):
        super().setUp()
        self.clean_access()

    def row_of(self, name):
        try:
            rows = [tr for tr in self.all("#people-rows tr") if tr.find_element(By.CSS_SELECTOR, "th").text == name]
        except StaleElementReferenceException:   # the list was drawn again meanwhile
            return None
        return rows[0] if rows else None

    def search(self, text):
        box = self.css("#p-q")
        box.clear()
        box.send_keys(text + Keys.ENTER)
        status = self.css("#people-status")
        self.wait(lambda: status.text and status.text != "Reading…", what="the search")

    def test_people_add_search_edit_disable_delete(self):
        self.api("PUT", "/api/v1/groups/staff", {"controllers": ["front"]}, expect=(200, 201))
        self.api("PUT", "/api/v1/groups/night", {"controllers": ["back"]}, expect=(200, 201))
        other = self.api("POST", "/api/v1/people", {"name": "Bob Other", "cards": [{"card": 7100}]}, expect=(201,))
        self.allowed.append(r"/api/v1/people .*409")
        self.signed_in(view="people")
        self.wait(lambda: self.row_of("Bob Other"), what="the list of people")

        # Add: a name that is markup stays text; a card and a group.
        self.css("#people-add").click()
        form = self.css("#person-form")
        self.assertTrue(form.is_displayed())
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "pf-name")
        self.css("#pf-name").send_keys(HOSTILE)
        self.css("#pf-external").send_keys("HR-1")
        self.css("#pf-add-card").click()
        self.driver.switch_to.active_element.send_keys("7001")
        self.set_value("#pf-cards .card-row:last-child input[name=card_until]", "2030-12-31")
        self.wait(lambda: self.all('#pf-groups input[value="staff"]'), what="the group choices")
        self.css('#pf-groups input[value="staff"]').click()
        self.css("#pf-save").click()
        self.wait(lambda: self.row_of(HOSTILE), what="the person added")
        [added] = self.people(q="HR-1")
        self.assertEqual(added["name"], HOSTILE)
        self.assertEqual(added["cards"], [{"card": 7001, "valid_from": None, "valid_until": "2030-12-31"}])
        self.assertEqual(added["groups"], ["staff"])
        self.assertEqual(self.all("#people-rows img"), [], "a name is never markup")
        self.assertNotEqual(self.driver.title, "1")

        # A card that someone else holds is refused with the gateway's reason.
        self.css("#people-add").click()
        self.css("#pf-name").send_keys("Carol Clash")
        self.css("#pf-add-card").click()
        self.driver.switch_to.active_element.send_keys("7100")
        self.css("#pf-save").click()
        out = self.css("#person-outcome")
        self.wait(lambda: out.text.startswith("Not saved"), what="the refusal")
        self.assertIn("Refused", out.text)
        self.assertIn("7100", out.text)
        self.assertNotIn("controller", out.text.split("Refused")[0])
        self.css("#pf-cancel").click()
        self.assertEqual(self.people(q="Carol"), [])

        # Search by part of the name (any case), by a card number, and nothing.
        for text, found in (("eve", {HOSTILE}), ("7100", {"Bob Other"}), ("7001", {HOSTILE}),
                            ("nobody-here", set())):
            self.search(text)
            shown = {tr.find_element(By.CSS_SELECTOR, "th").text for tr in self.all("#people-rows tr")}
            self.assertEqual(shown, found, text)
        self.search("")
        self.shoot("people")

        # Edit: a second card and the other group.
        self.row_of(HOSTILE).find_element(By.CSS_SELECTOR, 'button[data-action="edit"]').click()
        self.assertEqual(self.css("#pf-name").get_attribute("value"), HOSTILE)
        self.css("#pf-add-card").click()
        self.driver.switch_to.active_element.send_keys("7002")
        self.css('#pf-groups input[value="night"]').click()
        self.shoot("person-form")
        self.css("#pf-save").click()
        self.wait(lambda: "7002" in getattr(self.row_of(HOSTILE), "text", ""), what="the edit shown")
        person = self.api("GET", f"/api/v1/people/{added['id']}")
        self.assertEqual([c["card"] for c in person["cards"]], [7001, 7002])
        self.assertEqual(sorted(person["groups"]), ["night", "staff"])
        self.assertEqual(person["cards"][0]["valid_until"], "2030-12-31", "the card's own validity kept")

        # Disable: Escape sends nothing; confirmed, the person is disabled.
        toggle = lambda: self.row_of(HOSTILE).find_element(By.CSS_SELECTOR, 'button[data-action="toggle"]')  # noqa: E731
        toggle().click()
        self.assertIn("Disable", self.confirm(ok=False))
        self.assertTrue(self.api("GET", f"/api/v1/people/{added['id']}")["enabled"])
        toggle().click()
        self.confirm()
        # (The list is drawn again meanwhile: a row may be missing or stale
        # for a moment.)
        def shown_disabled():
            try:
                return self.row_of(HOSTILE) is not None and toggle().text == "Enable"
            except StaleElementReferenceException:
                return False
        self.wait(shown_disabled, what="shown disabled")
        person = self.api("GET", f"/api/v1/people/{added['id']}")
        self.assertFalse(person["enabled"])
        self.assertEqual(len(person["cards"]), 2, "disabling keeps the cards")
        self.assertIn("Disabled", self.row_of(HOSTILE).text)

        # Delete, asked first.
        self.row_of(HOSTILE).find_element(By.CSS_SELECTOR, 'button[data-action="delete"]').click()
        self.assertIn("2 cards", self.confirm(ok=False))
        self.assertEqual(self.api("GET", f"/api/v1/people/{added['id']}")["id"], added["id"])
        self.row_of(HOSTILE).find_element(By.CSS_SELECTOR, 'button[data-action="delete"]').click()
        self.confirm()
        self.wait(lambda: self.row_of(HOSTILE) is None, what="the person gone")
        self.assertEqual(self.gw.get(f"/api/v1/people/{added['id']}")[0], 404)
        self.assertEqual([p["id"] for p in self.people()], [other["id"]])

    def test_people_csv_import_all_or_nothing_and_export(self):
        self.api("PUT", "/api/v1/groups/staff", {"controllers": ["front"]}, expect=(200, 201))
        self.allowed.append(r"/api/v1/people/import .*400")
        self.signed_in(view="people")
        status = self.css("#people-import-status")

        bad = os.path.join(self.work, "bad.csv")
        with open(bad, "w") as f:
            f.write("name,external_id,card,valid_from,valid_until,groups\n"
                    "Ann One,E1,8001,,,staff\n"
                    "Ben Two,E2,80x2,,,staff\n"
                    "Cy Three,E3,8003,,,no-such-group\n")
        with open(bad, "rb") as f:
            body = f.read()
        answer = self.gw.request("POST", "/api/v1/people/import", raw=body,
                                 headers={"Content-Type": "text/csv"})[1]
        self.css("#pi-file").send_keys(bad)
        self.css('#people-import button[type="submit"]').click()
        self.wait(lambda: status.text.startswith("Nothing imported"), what="the refused import")
        lines = {li.get_attribute("data-line"): li.text for li in self.all("#people-import-lines li")}
        self.assertEqual(set(lines), {str(x["line"]) for x in answer["lines"]})
        self.assertIn("3", lines)
        self.assertIn("80x2", lines["3"])
        self.assertIn(f"({', '.join(sorted(lines, key=int))})", status.text)
        self.assertEqual(self.people(), [], "nothing imported from a file with bad lines")
        self.shoot("people-import-refused")

        good = os.path.join(self.work, "good.csv")
        with open(good, "w") as f:
            f.write("name,external_id,card,valid_from,valid_until,groups\n"
                    '"Smith, Ann",E1,8001,,2030-12-31,staff\n'
                    '"Smith, Ann",E1,8002,,2030-12-31,staff\n'
                    "Ben Two,E2,8003,,,\n")
        self.css("#pi-file").send_keys(good)
        self.css('#people-import button[type="submit"]').click()
        self.wait(lambda: status.text.startswith("Imported"), what="the import")
        self.assertIn("2 added", status.text)
        self.assertEqual(self.all("#people-import-lines li"), [])
        self.wait(lambda: len(self.all("#people-rows tr")) == 2, what="the people listed")
        ann = self.people(q="E1")[0]
        self.assertEqual((ann["name"], [c["card"] for c in ann["cards"]], ann["groups"]),
                         ("Smith, Ann", [8001, 8002], ["staff"]))

        for f in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, f))
        self.css("#people-export").click()
        done = lambda: [f for f in os.listdir(self.downloads) if f.endswith(".csv")]  # noqa: E731
        gwtest.wait_until(done, BOUND, what="the CSV download")
        with open(os.path.join(self.downloads, done()[0]), newline="") as f:
            downloaded = f.read()
        self.assertEqual(downloaded, self.api("GET", "/api/v1/people.csv"))
        rows = list(csv.DictReader(io.StringIO(downloaded)))
        self.assertEqual(sorted(r["card"] for r in rows), ["8001", "8002", "8003"])

    def test_groups_view(self):
        self.allowed.append(r"/api/v1/groups/other .*409")
        self.signed_in(view="groups")
        status = self.css("#groups-status")
        self.wait(lambda: "No groups" in status.text, what="no groups")
        self.css("#gf-name").send_keys("staff")
        self.wait(lambda: self.all('#gf-controllers input[value="back"]'), what="the controllers")
        for name in NAMES:
            self.css(f'#gf-controllers input[value="{name}"]').click()
        self.css("#group-form summary").click()
        self.css("#gf-value16").send_keys("5")
        self.css('#group-form button[type="submit"]').click()
        out = self.css("#group-outcome")
        self.wait(lambda: "saved" in out.text, what="the group saved")
        row = lambda: self.css('#groups-rows tr[data-group="staff"]')  # noqa: E731
        [staff] = self.api("GET", "/api/v1/groups")["groups"]
        self.assertEqual((set(staff["controllers"]), staff["value16"], staff["value32"]), (set(NAMES), 5, 0))
        self.assertEqual(row().find_element(By.CSS_SELECTOR, ".opens").text, ", ".join(staff["controllers"]))

        # A second group that gives a member's card other values on front: refused, both named.
        self.api("POST", "/api/v1/people", {"name": "Dee", "cards": [{"card": 9001}], "groups": ["staff"]},
                 expect=(201,))
        self.api("PUT", "/api/v1/groups/other", {"controllers": ["back"], "value16": 5}, expect=(201,))
        self.api("PUT", f"/api/v1/people/{self.people()[0]['id']}",
                 {"name": "Dee", "cards": [{"card": 9001}], "groups": ["staff", "other"]})
        self.css("#groups-refresh").click()
        self.wait(lambda: self.all('#groups-rows tr[data-group="other"]'), what="the second group")
        self.css('#groups-rows tr[data-group="other"] button[data-action="edit"]').click()
        self.assertEqual(self.css("#gf-name").get_attribute("readonly"), "true")
        self.css('#gf-controllers input[value="front"]').click()
        self.css("#group-form summary").click() if not self.css("#gf-value16").is_displayed() else None
        self.css("#gf-value16").clear()
        self.css("#gf-value16").send_keys("6")
        self.css('#group-form button[type="submit"]').click()
        self.wait(lambda: "not saved" in out.text, what="the conflict")
        self.assertIn("Refused", out.text)
        self.assertIn("staff", out.text)
        self.assertIn("other", out.text)
        self.assertEqual(next(g for g in self.api("GET", "/api/v1/groups")["groups"] if g["name"] == "other")
                         ["controllers"], ["back"], "nothing of a refused change is written")
        self.shoot("groups")

        # Delete, asked first.
        self.css('#groups-rows tr[data-group="other"] button[data-action="delete"]').click()
        self.confirm(ok=False)
        self.assertEqual(len(self.api("GET", "/api/v1/groups")["groups"]), 2)
        self.css('#groups-rows tr[data-group="other"] button[data-action="delete"]').click()
        self.confirm()
        self.wait(lambda: not self.all('#groups-rows tr[data-group="other"]'), what="the group gone")
        self.assertEqual([g["name"] for g in self.api("GET", "/api/v1/groups")["groups"]], ["staff"])

    def test_sync_view_and_a_replaced_controller_sent_again(self):
        cards = list(range(9100, 9120))
        self.api("PUT", "/api/v1/groups/staff", {"controllers": ["front"]}, expect=(200, 201))
        self.api("POST", "/api/v1/people", {"name": "Eli", "cards": [{"card": c} for c in cards],
                                            "groups": ["staff"]}, expect=(201,))
        self.signed_in(view="sync")
        row = lambda: self.css('#sync-rows tr[data-controller="front"]')  # noqa: E731
        self.wait(lambda: self.all('#sync-rows tr[data-controller="front"]') and
                  row().get_attribute("data-state") == "in-sync", BOUND, what="front in step")
        self.assertEqual(row().find_element(By.CSS_SELECTOR, ".entries").text, str(len(cards)))
        self.assertEqual(row().find_element(By.CSS_SELECTOR, "progress").get_attribute("value"), "1")
        self.assertEqual(self.all('#sync-rows tr[data-controller="back"]'), [], "back is not managed")
        self.assertEqual(self.held("front"), set(cards))
        self.shoot("sync")

        # The controller is replaced by an empty one on the same address.
        port = self.sim.port
        self.sim.stop()
        type(self).sim = gwtest.Sim(self.work, args=["--controllers", "2", "--doors", "2"], udp_port=port)
        self.assertEqual(self.held("front"), set())
        row().find_element(By.CSS_SELECTOR, 'button[data-action="resend"]').click()
        self.assertIn("front", self.confirm(ok=False))
        row().find_element(By.CSS_SELECTOR, 'button[data-action="resend"]').click()
        self.confirm()
        self.wait(lambda: "written again" in self.text("#sync-status"), what="the re-send accepted")
        gwtest.wait_until(lambda: self.held("front") == set(cards), BOUND, what="front filled again")
        self.wait(lambda: row().get_attribute("data-state") == "in-sync", BOUND, what="front in step again")

    def test_names_in_the_live_list_and_history(self):
        self.api("PUT", "/api/v1/groups/staff", {"controllers": ["front"]}, expect=(200, 201))
        self.api("POST", "/api/v1/people", {"name": HOSTILE, "cards": [{"card": 9501}], "groups": ["staff"]},
                 expect=(201,))
        gwtest.wait_until(lambda: 9501 in self.held("front"), BOUND, what="the card on front")
        self.signed_in(view="live")
        self.sim.swipe(9501)
        self.sim.swipe(9502)   # nobody's
        item = lambda card: next((li for li in self.all("#live-list li")  # noqa: E731
                                  if f"Card {card}" in li.text), None)
        self.wait(lambda: item(9501) and item(9502), BOUND, what="both swipes live")
        person = item(9501).find_element(By.CSS_SELECTOR, ".person")
        self.wait(lambda: person.text == HOSTILE, what="the holder's name")
        self.assertIn("Granted", item(9501).text)
        self.assertEqual(item(9502).find_element(By.CSS_SELECTOR, ".person").text, "")
        self.assertEqual(self.all("#live-list img"), [])
        self.shoot("live-names")

        self.go("history")
        self.wait(lambda: self.all("#history-rows tr"), what="the history")
        rows = {tr.find_element(By.CSS_SELECTOR, 'td[data-label="Card"]').text: tr for tr in self.all("#history-rows tr")}
        cell = rows["9501"].find_element(By.CSS_SELECTOR, 'td[data-label="Person"]')
        self.wait(lambda: cell.text == HOSTILE, what="the name in the history")
        self.assertEqual(rows["9502"].find_element(By.CSS_SELECTOR, 'td[data-label="Person"]').text, "")
        self.assertEqual(self.all("#history-rows img"), [])

    def test_lockdown_banner_and_button(self):
        self.signed_in()
        banner = self.css("#lockdown-banner")
        self.assertFalse(banner.is_displayed())
        self.css("#lockdown-panel summary").click()
        self.css("#lockdown-reason").send_keys("drill in building B")
        self.css('#lockdown-form input[value="chosen"]').click()
        self.css('#lockdown-controllers input[value="front"]').click()
        self.css('#lockdown-form button[type="submit"]').click()
        text = self.confirm(ok=False)
        self.assertIn("front", text)
        self.assertIn("drill in building B", text)
        self.assertFalse(self.api("GET", "/api/v1/lockdown")["active"], "Escape sends nothing")

        self.css('#lockdown-form button[type="submit"]').click()
        self.confirm()
        out = self.css("#lockdown-outcome")
        self.wait(lambda: out.get_attribute("data-complete"), BOUND, what="the lockdown's answer")
        self.assertEqual(out.get_attribute("data-complete"), "true", out.text)
        self.assertIn("2 doors confirmed closed", out.text)
        state = self.api("GET", "/api/v1/lockdown")
        self.assertTrue(state["active"])
        self.assertEqual([c["controller"] for c in state["controllers"]], ["front"])
        self.wait(lambda: banner.is_displayed(), what="the banner")
        self.assertIn("drill in building B", banner.text)
        self.assertIn("front", banner.text)
        self.shoot("lockdown")
        # On every view, and for a read-only token too (without All clear).
        self.go("people")
        self.assertTrue(banner.is_displayed())
        self.driver.set_window_size(*web.PHONE)
        self.shoot("phone-lockdown")
        self.driver.set_window_size(*web.DESKTOP)
        self.signed_in(self.gw.read_token)
        self.wait(lambda: banner.is_displayed(), what="the banner, read-only")
        self.assertFalse(self.css("#lockdown-clear").is_displayed())
        self.assertFalse(self.css("#lockdown-panel").is_displayed())

        self.signed_in()
        self.wait(lambda: banner.is_displayed(), what="the banner")
        self.css("#lockdown-clear").click()
        self.confirm(ok=False)
        self.assertTrue(self.api("GET", "/api/v1/lockdown")["active"])
        self.css("#lockdown-clear").click()
        self.confirm()
        self.wait(lambda: "All clear" in out.text, BOUND, what="all clear")
        self.assertEqual(out.get_attribute("data-complete"), "true", out.text)
        self.wait(lambda: not banner.is_displayed(), what="the banner gone")
        self.assertFalse(self.api("GET", "/api/v1/lockdown")["active"])

    def test_new_views_at_both_widths(self):
        self.api("PUT", "/api/v1/groups/staff", {"controllers": list(NAMES)}, expect=(200, 201))
        self.api("POST", "/api/v1/people", {"name": "x" * 64, "external_id": "y" * 64, "groups": ["staff"],
                                            "cards": [{"card": 4294967295 - i} for i in range(6)]}, expect=(201,))
        self.signed_in(view="people")

        def opened(view):
            if view == "people":
                self.css("#people-add").click()
        self.shoot_at_both_widths(("people", "groups", "sync", "alarms"), opened)
        self.assert_fields_labelled("input, select, textarea")
        # The tabs and the new forms by keyboard: Tab reaches the People tab.
        self.driver.set_window_size(*web.DESKTOP)
        self.css('nav a[data-view="groups"]').send_keys(Keys.ENTER)
        self.wait(lambda: self.css("#view-groups").is_displayed(), what="the Groups view by keyboard")


class AlarmPages(PageTest):
    """The alarm bar, the Alarms view and the sound switch, with alarm
    records of the simulator's log (its `alarm DOOR CONTROLLER` command).
    Skipped while the gateway has no alarms (GET /api/v1/alarms is 404)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        status = cls.gw.get("/api/v1/alarms")[0]
        if status == 404:
            raise unittest.SkipTest("this gateway has no alarms yet (GET /api/v1/alarms answers 404)")

    def setUp(self):
        super().setUp()
        # Every alarm of an earlier test cleared: the bar starts hidden.
        for a in self.api("GET", "/api/v1/alarms?limit=1000")["alarms"]:
            if a["state"] != "cleared":
                self.api("POST", f"/api/v1/alarms/{a['id']}/clear")

    def alarms(self, **query):
        q = "&".join(f"{k}={v}" for k, v in query.items())
        return self.api("GET", f"/api/v1/alarms?limit=1000&{q}")

    def raise_alarm(self, door, controller=1):
        before = {a["id"] for a in self.alarms()["alarms"]}
        self.sim.command(f"alarm {door} {controller}")
        gwtest.wait_until(lambda: {a["id"] for a in self.alarms()["alarms"]} - before, BOUND,
                          what="the alarm raised")
        [new] = [a for a in self.alarms()["alarms"] if a["id"] not in before]
        return new

    def test_bar_acknowledge_with_a_note_and_clear(self):
        self.signed_in(view="history")
        bar = self.css("#alarm-bar")
        self.assertFalse(bar.is_displayed())
        alarm = self.raise_alarm(1)
        self.assertEqual((alarm["controller"], alarm["door"], alarm["state"]), ("front", 1, "active"))
        self.wait(lambda: bar.is_displayed(), what="the alarm bar")
        self.assertIn(f"{self.alarms()['active']} active alarm", bar.text)
        self.assertIn("door 1 of front", bar.text)
        self.shoot("alarm-bar")

        bar.find_element(By.CSS_SELECTOR, "a").click()
        self.wait(lambda: self.css("#view-alarms").is_displayed(), what="the Alarms view")
        item = lambda: self.css(f'#alarms-list li[data-id="{alarm["id"]}"]')  # noqa: E731
        self.wait(lambda: self.all(f'#alarms-list li[data-id="{alarm["id"]}"]'), what="the alarm listed")

        # Acknowledge: Cancel sends nothing; the note goes with it.
        item().find_element(By.CSS_SELECTOR, 'button[data-action="acknowledge"]').click()
        dialog = self.css("#alarm-note-dialog")
        self.wait(lambda: dialog.get_attribute("open") is not None, what="the note dialog")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "alarm-note")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda: dialog.get_attribute("open") is None, what="the dialog closing")
        self.assertEqual(self.alarms(state="active")["alarms"][0]["id"], alarm["id"])
        item().find_element(By.CSS_SELECTOR, 'button[data-action="acknowledge"]').click()
        self.wait(lambda: dialog.get_attribute("open") is not None, what="the note dialog")
        self.css("#alarm-note").send_keys("guard sent <b>now</b>")
        self.shoot("alarm-note")
        self.css("#alarm-note-ok").click()
        self.wait(lambda: "Acknowledged" in self.text("#alarms-status"), what="acknowledged")
        done = next(a for a in self.alarms()["alarms"] if a["id"] == alarm["id"])
        self.assertEqual((done["state"], done["note"], done["acknowledged_by"]),
                         ("acknowledged", "guard sent <b>now</b>", "test"))
        self.wait(lambda: not bar.is_displayed(), what="the bar gone with no active alarm")

        Select(self.css("#a-state")).select_by_value("acknowledged")
        self.wait(lambda: self.all(f'#alarms-list li[data-id="{alarm["id"]}"]'), what="the acknowledged alarm")
        self.assertIn("guard sent <b>now</b>", item().text)
        self.assertEqual(item().find_elements(By.CSS_SELECTOR, "b"), [])
        item().find_element(By.CSS_SELECTOR, 'button[data-action="clear"]').click()
        self.confirm()
        self.wait(lambda: "Cleared" in self.text("#alarms-status"), what="cleared")
        done = next(a for a in self.alarms()["alarms"] if a["id"] == alarm["id"])
        self.assertEqual(done["state"], "cleared")
        self.assertIn(done["cleared_by"], ("test", "condition"))

    def test_sound_off_by_default_and_on_for_a_new_alarm(self):
        self.signed_in(view="alarms")
        switch = self.css("#alarm-sound")
        self.assertFalse(switch.is_selected(), "no sound unless switched on")
        self.raise_alarm(1, controller=2)
        self.wait(lambda: self.css("#alarm-bar").is_displayed(), what="the alarm bar")
        self.assertIsNone(switch.get_attribute("data-played"))
        switch.click()
        self.assertEqual(self.driver.execute_script("return localStorage.getItem('virede.alarm-sound')"), "on")
        self.raise_alarm(2, controller=2)
        self.wait(lambda: switch.get_attribute("data-played") == "1", BOUND, what="the sound of a new alarm")
        # Kept across a reload; switched off again for the next test.
        self.driver.refresh()
        self.wait(lambda: self.css("#who").is_displayed(), what="signed in after the reload")
        self.go("alarms")
        self.assertTrue(self.css("#alarm-sound").is_selected())
        self.css("#alarm-sound").click()
        self.assertEqual(self.driver.execute_script("return localStorage.getItem('virede.alarm-sound')"), "off")


if __name__ == "__main__":
    unittest.main()
