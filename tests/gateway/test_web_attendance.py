"""The page's Attendance view in a real browser (headless Chromium through
Selenium, started as test_web.py starts it) against a real gateway and a
real simulator: today by default, the table, the CSV download, a reversed
range refused, labelled fields and the phone width.  Screenshots under
$VIREDE_ARTEFACTS/web/attendance*.png."""

import csv
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import test_web as web  # noqa: E402  (its helpers; its test classes are not run from here)

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


class AttendanceView(web.PageCase):
    @classmethod
    def setUpClass(cls):
        web.work_folders(cls, "virede-web-attendance-")
        os.makedirs(web.SHOTS, exist_ok=True)
        cls.sim = gwtest.Sim(cls.work)
        cls.addClassCleanup(lambda: cls.sim.stop())
        cls.gw = gwtest.Gateway(cls.work, [{"name": "front", "udp": f"127.0.0.1:{cls.sim.port}", "address": 1,
                                            "poll_ms": 50, "timeout_ms": 300}])
        cls.addClassCleanup(cls.gw.stop)
        cls.gw.start()
        web.open_browser(cls)

    def setUp(self):
        super().setUp()
        # The page's look at alarms on a gateway without any may be 404.
        self.allowed = [r"/api/v1/alarms\?.*404"]


    def shoot(self, name):
        self.driver.save_screenshot(os.path.join(web.SHOTS, f"{name}.png"))

    def rows(self):
        """The table's rows as text; None while they are being replaced."""
        try:
            return [[c.text for c in tr.find_elements(By.CSS_SELECTOR, "th, td")]
                    for tr in self.all("#attendance-rows tr")]
        except StaleElementReferenceException:
            return None

    def test_today_table_csv_refusal_and_phone_width(self):
        gw = self.gw
        self.assertEqual(gw.put("/api/v1/controllers/front/allow-any-card", {"allow": True})[0], 200)
        ada = gw.post("/api/v1/people", {"name": "Ada", "cards": [{"card": 7}]})[1]
        gw.post("/api/v1/people", {"name": "=SUM(1)", "cards": [{"card": 9}]})
        for card in (7, 9, 7):
            self.sim.swipe(card)
        gwtest.wait_until(lambda: len(gw.events()) >= 3, 20, what="the swipes stored")
        events = [e for e in gw.events() if e["person"]]
        ada_events = [e for e in events if e["person"]["id"] == ada["id"]]

        # A read-only token may read it; the days start at today.
        self.signed_in(gw.read_token, view="attendance")
        today = self.driver.execute_script(
            "const d = new Date(); return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0')"
            " + '-' + String(d.getDate()).padStart(2, '0');")
        self.assertEqual((self.css("#at-from").get_attribute("value"), self.css("#at-to").get_attribute("value")),
                         (today, today))
        self.wait(lambda: (self.rows() or [[]])[-1][:1] == ["Ada"], what="the attendance rows")
        rows = self.rows()
        self.assertEqual([(r[0], r[3], r[4]) for r in rows], [("=SUM(1)", "1", "0"), ("Ada", "2", "0")])
        first = self.driver.execute_script(
            "return document.querySelector('#attendance-rows tr:last-child td').textContent")
        self.assertIn("front, door 1", first)
        # The first seen is Ada's first swipe, in the browser's local time.
        local = self.driver.execute_script(
            "const d = new Date(arguments[0]); return String(d.getHours()).padStart(2, '0') + ':' +"
            " String(d.getMinutes()).padStart(2, '0') + ':' + String(d.getSeconds()).padStart(2, '0');",
            ada_events[0]["received_at"])
        self.assertIn(local, first)
        self.assertIn("2 people seen", self.text("#attendance-status"))
        self.assert_fields_labelled("#view-attendance input")

        # The CSV: the same people, the formula-like name made text.
        self.css("#at-csv").click()
        done = lambda: [f for f in os.listdir(self.downloads) if f.endswith(".csv")]  # noqa: E731
        files = gwtest.wait_until(done, 10, what="the CSV download")
        self.assertEqual(files, [f"attendance-{today}-to-{today}.csv"])
        with open(os.path.join(self.downloads, files[0]), newline="") as f:
            got = [(r["person_name"], r["granted"], r["first_at"]) for r in csv.DictReader(f)]
        self.assertEqual(got, [("'=SUM(1)", "1", events[1]["received_at"]),
                               ("Ada", "2", ada_events[0]["received_at"])])

        # A last day before the first: said, nothing asked of the gateway.
        self.driver.execute_script("document.getElementById('at-to').value = '2000-01-01';")
        self.css("#attendance-form button[type=submit]").click()
        self.wait(lambda: "before the first day" in self.text("#attendance-status"), what="the refusal")
        self.assertEqual(len(self.rows()), 2, "the earlier table stays")
        # More than 31 days: the gateway's own words.
        self.driver.execute_script("document.getElementById('at-from').value = '2000-01-01';"
                                   "document.getElementById('at-to').value = '2000-03-01';")
        self.allowed.append(r"/api/v1/attendance\?.*400")
        self.css("#attendance-form button[type=submit]").click()
        self.wait(lambda: "31 days" in self.text("#attendance-status"), what="the gateway's refusal")

        # Desktop and phone: no scrolling sideways.
        for width, name in ((web.DESKTOP, "attendance"), (web.PHONE, "phone-attendance")):
            self.driver.set_window_size(*width)
            self.shoot(name)
            wide = self.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            self.assertLessEqual(wide, 0, f"attendance at {width[0]} px scrolls sideways")


if __name__ == "__main__":
    unittest.main()
