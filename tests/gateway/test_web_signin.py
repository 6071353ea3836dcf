#!/usr/bin/env python3
"""The page's sign-in with a user name and password, in headless Chromium
against a real gateway and simulator: a wrong password, a sign-in that a
new tab keeps (the cookie, which the page's script cannot read), a door
command with the session's CSRF token (and its record named after the
operator in the live list and the history), signing out, and an operator
disabled on the command line while the page is open."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import test_web as web  # noqa: E402
from test_web import SHOTS, open_browser, work_folders  # noqa: E402

from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

PASSWORD = "front desk password"


class WebSignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work_folders(cls, "virede-web-signin-")
        os.makedirs(SHOTS, exist_ok=True)
        cls.front = gwtest.Sim(cls.work)
        cls.addClassCleanup(cls.front.stop)
        cls.gw = gwtest.Gateway(cls.work, [dict(name="front", udp=f"127.0.0.1:{cls.front.port}",
                                                address=1, timeout_ms=300, poll_ms=100)])
        for name, role, display in (("desk1", "desk", "Dana Desk"), ("desk2", "desk", "Rip Desk")):
            r = cls.gw.run("user", "add", name, "--role", role, "--display", display,
                           "--password-stdin", input=PASSWORD + "\n")
            assert r.returncode == 0, r.stderr
        cls.addClassCleanup(cls.gw.stop)
        cls.gw.start()
        open_browser(cls)

    def setUp(self):
        self.allowed = []
        self.driver.get_log("browser")

    tearDown = web.PageCase.tearDown
    wait = web.PageCase.wait

    def texts(self, selector):
        """The texts of what selector finds now; none while the list is
        being drawn again (an element gone between finding and reading)."""
        try:
            return [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, selector)]
        except StaleElementReferenceException:
            return []

    css = web.PageCase.css

    def open_page(self):
        self.driver.get(self.gw.url + "/#overview")
        self.wait(lambda: self.css("#user").is_displayed() or self.css("#sign-out").is_displayed())
        if self.css("#sign-out").is_displayed():
            self.css("#sign-out").click()
            self.wait(lambda: self.css("#user").is_displayed(), what="signed out")

    def sign_in(self, user, password):
        self.css("#user").clear()
        self.css("#user").send_keys(user)
        self.css("#password").send_keys(password + Keys.ENTER)

    def test_sign_in_new_tab_command_and_sign_out(self):
        self.allowed = [r"/api/v1/session .*401"]
        self.open_page()
        self.assertTrue(self.css("#token").is_displayed(), "the token form stays for integrations")
        self.sign_in("desk1", "not the password")
        self.wait(lambda: "wrong" in self.css("#password-status").text, what="the refusal")
        self.assertFalse(self.css("#app").is_displayed())
        self.assertEqual(self.css("#password").get_attribute("value"), "")
        self.driver.save_screenshot(os.path.join(SHOTS, "sign-in-wrong-password.png"))

        self.sign_in("desk1", PASSWORD)
        self.wait(lambda: self.css("#who").is_displayed(), what="signing in")
        self.assertIn("Dana Desk", self.css("#who").text)
        # The cookie is out of the script's reach, and no credential is kept
        # in the page's storage.
        self.assertNotIn("virede_session", self.driver.execute_script("return document.cookie"))
        self.assertIsNone(self.driver.execute_script("return sessionStorage.getItem('virede.token')"))

        # A new tab is signed in without asking.
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        self.driver.get(self.gw.url + "/#overview")
        self.wait(lambda: self.css("#who").is_displayed(), what="the new tab signed in")
        self.assertIn("Dana Desk", self.css("#who").text)
        self.driver.close()
        self.driver.switch_to.window(first)

        # A door command from the page: the session's write with its CSRF
        # token.
        button = 'article[data-controller="front"] tr[data-door="1"] button[data-command="open"]'
        self.wait(lambda: self.driver.find_elements(By.CSS_SELECTOR, button), what="the door buttons")
        self.css(button).click()
        self.wait(lambda: self.css("#confirm").get_attribute("open") is not None, what="the dialog")
        self.css("#confirm-ok").click()
        cell = self.css('article[data-controller="front"] tr[data-door="1"] .door-outcome')
        self.wait(lambda: cell.get_attribute("data-outcome"), what="the outcome")
        self.assertEqual(cell.get_attribute("data-outcome"), "accepted")
        rows = gwtest.sqlite_rows(self.gw.db, "SELECT token FROM audit WHERE route LIKE "
                                  "'/api/v1/controllers/front/doors/1/open' AND outcome <> 'requested'")
        self.assertIn(("desk1",), [tuple(r) for r in rows])
        # The record the command logged names the operator, in the live
        # list and in the history.
        self.css('nav a[data-view="live"]').click()
        sent = '#live-list li.door .by'
        self.wait(lambda: "sent by desk1" in self.texts(sent), what="the sender in the live list")
        self.css('nav a[data-view="history"]').click()
        self.css('#history-form button[type="submit"]').click()
        cells = '#history-rows td[data-label="Sent by"]'
        self.wait(lambda: "desk1" in self.texts(cells), what="the sender in the history")
        self.assertIn("Sent by", self.css("#history-table thead th:last-child").text)
        self.driver.save_screenshot(os.path.join(SHOTS, "history-sent-by.png"))

        # Signing out ends the session on the gateway, not only on the page.
        self.css("#sign-out").click()
        self.wait(lambda: self.css("#user").is_displayed(), what="signed out")
        status = self.driver.execute_script(
            "const r = await fetch('/api/v1/session'); return r.status;")
        self.assertEqual(status, 401)

    def test_disabled_operator_is_signed_out(self):
        self.allowed = [r"/api/v1/.* 401"]
        self.open_page()
        self.sign_in("desk2", PASSWORD)
        self.wait(lambda: self.css("#who").is_displayed(), what="signing in")
        self.assertEqual(self.gw.run("user", "disable", "desk2").returncode, 0)
        # Its open event stream ends, and the page asks for a sign-in.
        self.wait(lambda: self.css("#user").is_displayed(), 10, what="the sign-in form again")
        self.assertFalse(self.css("#app").is_displayed())
        self.gw.run("user", "enable", "desk2")


if __name__ == "__main__":
    unittest.main()
