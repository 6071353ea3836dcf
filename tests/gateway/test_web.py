"""The web page in a real browser: headless Chromium driven by Selenium,
against a real gateway and real simulators started here.

Controllers: "front" (a simulator that does everything), "side" (a
simulator that refuses OpenDoorNow) and "gone" (a UDP port where nothing
listens).  Screenshots of every page, at desktop and at phone width, are
saved under $VIREDE_ARTEFACTS/web/."""

import csv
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

CHROMIUM = os.environ.get("VIREDE_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("VIREDE_CHROMEDRIVER", "/usr/bin/chromedriver")
SHOTS = os.path.join(gwtest.ARTEFACTS, "web")
DESKTOP = (1280, 900)
PHONE = (390, 844)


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


class WebPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each part is ended even when a later one fails to start.
        cls.work = tempfile.mkdtemp(prefix="virede-web-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.downloads = os.path.join(cls.work, "downloads")
        os.makedirs(cls.downloads)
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
        cls.driver = start_browser(os.path.join(cls.work, "profile"), cls.downloads)
        cls.addClassCleanup(cls.driver.quit)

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

        for width, prefix in ((DESKTOP, ""), (PHONE, "phone-")):
            self.driver.set_window_size(*width)
            for view in ("overview", "live", "history", "cards", "chart"):
                self.go(view)
                time.sleep(0.3)
                self.shoot(f"{prefix}{view}")
                wide = self.driver.execute_script(
                    "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
                self.assertLessEqual(wide, 0, f"{view} at {width[0]} px scrolls sideways")
        # Every visible field has a label a screen reader can say.
        unlabelled = self.driver.execute_script("""
            return Array.from(document.querySelectorAll('input, select')).filter(e =>
              !(e.labels && e.labels.length) && !e.getAttribute('aria-label')).map(e => e.id || e.name);""")
        self.assertEqual(unlabelled, [])


if __name__ == "__main__":
    unittest.main()
