"""The web page in a real browser: headless Chromium driven by Selenium,
against a real gateway and real simulators started here.

Controllers: "front" (a simulator that does everything), "side" (a
simulator that refuses OpenDoorNow) and "gone" (a UDP port where nothing
listens).  Screenshots of every page, at desktop and at phone width, are
saved under $VIREDE_ARTEFACTS/web/."""

import csv
import datetime
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402
from zoneinfo import ZoneInfo  # noqa: E402

CHROMIUM = os.environ.get("VIREDE_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("VIREDE_CHROMEDRIVER", "/usr/bin/chromedriver")
SHOTS = os.path.join(gwtest.ARTEFACTS, "web")
DESKTOP = (1280, 900)
PHONE = (390, 844)


def luminance(rgb):
    """Relative luminance of a CSS "rgb(r, g, b)" colour."""
    values = [int(v) / 255 for v in re.findall(r"[\d.]+", rgb)[:3]]
    lin = [v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4 for v in values]
    return 0.2126 * lin[0] + 0.7152 * lin[1] + 0.0722 * lin[2]


def contrast(a, b):
    hi, lo = sorted((luminance(a), luminance(b)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


def start_browser(profile, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # The page is on 127.0.0.1; every other host name is answered "not
    # found" by the browser itself, so that its own services (updates,
    # autofill, the start page) send no DNS query off the machine.
    for arg in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                f"--user-data-dir={profile}",
                f"--window-size={DESKTOP[0]},{DESKTOP[1]}"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {"download.default_directory": downloads,
                                              "download.prompt_for_download": False})
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
    return driver



def work_folders(cls, prefix):
    """cls.work, a folder removed when the class is done, and cls.downloads
    in it."""
    cls.work = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
    cls.downloads = os.path.join(cls.work, "downloads")
    os.makedirs(cls.downloads)


def open_browser(cls):
    """cls.driver: a browser that downloads into cls.downloads, quit when
    the class is done."""
    cls.driver = start_browser(os.path.join(cls.work, "profile"), cls.downloads)
    cls.addClassCleanup(cls.driver.quit)


class PageCase(unittest.TestCase):
    """The page's helpers and the console check, for the browser tests
    of every view (no tests of its own: a module that subclasses it runs
    only its own)."""

    def setUp(self):
        self.allowed = []       # regexes of console errors this test causes on purpose
        self.driver.set_window_size(*DESKTOP)
        self.driver.get_log("browser")  # start with an empty console

    def tearDown(self):
        # The console holds no errors but the failed requests a test
        # provoked (Chromium logs every 4xx/5xx answer as an error).
        errors = [e["message"] for e in self.driver.get_log("browser") if e["level"] == "SEVERE"]
        unexpected = [m for m in errors if not any(re.search(a, m) for a in self.allowed)]
        self.assertEqual(unexpected, [], "errors in the browser console")

    # --- helpers ---

    def wait(self, predicate, timeout=10, what="the page"):
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.05).until(lambda d: predicate())
        except TimeoutException:
            raise AssertionError(f"{what}: not within {timeout} s") from None

    def css(self, selector):
        return self.driver.find_element(By.CSS_SELECTOR, selector)

    def all(self, selector):
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def text(self, selector):
        return self.css(selector).text

    def sign_in(self, token):
        d = self.driver
        d.get(self.gw.url + "/#overview")
        # Signed in still (the token of an earlier test, in this tab)?
        self.wait(lambda: self.css("#token").is_displayed() or self.css("#sign-out").is_displayed(),
                  what="the page")
        if self.css("#sign-out").is_displayed():
            self.css("#sign-out").click()
        self.wait(lambda: self.css("#token").is_displayed(), what="the sign-in form")
        self.css("#token").send_keys(token + Keys.ENTER)

    def signed_in(self, token=None, view="overview"):
        self.sign_in(token or self.gw.token)
        self.wait(lambda: self.css("#who").is_displayed(), what="signing in")
        self.go(view)

    def go(self, view):
        self.css(f'nav a[data-view="{view}"]').click()
        self.wait(lambda: self.css(f"#view-{view}").is_displayed(), what=f"the {view} view")

    def shoot(self, name):
        self.driver.save_screenshot(os.path.join(SHOTS, f"{name}.png"))

    def door(self, controller, door, part):
        return self.css(f'article[data-controller="{controller}"] tr[data-door="{door}"] {part}')

    def command(self, controller, door, command, keyboard=True):
        """Clicks a door button and confirms in the dialog (by keyboard)."""
        self.door(controller, door, f'button[data-command="{command}"]').click()
        dialog = self.css("#confirm")
        self.wait(lambda: dialog.get_attribute("open") is not None, what="the confirmation dialog")
        self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "confirm-cancel",
                         "the dialog starts on Cancel")
        if keyboard:
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
            self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "confirm-ok")
            self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        else:
            self.css("#confirm-ok").click()
        self.wait(lambda: dialog.get_attribute("open") is None, what="the dialog closing")

    def outcome_of(self, controller, door, timeout=10):
        cell = self.door(controller, door, ".door-outcome")
        self.wait(lambda: cell.get_attribute("data-outcome"), timeout, what="the command's outcome")
        return cell.get_attribute("data-outcome"), cell.text

    def state_of(self, controller, door):
        return self.door(controller, door, "td.state").get_attribute("data-state")

    def shoot_at_both_widths(self, views, opened=None):
        """Each view at the desktop and at the phone width: a screenshot,
        and no scrolling sideways.  opened(view): what to open in it first."""
        for width, prefix in ((DESKTOP, ""), (PHONE, "phone-")):
            self.driver.set_window_size(*width)
            for view in views:
                self.go(view)
                if opened:
                    opened(view)
                time.sleep(0.3)
                self.shoot(f"{prefix}{view}")
                wide = self.driver.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
                self.assertLessEqual(wide, 0, f"{view} at {width[0]} px scrolls sideways")

    def assert_fields_labelled(self, fields):
        """Every field that the CSS selector fields finds has a label or an
        aria-label."""
        unlabelled = self.driver.execute_script("""
            return Array.from(document.querySelectorAll(arguments[0])).filter(e =>
              !(e.labels && e.labels.length) && !e.getAttribute('aria-label')).map(e => e.id || e.name);""",
                                                fields)
        self.assertEqual(unlabelled, [])

