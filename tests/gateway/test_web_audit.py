"""The page's Audit view in a real browser (headless Chromium through
Selenium, started as test_web.py starts it) against a real gateway: the
entries newest first, the filters, paging and the CSV download."""

import csv
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import test_web as web  # noqa: E402
from test_web import open_browser, work_folders  # noqa: E402

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402


class AuditView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work_folders(cls, "virede-web-audit-")
        # No controller answers: the view reads only the audit.
        cls.gw = gwtest.Gateway(cls.work, [{"name": "front", "udp": "127.0.0.1:9", "poll_ms": 3600000}])
        cls.gw.start()
        cls.addClassCleanup(cls.gw.stop)
        open_browser(cls)

    css = web.PageCase.css
    wait = web.PageCase.wait

    def rows(self):
        """The table's cells; None while the rows are being replaced."""
        try:
            return [[td.text for td in tr.find_elements(By.TAG_NAME, "td")]
                    for tr in self.driver.find_elements(By.CSS_SELECTOR, "#audit-rows tr")]
        except StaleElementReferenceException:
            return None

    def test_audit_view_filters_pages_and_downloads(self):
        gw = self.gw
        for n in range(55):  # more than one page of 50
            self.assertEqual(gw.put(f"/api/v1/groups/g{n}", {"controllers": ["front"]})[0], 201)
        self.assertEqual(gw.post("/api/v1/people", {"name": "Ada", "cards": [{"card": 7}]})[0], 201)
        self.assertEqual(gw.post("/api/v1/people", {"name": "X"}, token=gw.read_token)[0], 403)

        d = self.driver
        d.get(gw.url + "/#audit")
        self.wait(lambda: self.css("#token").is_displayed(), what="the sign-in form")
        self.css("#token").send_keys(gw.token + Keys.ENTER)
        self.wait(lambda: self.css("#view-audit").is_displayed() and len(self.rows() or []) == 50,
                  what="the first page of the audit")
        first = self.rows()
        # Newest first: the refused write of the read-only token, then Ada.
        self.assertEqual(first[0][2:4], ["reader", "viewer"])
        self.assertIn("POST /api/v1/people", first[0][5])
        self.assertIn("forbidden (403)", first[0][6])
        self.assertEqual(first[1][4], "127.0.0.1")
        self.assertIn('"Ada"', first[1][7])
        self.assertEqual(d.title, "Audit — virede gateway")

        # The next page holds the rest; back again.
        self.css("#a-older").click()
        self.wait(lambda: len(self.rows() or []) == 7, what="the second page")
        self.assertTrue(self.css("#a-older").get_attribute("disabled"))
        self.css("#a-newer").click()
        self.wait(lambda: self.rows() == first, what="the first page again")

        # Filters: the actor and a part of the action.
        self.css("#a-actor").send_keys("test")
        self.css("#a-action").send_keys("people")
        self.css("#audit-form button[type=submit]").click()
        self.wait(lambda: len(self.rows() or []) == 1, what="the filtered entries")
        self.assertEqual(self.rows()[0][2], "test")

        # The CSV holds what the filter selects.
        self.css("#a-action").clear()
        self.css("#a-action").send_keys("groups/g1")
        self.css("#a-csv").click()
        done = lambda: [f for f in os.listdir(self.downloads) if f.endswith(".csv")]  # noqa: E731
        files = gwtest.wait_until(done, 10, what="the CSV download")
        with open(os.path.join(self.downloads, files[0]), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(sorted(r["route"] for r in rows),
                         sorted(f"/api/v1/groups/g{n}" for n in [1] + list(range(10, 20))))
        self.assertEqual({r["actor"] for r in rows}, {"test"})
        self.wait(lambda: "downloaded" in self.css("#audit-status").text, what="the download's status")


if __name__ == "__main__":
    unittest.main()