class WebPage(PageCase):
    @classmethod
    def setUpClass(cls):
        # Each part is ended even when a later one fails to start.
        work_folders(cls, "virede-web-")
        os.makedirs(SHOTS, exist_ok=True)
        cls.front = gwtest.Sim(cls.work)
        cls.addClassCleanup(cls.front.stop)
        cls.side = gwtest.Sim(cls.work, args=["--refuse", "0x09"])
        cls.addClassCleanup(cls.side.stop)
        common = {"address": 1, "timeout_ms": 300, "poll_ms": 100, "doors": 2}
        cls.gw = gwtest.Gateway(cls.work, [
            dict(name="front", udp=f"127.0.0.1:{cls.front.port}", **common),
            dict(name="side", udp=f"127.0.0.1:{cls.side.port}", **common),
            dict(name="gone", udp=f"127.0.0.1:{gwtest.free_port(socket.SOCK_DGRAM)}", **common),
        ])
        cls.addClassCleanup(cls.gw.stop)
        cls.gw.start()
        open_browser(cls)

    # --- sign in ---

    def test_sign_in_wrong_token_and_read_only(self):
        self.allowed = [r"/api/v1/whoami .*401"]
        wrong = "vgw_" + "0" * 64
        self.sign_in(wrong)
        status = self.css("#sign-in-status")
        self.wait(lambda: "refused" in status.text, what="the refusal")
        self.assertFalse(self.css("#app").is_displayed())
        self.assertIsNone(self.driver.execute_script("return sessionStorage.getItem('virede.token')"))
        self.shoot("sign-in-refused")

        self.sign_in(self.gw.read_token)
        self.wait(lambda: self.css("#who").is_displayed(), what="signing in read-only")
        self.assertIn("reader", self.text("#who"))
        self.assertIn("read only", self.text("#who"))
        self.wait(lambda: self.all('article[data-controller="front"] tr[data-door="2"]'), what="the doors")
        self.assertEqual(self.all("button.cmd"), [], "a read-only token has no door buttons")
        self.go("cards")
        self.assertFalse(self.css("#card-form").is_displayed())
        self.assertFalse(self.css("#import-form").is_displayed())
        self.assertTrue(self.css("#cards-readonly").is_displayed())
        self.shoot("cards-read-only")

        self.signed_in()
        self.assertIn("Signed in as test", self.text("#who"))
        for url in (self.driver.current_url,):
            self.assertNotIn(self.gw.token, url)
        self.assertEqual(self.driver.execute_script("return localStorage.length"), 0, "nothing kept beyond the tab")
        self.css("#sign-out").click()
        self.wait(lambda: self.css("#token").is_displayed(), what="signing out")
        self.assertIsNone(self.driver.execute_script("return sessionStorage.getItem('virede.token')"))

    # --- overview and door commands ---

    def test_door_commands_change_the_state(self):
        self.signed_in()
        self.wait(lambda: self.state_of("front", 1) == "closed", what="door 1 closed")
        online = self.css('article[data-controller="front"] .badge')
        self.wait(lambda: online.text == "Online", what="front online")
        self.shoot("overview")

        # Escape cancels: nothing is sent.
        doors = lambda: [c["doors"] for c in self.front.status()["controllers"]]  # noqa: E731
        before = doors()
        self.door("front", 1, 'button[data-command="force-close"]').click()
        self.wait(lambda: self.css("#confirm").get_attribute("open") is not None, what="the dialog")
        self.assertIn("Force door 1 of front closed?", self.text("#confirm-text"))
        self.shoot("confirm-dialog")
        self.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.wait(lambda: self.css("#confirm").get_attribute("open") is None, what="the dialog closing")
        self.assertEqual(self.door("front", 1, ".door-outcome").text, "")
        self.assertEqual(doors(), before)

        self.command("front", 1, "open")
        self.assertEqual(self.outcome_of("front", 1)[0], "accepted")
        self.wait(lambda: self.state_of("front", 1) == "open", what="door 1 shown open")
        self.assertIn("accepted", self.text("#outcome"))
        self.shoot("overview-opened")

        for command, state in (("force-open", "forced-open"), ("force-close", "forced-closed"),
                               ("resume", "closed")):
            cell = self.door("front", 2, ".door-outcome")
            self.driver.execute_script("arguments[0].removeAttribute('data-outcome')", cell)
            self.command("front", 2, command, keyboard=False)
            self.assertEqual(self.outcome_of("front", 2)[0], "accepted", command)
            self.wait(lambda: self.state_of("front", 2) == state, what=f"door 2 {state}")

    def test_refused_and_unanswered_commands(self):
        self.allowed = [r"/controllers/side/doors/1/open .*409", r"/controllers/gone/.* 504"]
        self.signed_in()
        gone = self.css('article[data-controller="gone"] .badge')
        self.wait(lambda: gone.text == "Offline", 15, what="gone shown offline")

        self.wait(lambda: self.all('article[data-controller="side"] tr[data-door="1"] button'), what="side's doors")
        self.command("side", 1, "open")
        outcome, text = self.outcome_of("side", 1)
        self.assertEqual(outcome, "refused")
        self.assertIn("refused by the controller", text)
        self.assertIn("refused", self.text("#outcome"))

        self.command("gone", 1, "open")
        outcome, text = self.outcome_of("gone", 1, timeout=15)
        self.assertEqual(outcome, "no reply")
        self.assertIn("no reply", text)
        self.shoot("overview-refused-no-reply")
        self.driver.set_window_size(*PHONE)
        self.shoot("phone-overview")

    # --- live events ---

    def test_swipes_appear_live_newest_on_top(self):
        status, body, _ = self.gw.post("/api/v1/controllers/front/cards", {"card": 7001, "list": "unsorted"})
        self.assertEqual(status, 200, body)
        self.signed_in(view="live")
        self.wait(lambda: "Connected" in self.text("#stream-status"), what="the stream connecting")
        for card, verdict, reason in ((7001, "Granted", "unsorted list"), (7002, "Denied", "unknown card")):
            self.front.swipe(card, 2)
            # The promise: on the page within a second of the swipe.
            self.wait(lambda: f"Card {card}" in self.text("#live-list li:first-child"), 1.0,
                      what=f"card {card} in the live list")
            first = self.text("#live-list li:first-child")
            self.assertIn(verdict, first)
            self.assertIn("door 2", first)
            self.assertIn(reason, first)
            self.assertIn("front", first)
        self.shoot("live")

        # A burst: every event once, newest on top.
        self.front.command("swipe-burst 30 1 card=8001")
        self.wait(lambda: "Card 8030" in self.text("#live-list li:first-child"), 10, what="the burst")
        cards = [int(m) for m in re.findall(r"Card (80\d\d)", self.text("#live-list"))]
        self.assertEqual(cards, list(range(8030, 8000, -1)))
        ids = [int(li.get_attribute("data-id")) for li in self.all("#live-list li")]
        self.assertEqual(ids, sorted(set(ids), reverse=True), "ids once each, newest first")

        self.driver.set_window_size(*PHONE)
        self.shoot("phone-live")

    def test_stream_reconnects_and_misses_nothing(self):
        self.allowed = [r"ERR_CONNECTION_REFUSED", r"ERR_EMPTY_RESPONSE", r"ERR_CONNECTION_RESET",
                        r"ERR_INCOMPLETE_CHUNKED_ENCODING", r"/events/stream .*503"]
        self.signed_in(view="live")
        self.wait(lambda: "Connected" in self.text("#stream-status"), what="the stream connecting")
        self.front.swipe(9001)
        self.wait(lambda: "Card 9001" in self.text("#live-list"), 5, what="card 9001")
        self.gw.stop()
        self.wait(lambda: "again" in self.text("#stream-status"), 10, what="the page noticing")
        for card in (9002, 9003, 9004):
            self.front.swipe(card)  # kept in the controller's log meanwhile
        self.gw.start()
        self.wait(lambda: "Card 9004" in self.text("#live-list"), 30, what="the events after the restart")
        self.wait(lambda: "Connected" in self.text("#stream-status"), 10, what="connected again")
        cards = [int(m) for m in re.findall(r"Card (900\d)", self.text("#live-list"))]
        self.assertEqual(cards, [9004, 9003, 9002, 9001], "no gap, no repeat")

    # --- history ---

    def history(self, **fields):
        """Fills the filter form and shows the first page; gives the rows."""
        self.go("history")
        for name in ("door", "card"):
            box = self.css(f"#h-{name}")
            box.clear()
            if name in fields:
                box.send_keys(str(fields[name]))
        Select(self.css("#h-controller")).select_by_value(fields.get("controller", ""))
        Select(self.css("#h-granted")).select_by_value(fields.get("granted", ""))
        Select(self.css("#h-event")).select_by_value(fields.get("event", ""))
        Select(self.css("#h-limit")).select_by_value(str(fields.get("limit", 50)))
        for name in ("from", "to"):
            # datetime-local takes its value by script most reliably.
            self.driver.execute_script("arguments[0].value = arguments[1]", self.css(f"#h-{name}"),
                                       fields.get(name, ""))
        return self.show_page(lambda: self.css('#history-form button[type="submit"]').click())

    def show_page(self, action):
        status = self.css("#history-status")
        self.driver.execute_script("arguments[0].textContent = ''", status)
        action()
        self.wait(lambda: status.text and status.text != "Reading…", what="the history page")
        return self.page_ids()

    def page_ids(self):
        return [int(tr.get_attribute("data-id")) for tr in self.all("#history-rows tr")]

    def api_ids(self, **query):
        q = "&".join(f"{k}={v}" for k, v in query.items())
        status, body, _ = self.gw.get(f"/api/v1/events?limit=1000&{q}")
        self.assertEqual(status, 200, body)
        return [e["id"] for e in body["events"]]

    def test_history_filters_paging_and_csv(self):
        for card in (5001, 5002, 5001, 5003, 5001):
            self.front.swipe(card, 2)
        self.side.swipe(5001, 1)
        self.front.command("swipe-burst 60 1 card=6001")
        wanted = set(range(6001, 6061)) | {5001, 5002, 5003}
        gwtest.wait_until(lambda: wanted <= {e["card"] for e in self.gw.events()}, 20, what="events stored")
        self.signed_in(view="history")

        # Card and controller: exactly the API's rows, newest first.
        ids = self.history(card=5001, controller="front")
        self.assertEqual(ids, sorted(self.api_ids(card=5001, controller="front"), reverse=True))
        self.assertEqual(len(ids), 3)
        for tr in self.all("#history-rows tr"):
            cells = [td.text for td in tr.find_elements(By.CSS_SELECTOR, "td")]
            self.assertEqual((cells[2], cells[3], cells[4]), ("front", "2", "5001"))
            self.assertEqual(cells[5], "Denied")
            self.assertIn("unknown card", cells[6])
        self.shoot("history")

        # Denied at door 1 of any controller, through a time range that
        # holds every event so far and one that holds none.
        ids = self.history(granted="false", door=1, limit=500, **{"from": "2000-01-01T00:00:00"})
        self.assertEqual(ids, sorted(self.api_ids(granted="false", door=1), reverse=True))
        self.assertEqual(self.history(to="2000-01-01T00:00:00"), [])
        self.assertIn("no events match", self.text("#history-status").lower())

        # Paging through the front door 1 events, 25 a page: every event
        # once, then back again.
        expected = sorted(self.api_ids(controller="front", door=1), reverse=True)
        self.assertGreater(len(expected), 50)
        pages = [self.history(controller="front", door=1, limit=25)]
        while not self.css("#h-older").get_property("disabled"):
            page = self.show_page(lambda: self.css("#h-older").click())
            if "no older events" in self.text("#history-status"):
                break  # the last page was full: one more click to know
            pages.append(page)
            self.assertLessEqual(len(pages), 10)
        self.assertTrue(self.css("#h-older").get_property("disabled"), "Older ends at the oldest page")
        self.assertEqual([i for p in pages for i in p], expected)
        self.assertEqual([len(p) for p in pages[:-1]], [25] * (len(pages) - 1))
        self.assertEqual(self.show_page(lambda: self.css("#h-newer").click()), pages[-2])
        self.driver.set_window_size(*PHONE)
        self.shoot("phone-history")
        self.driver.set_window_size(*DESKTOP)

        # The CSV download holds what the filter selects, all of it.
        self.history(controller="front", door=1, limit=25)
        for f in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, f))
        self.css("#h-csv").click()
        done = lambda: [f for f in os.listdir(self.downloads) if f.endswith(".csv")]  # noqa: E731
        files = gwtest.wait_until(done, 10, what="the CSV download")
        with open(os.path.join(self.downloads, files[0]), newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(sorted(int(r["id"]) for r in rows), sorted(expected))
        self.assertEqual({r["controller"] for r in rows}, {"front"})
        self.assertIn("downloaded", self.text("#history-status"))

    # --- cards ---

    @staticmethod
    def cards_in(sim, *lists):
        c = sim.status()["controllers"][0]
        return {e["card"] for name in (lists or ("sorted_cards", "unsorted_cards")) for e in c[name]}

    def test_card_import_reports_every_row(self):
        self.signed_in(view="cards")
        path = os.path.join(self.work, "cards.csv")
        with open(path, "w") as f:
            f.write("card,list,start,end,value16,value32,alt\n"
                    "3001,unsorted,2026-01-01,2030-12-31,,,\n"
                    "3002,12x,,,,,\n"
                    "3003,7,2026-01-01,2030-12-31,5,6,yes\n"
                    "\n"
                    "3004,unsorted,2026-02-30,2030-12-31,,,\n"
                    "3005,unsorted\n")
        Select(self.css("#i-controller")).select_by_value("front")
        self.css("#i-file").send_keys(path)
        self.css('#import-form button[type="submit"]').click()
        status = self.css("#import-status")
        self.wait(lambda: status.text.startswith("Import into"), what="the import")
        rows = {tr.get_attribute("data-line"): tr.find_elements(By.CSS_SELECTOR, "td")[-1].text
                for tr in self.all("#import-rows tr")}
        self.assertEqual(set(rows), {"2", "3", "4", "6", "7"})
        self.assertEqual(rows["2"], "accepted")
        self.assertEqual(rows["4"], "accepted")
        self.assertIn("Bad line", rows["3"])
        self.assertIn("12x", rows["3"])
        self.assertIn("no such day", rows["6"])
        self.assertIn("fields", rows["7"])
        self.assertIn("2 accepted", status.text)
        self.assertIn("3 bad lines not sent (3, 6, 7)", status.text)
        self.shoot("cards-import")

        self.assertEqual(self.cards_in(self.front) & set(range(3001, 3006)), {3001, 3003})

        # One card by the form, at a sorted position with its validity.
        form = self.css("#card-form")
        Select(self.css("#c-controller")).select_by_value("front")
        self.css("#c-card").send_keys("3010")
        form.find_element(By.CSS_SELECTOR, 'input[name="list"][value="sorted"]').click()
        self.css("#c-position").send_keys("9")
        for name, value in (("start", "2026-01-01"), ("end", "2027-06-30")):
            self.driver.execute_script("arguments[0].value = arguments[1]", self.css(f"#c-{name}"), value)
        self.css('#card-form button[type="submit"]').click()
        out = self.css("#card-outcome")
        self.wait(lambda: out.get_attribute("data-outcome"), what="the card's outcome")
        self.assertEqual(out.get_attribute("data-outcome"), "accepted")
        self.assertIn("Card 3010 on front: accepted", out.text)
        self.assertIn(3010, self.cards_in(self.front, "sorted_cards"))
        self.front.swipe(3010)
        gwtest.wait_until(lambda: any(e["card"] == 3010 and e["granted"] for e in self.gw.events()), 10,
                          what="card 3010 granted")

    # --- keyboard, an unreachable gateway ---

    def requests_to(self, pattern):
        """How many requests the page has made to URLs matching `pattern`."""
        return self.driver.execute_script(
            "return performance.getEntriesByType('resource').filter(e => new RegExp(arguments[0]).test(e.name)).length",
            pattern)

    def active_label(self):
        return self.driver.switch_to.active_element.get_attribute("aria-label")

    def test_keyboard_focus_stays_through_refreshes(self):
        self.signed_in()
        self.driver.execute_script("performance.setResourceTimingBufferSize(100000)")
        self.wait(lambda: self.all('article[data-controller="gone"] tr[data-door="1"] button'), what="gone's doors")
        # Tab from the page's start reaches side's last door button (the keyboard alone).
        self.css("#overview-refresh").send_keys(Keys.TAB)
        target = "Resume door 2 of side"
        for _ in range(60):
            if self.active_label() == target:
                break
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.active_label(), target)
        # The ring around it stands out from white and from the header's blue by 3:1.
        ring = self.driver.execute_script("return getComputedStyle(document.activeElement).outlineColor")
        header = self.driver.execute_script("return getComputedStyle(document.querySelector('.top')).backgroundColor")
        self.assertGreaterEqual(contrast(ring, "rgb(255, 255, 255)"), 3.0, ring)
        self.assertGreaterEqual(contrast(ring, header), 3.0, (ring, header))
        seen = self.requests_to(r"/api/v1/controllers$")
        self.wait(lambda: self.requests_to(r"/api/v1/controllers$") >= seen + 3, 25, what="three refreshes")
        self.assertEqual(self.active_label(), target, "the focus stays through the refreshes")
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(self.active_label(), "Open door 1 of gone", "Tab goes on to the next controller")

    def test_stopped_gateway_shown_on_every_card(self):
        self.allowed = [r"ERR_CONNECTION_REFUSED", r"ERR_EMPTY_RESPONSE", r"ERR_CONNECTION_RESET",
                        r"ERR_INCOMPLETE_CHUNKED_ENCODING", r"/events/stream .*503", r"503"]
        self.signed_in()
        self.wait(lambda: self.state_of("front", 1) == "closed", what="door 1 closed")
        self.wait(lambda: self.text('article[data-controller="front"] .badge') == "Online", what="front online")
        try:
            self.gw.kill()
            cards = self.all("article.controller")
            self.assertEqual(len(cards), 3)
            self.wait(lambda: all(c.find_element(By.CSS_SELECTOR, ".badge").text == "Gateway unreachable"
                                  for c in cards), 15, what="every card saying the gateway is unreachable")
            for c in cards:
                name = c.get_attribute("data-controller")
                facts = c.find_element(By.CSS_SELECTOR, ".facts").text
                self.assertNotIn(" ago", facts, f"{name}: a clock still runs")
                self.assertIn("not known", facts, name)
                for cell in c.find_elements(By.CSS_SELECTOR, "td.state"):
                    self.assertEqual(cell.get_attribute("data-state"), "", name)
                    self.assertIn("gateway unreachable", cell.text, name)
            self.assertIn("unreachable", self.text("#overview-summary"))
            self.assertIn("does not answer", self.text("#overview-status"))
            self.shoot("overview-gateway-unreachable")
        finally:
            self.gw.start()
        self.wait(lambda: self.text('article[data-controller="front"] .badge') == "Online", 20, what="front online again")
        self.wait(lambda: self.state_of("front", 1) == "closed", 20, what="door 1 read again")
        self.assertEqual(self.text("#overview-status"), "")

    # --- history: refused input, times, presets, event types, phone ---

    def test_input_the_browser_refuses_is_not_used(self):
        self.front.swipe(5201, 2)
        gwtest.wait_until(lambda: any(e["card"] == 5201 for e in self.gw.events()), 10, what="the swipe stored")
        self.signed_in(view="history")
        shown = self.history(card=5201)
        self.assertEqual(len(shown), 1)
        for f in os.listdir(self.downloads):
            os.remove(os.path.join(self.downloads, f))
        # Half a date and time: the field's value is empty to the script,
        # which would otherwise read as no bound at all.
        box = self.css("#h-from")
        box.click()
        box.send_keys("12")
        self.assertTrue(self.driver.execute_script("return arguments[0].validity.badInput", box))
        for action, words in ((lambda: self.css('#history-form button[type="submit"]').click(), "Not shown"),
                              (lambda: self.css("#h-csv").click(), "No CSV file made")):
            status = self.css("#history-status")
            self.driver.execute_script("arguments[0].textContent = ''", status)
            action()
            self.wait(lambda: status.text, what="the refusal")
            self.assertIn(words, status.text)
            self.assertIn("Received from", status.text)
            self.assertIn("not complete", status.text)
            self.assertEqual(self.driver.switch_to.active_element.get_attribute("id"), "h-from")
            self.assertEqual(self.page_ids(), shown, "the table is left as it was")
        self.assertEqual([f for f in os.listdir(self.downloads) if f.endswith(".csv")], [])
        self.driver.execute_script("arguments[0].value = ''", box)

        # The card form: an outcome does not stay under input the browser refused.
        self.go("cards")
        Select(self.css("#c-controller")).select_by_value("front")
        card = self.css("#c-card")
        card.clear()
        card.send_keys("5202")
        self.css('#card-form button[type="submit"]').click()
        out = self.css("#card-outcome")
        self.wait(lambda: out.get_attribute("data-outcome") == "accepted", what="the card accepted")
        card.clear()
        card.send_keys("52x2")
        self.css('#card-form button[type="submit"]').click()
        self.wait(lambda: "Not sent" in out.text, what="the refused input said")
        self.assertIn("Card number", out.text)
        self.assertIsNone(out.get_attribute("data-outcome"))
        self.assertNotIn("accepted", out.text)
        card.clear()

    def field_time(self, selector):
        value = self.css(selector).get_attribute("value")
        return datetime.datetime.fromisoformat(value) if value else None

    def test_history_times_presets_event_types_and_phone_layout(self):
        zone = "Asia/Tokyo"   # UTC+09:00 all year
        self.driver.execute_cdp_cmd("Emulation.setTimezoneOverride", {"timezoneId": zone})
        self.addCleanup(self.driver.execute_cdp_cmd, "Emulation.setTimezoneOverride", {"timezoneId": ""})
        self.driver.get(self.gw.url + "/")   # a page loaded in the zone
        for card in (5301, 5302):
            self.side.swipe(card, 2)
        gwtest.wait_until(lambda: {5301, 5302} <= {e["card"] for e in self.gw.events()}, 10, what="swipes stored")
        self.signed_in(view="history")
        self.assertIn(zone, self.text("#history-zone"))
        self.assertIn("UTC", self.text("#history-zone"))

        # Received in one form with its offset; the controller's clock as it is, and said so.
        self.history(card=5301)
        stored = [e for e in self.gw.events(controller="side") if e["card"] == 5301][-1]
        cells = self.all("#history-rows tr:first-child td")
        utc = datetime.datetime.fromisoformat(stored["received_at"].replace("Z", "+00:00"))
        self.assertEqual(cells[1].text, utc.astimezone(ZoneInfo(zone)).strftime("%Y-%m-%d %H:%M:%S UTC+09:00"))
        self.assertEqual(cells[7].text, stored["time"].replace("T", " "))
        self.assertIn("local time", self.css("#history-table thead th:nth-child(8)").text)

        # Event types: as the API selects them.
        self.assertEqual(self.history(event="denied", limit=500), sorted(self.api_ids(event="denied"), reverse=True))
        self.assertEqual(self.history(event="alarm"), [])

        # Presets: midnight of today and yesterday in the browser's zone, and an hour ago.
        now = datetime.datetime.now(ZoneInfo(zone))
        midnight = now.replace(hour=0, minute=0, second=0, microsecond=0)
        Select(self.css("#h-event")).select_by_value("")
        for preset, start, end in (("today", midnight, None), ("yesterday", midnight - datetime.timedelta(days=1), midnight)):
            ids = self.show_page(lambda: self.css(f'[data-preset="{preset}"]').click())
            self.assertEqual(self.field_time("#h-from"), start.replace(tzinfo=None), preset)
            self.assertEqual(self.field_time("#h-to"), end.replace(tzinfo=None) if end else None, preset)
            q = {"from": start.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"), "order": "desc"}
            if end:
                q["to"] = end.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
            self.assertEqual(ids, self.api_ids(**q)[:50], preset)
        self.show_page(lambda: self.css('[data-preset="hour"]').click())
        start = self.field_time("#h-from")
        self.assertLess(abs((now.replace(tzinfo=None) - datetime.timedelta(hours=1) - start).total_seconds()), 300)
        self.assertIn(5302, [int(td.text) for td in self.all("#history-rows td[data-label='Card']") if td.text])

        # At phone width every column of an event is on the screen.
        self.history(card=5301)
        self.driver.set_window_size(*PHONE)
        width = self.driver.execute_script("return document.documentElement.clientWidth")
        for td in self.all("#history-rows tr:first-child td"):
            label = td.get_attribute("data-label")
            if not td.text:
                continue
            self.assertTrue(td.is_displayed(), label)
            box = self.driver.execute_script("const r = arguments[0].getBoundingClientRect(); return [r.left, r.right]", td)
            self.assertGreaterEqual(box[0], 0, label)
            self.assertLessEqual(box[1], width, f"{label} is off the screen")
        self.shoot("phone-history-event")

    # --- live: pause, filter, reading out ---

    def live_item(self, card):
        for li in self.all("#live-list li"):
            if f"Card {card}" in li.get_attribute("textContent"):
                return li
        return None

    def test_live_pause_filter_and_reading_out(self):
        status, body, _ = self.gw.post("/api/v1/controllers/side/cards", {"card": 7203, "list": "unsorted"})
        self.assertEqual(status, 200, body)
        self.signed_in(view="live")
        self.wait(lambda: "Connected" in self.text("#stream-status"), what="the stream connecting")
        live = self.css("#live-list")
        self.wait(lambda: live.get_attribute("aria-live") == "polite", what="reading out on")
        self.css("#l-announce").click()
        self.assertEqual(live.get_attribute("aria-live"), "off")

        Select(self.css("#l-controller")).select_by_value("side")
        self.front.swipe(7201)
        self.side.swipe(7202)
        self.side.swipe(7203)
        self.wait(lambda: all(self.live_item(c) for c in (7201, 7202, 7203)), 10, what="the three events")
        self.assertFalse(self.live_item(7201).is_displayed(), "another controller's event is hidden")
        self.assertTrue(self.live_item(7202).is_displayed())
        self.assertTrue(self.live_item(7203).is_displayed())
        self.css("#l-denied").click()
        self.assertTrue(self.live_item(7202).is_displayed())
        self.assertFalse(self.live_item(7203).is_displayed(), "a granted event is hidden with denied only")
        self.assertEqual(live.get_attribute("aria-live"), "off", "still not read out")
        self.css("#l-denied").click()
        Select(self.css("#l-controller")).select_by_value("")
        self.assertTrue(self.live_item(7201).is_displayed())

        pause = self.css("#live-pause")
        pause.click()
        self.assertEqual(pause.get_attribute("aria-pressed"), "true")
        self.front.swipe(7204)
        self.wait(lambda: "1 new event waiting" in self.text("#live-held"), 10, what="the held event counted")
        self.assertIsNone(self.live_item(7204), "nothing added while paused")
        pause.click()
        self.assertEqual(pause.get_attribute("aria-pressed"), "false")
        self.assertIn("Card 7204", self.text("#live-list li:first-child"))
        self.css("#l-announce").click()
        self.wait(lambda: live.get_attribute("aria-live") == "polite", what="reading out on again")

    # --- the page's own parsers, run in the browser ---

    def run_module(self, module, body, *args):
        """Runs `body` (a function of the module and args) in the page."""
        result = self.driver.execute_async_script(f"""
            const done = arguments[arguments.length - 1];
            const args = Array.from(arguments).slice(0, -1);
            import('{module}').then((m) => done({{ok: ({body})(m, ...args)}}))
                .catch((e) => done({{error: String(e && e.stack || e)}}));""", *args)
        self.assertNotIn("error", result, result.get("error"))
        return result["ok"]

    def test_event_stream_parser_and_delivery(self):
        self.driver.get(self.gw.url + "/")
        feed = """(m, chunks) => { const p = new m.SseParser();
                     return chunks.flatMap((c) => p.push(c)); }"""
        text = 'id: 5\nevent: event\ndata: {"id":5}\n\n: keep-alive\n\nid: 6\ndata: a\ndata: b\n\n'
        crlf = text.replace("\n", "\r\n")
        expected = [{"id": "5", "type": "event", "data": '{"id":5}'},
                    {"id": "6", "type": "message", "data": "a\nb"}]
        cases = {
            "whole": [text],
            "one character a chunk": list(text),
            "CRLF split between CR and LF": [crlf[:crlf.index("\r") + 1], crlf[crlf.index("\r") + 1:]],
            "CRLF one character a chunk": list(crlf),
        }
        for name, chunks in cases.items():
            with self.subTest(name):
                self.assertEqual(self.run_module("/stream.js", feed, chunks), expected)
        self.assertEqual(self.run_module("/stream.js", feed, ["data: unfinished\n", "id: 9\n"]), [],
                         "no event before its blank line")
        self.assertEqual(self.run_module("/stream.js", feed, ["event: event\nid: 3\n\n"]), [],
                         "no event without data")
        # Delivery: in id order, each id once, whatever the stream repeats.
        delivered = self.run_module("/stream.js", """(m, ids) => { const got = [];
            const s = new m.EventStream({ lastId: 2, onEvent: (e) => got.push(e.id) });
            for (const id of ids) s.deliver({ id: String(id), type: 'event', data: JSON.stringify({ id }) });
            s.deliver({ id: '9', type: 'event', data: 'not json' });
            s.deliver({ id: '', type: 'event', data: JSON.stringify({ id: 8 }) });
            return got; }""", [1, 2, 3, 3, 5, 4, 6])
        self.assertEqual(delivered, [3, 5, 6, 8])

    def test_card_file_reader(self):
        self.driver.get(self.gw.url + "/")
        parse = "(m, text) => m.parseCards(text)"
        good = self.run_module("/csv.js", parse,
                               "\ufeffCard,LIST,start,end,value16,value32,alt\r\n"
                               "1,unsorted,,,,,\r\n# a comment\r\n\r\n"
                               '"2",7,2026-01-01,2026-12-31,0x10,4294967295,"yes"\r\n')
        self.assertEqual(good["error"], "")
        self.assertEqual(good["rows"], [
            {"line": 2, "card": {"card": 1, "list": "unsorted"}},
            {"line": 5, "card": {"card": 2, "list": 7, "start": "2026-01-01", "end": "2026-12-31",
                                 "value16": 16, "value32": 4294967295, "alt": True}}])
        # Columns in another order, list left out or empty: unsorted.
        moved = self.run_module("/csv.js", parse, "list,card\n7,5\n,6\n")
        self.assertEqual(moved["rows"], [{"line": 2, "card": {"card": 5, "list": 7}},
                                         {"line": 3, "card": {"card": 6, "list": "unsorted"}}])
        self.assertEqual(self.run_module("/csv.js", parse, "card\n8\n")["rows"],
                         [{"line": 2, "card": {"card": 8, "list": "unsorted"}}])
        split = "(m, lines) => lines.map((l) => m.splitLine(l))"
        self.assertEqual(self.run_module("/csv.js", split, ['"a,b","c""d",,e', '"a"b', '"a', ""]),
                         [["a,b", 'c"d', "", "e"], None, None, [""]])
        bad_lines = {
            "4294967296,unsorted": "outside 0..4294967295",
            "-1,unsorted": "not a decimal number",
            "1,x7": "list position \"x7\" is not a number",
            ",unsorted": "card number is missing",
            "0x10,unsorted": "not a decimal number",
            "1,65536": "outside 0..65535",
            "1,unsorted,2026-01-01,": "go together",
            "1,unsorted,2026-03-01,2026-02-01": "after end",
            "1,unsorted,1999-12-31,2026-02-01": "outside 2000-01-01",
            "1,unsorted,2026-1-01,2026-02-01": "not a date",
            "1,unsorted,,,65536": "value16 65536 is outside",
            "1,unsorted,,,,,yes": "sorted list position only",
            "1,3,,,,,maybe": "not yes or no",
            "1,3,,": "4 fields where the header has 7",
            '"1,3': "quoted field is not closed",
            '"1"2,3': "text follows its closing quote",
        }
        header = "card,list,start,end,value16,value32,alt\n"
        for line, reason in bad_lines.items():
            with self.subTest(line):
                fields = line.count(",") + 1
                text = header + line + ("," * (7 - fields) if fields < 7 and "fields" not in reason else "")
                rows = self.run_module("/csv.js", parse, text)["rows"]
                self.assertEqual(len(rows), 1)
                self.assertEqual(rows[0]["line"], 2)
                self.assertIn(reason, rows[0].get("error", ""))
        bad_files = {
            "": "empty",
            "card,list,colour\n1,unsorted,red\n": 'unknown column "colour"',
            "card,card,list\n": "twice",
            "list,start\nunsorted,\n": 'no "card" column',
            "card,list\n": "no cards",
        }
        for text, reason in bad_files.items():
            with self.subTest(text):
                self.assertIn(reason, self.run_module("/csv.js", parse, text)["error"])

    # --- chart, and every page at both widths ---

    def test_chart_and_every_page_at_both_widths(self):
        self.front.command("swipe-burst 12 1 card=4001")
        self.side.command("swipe-burst 5 1 card=4101")
        gwtest.wait_until(lambda: {4012, 4105} <= {e["card"] for e in self.gw.events()}, 20,
                          what="events stored")
        status, stats, _ = self.gw.get("/api/v1/stats/hourly?hours=24")
        self.assertEqual(status, 200, stats)
        self.signed_in(view="chart")
        self.wait(lambda: self.all("#chart svg"), what="the chart")
        drawn = {}
        for bar in self.all("#chart rect.bar"):
            name = bar.get_attribute("data-controller")
            drawn[name] = drawn.get(name, 0) + int(bar.get_attribute("data-count"))
        totals = {c["name"]: sum(c["counts"]) for c in stats["controllers"] if sum(c["counts"])}
        for name, total in totals.items():
            # Events may be stored between the two reads: at least as many.
            self.assertGreaterEqual(drawn.get(name, 0), total, name)
        self.assertGreaterEqual(drawn["front"], 12)
        self.assertGreaterEqual(drawn["side"], 5)
        self.assertIn("front:", self.text("#chart-legend"))

        self.shoot_at_both_widths(("overview", "live", "history", "cards", "chart"))
        # Every visible field has a label a screen reader can say.
        self.assert_fields_labelled("input, select")


class ManyControllers(unittest.TestCase):
    """Fifty controllers, one of them offline and one with a 64-character
    name: the summary, the order by problem, the pace of door reads and the
    phone layout."""

    COUNT = 50
    LONG = "lobby_" + "x" * 58

    @classmethod
    def setUpClass(cls):
        work_folders(cls, "virede-web-many-")
        cls.sim = gwtest.Sim(cls.work, ports=cls.COUNT - 1)
        cls.addClassCleanup(cls.sim.stop)
        common = {"address": 1, "timeout_ms": 300, "poll_ms": 500, "doors": 2}
        names = [cls.LONG] + [f"c{i:02d}" for i in range(1, cls.COUNT - 1)]
        controllers = [dict(name=n, udp=f"127.0.0.1:{p}", **common) for n, p in zip(names, cls.sim.ports)]
        # The offline one far down the list.
        controllers.insert(40, dict(name="down", udp=f"127.0.0.1:{gwtest.free_port(socket.SOCK_DGRAM)}", **common))
        cls.gw = gwtest.Gateway(cls.work, controllers)
        cls.addClassCleanup(cls.gw.stop)
        cls.gw.start()
        open_browser(cls)

    wait = PageCase.wait
    css = PageCase.css
    all = PageCase.all
    text = PageCase.text
    go = PageCase.go
    shoot = PageCase.shoot

    def fresh_sign_in(self):
        """A newly loaded page, signed in, with the requests counted from here."""
        d = self.driver
        d.get("about:blank")
        d.get(self.gw.url + "/#overview")
        self.wait(lambda: self.css("#token").is_displayed() or self.css("#sign-out").is_displayed(), what="the page")
        if self.css("#sign-out").is_displayed():
            self.css("#sign-out").click()
        self.wait(lambda: self.css("#token").is_displayed(), what="the sign-in form")
        d.execute_script("performance.setResourceTimingBufferSize(100000); performance.clearResourceTimings()")
        self.css("#token").send_keys(self.gw.token + Keys.ENTER)
        self.wait(lambda: self.css("#who").is_displayed(), what="signing in")

    def test_summary_problems_first_and_paced_door_reads(self):
        d = self.driver
        d.set_window_size(*DESKTOP)
        status, _, _ = self.gw.post("/api/v1/controllers/c01/doors/2/force-open", {})
        self.assertEqual(status, 200)
        self.fresh_sign_in()
        self.wait(lambda: len(self.all("article.controller")) == self.COUNT, what="the cards")
        summary = self.css("#overview-summary")
        self.wait(lambda: summary.get_attribute("data-offline") == "1", 20, what="the offline one counted")
        self.assertIn(f"{self.COUNT} controllers: {self.COUNT - 1} online, 1 offline", summary.text)
        self.wait(lambda: summary.get_attribute("data-open") == "1", 30, what="the forced-open door counted")
        self.assertIn("1 door open", summary.text)

        # Door reads: not every door of every card at once.  In the first
        # ten seconds of the page's own clock, far fewer than there are doors.
        first = "performance.getEntriesByType('resource').find(e => /\\/api\\/v1\\/controllers$/.test(e.name))"
        self.wait(lambda: d.execute_script(f"return performance.now() > ({first}).startTime + 10000"), 20,
                  what="ten seconds of the page")
        reads = d.execute_script("""
            const all = performance.getEntriesByType('resource');
            const first = all.find(e => /\\/api\\/v1\\/controllers$/.test(e.name));
            return all.filter(e => /\\/doors\\/\\d+$/.test(e.name) && e.startTime < first.startTime + 10000).length;""")
        self.assertLess(reads, self.COUNT, "door reads in the first ten seconds")
        self.assertGreater(reads, 0)

        show = Select(self.css("#overview-show"))
        show.select_by_value("problems")
        self.wait(lambda: self.css("article.controller").get_attribute("data-controller") == "down",
                  what="the offline controller first")
        show.select_by_value("offline")
        shown = [a.get_attribute("data-controller") for a in self.all("article.controller") if a.is_displayed()]
        self.assertEqual(shown, ["down"])
        show.select_by_value("all")
        self.assertEqual(self.css("article.controller").get_attribute("data-controller"), self.LONG)
        self.shoot("many-overview")

    def test_long_name_does_not_widen_the_phone_page(self):
        d = self.driver
        self.sim.swipe(6401, 1, f"@{self.sim.ports[0]}")
        gwtest.wait_until(lambda: any(e["controller"] == self.LONG for e in self.gw.events()), 10,
                          what="the long name's event stored")
        d.set_window_size(*PHONE)
        self.fresh_sign_in()
        for view in ("overview", "live", "history", "cards", "chart"):
            self.go(view)
            if view == "live":
                self.wait(lambda: self.LONG in self.text("#live-list"), 10, what="the event in the live list")
            if view == "history":
                self.wait(lambda: self.all("#history-rows tr"), 10, what="the history rows")
            time.sleep(0.3)
            self.shoot(f"phone-long-name-{view}")
            wide = d.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
            self.assertLessEqual(wide, 0, f"{view} at {PHONE[0]} px scrolls sideways")


if __name__ == "__main__":
    unittest.main()
