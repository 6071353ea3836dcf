"""The LDAP directory sync end to end: the real gateway on a real SQLite
file and a real OpenLDAP server (ldaptest.py) on loopback.  Skipped, saying
why, when slapd cannot run here."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import ldaptest  # noqa: E402

GROUPS = ("staff", "night")
PEOPLE = 1000


def idle(gw):
    """Waits (bounded) until no directory round runs."""
    gwtest.wait_until(lambda: not gw.get("/api/v1/directory")[1]["running"], 60, 0.02, "no round running")


def card(i, k=0):
    return 100000 + 2 * i + k


def everyone():
    """1000 people: two cards each, staff, every third also night."""
    return "\n".join(ldaptest.person_ldif(f"u{i}", f"Person {i}", (card(i), card(i, 1)),
                                          ("staff",) + (("night",) if i % 3 == 0 else ()))
                     for i in range(PEOPLE))


@unittest.skipIf(ldaptest.missing(), ldaptest.missing() or "")
class DirectorySync(unittest.TestCase):
    def setUp(self):
        # A directory of its own for each test: they edit it.
        self.work = gwtest.work_dir(self, "gw-dir-")
        self.ldap = ldaptest.Slapd(self.work, everyone())
        self.addCleanup(self.ldap.stop)
        pw = os.path.join(self.work, "ldap-password")
        with open(pw, "w") as f:
            f.write(ldaptest.PASSWORD + "\n")
        os.chmod(pw, 0o600)
        self.password_file = pw
        groups = "\n".join(f'"{ldaptest.group_dn(g)}" = "{g}"' for g in GROUPS)
        extra = f"""
[directory]
ldap = "{self.ldap.url}"
bind_dn = "{ldaptest.ADMIN}"
password_file = "ldap-password"
base_dn = "{ldaptest.PEOPLE}"
filter = "(objectClass=inetOrgPerson)"
id_attribute = "entryUUID"
name_attribute = "cn"
card_attribute = "carLicense"
group_attribute = "seeAlso"
interval_s = 3600
timeout_s = 2
page_size = 100
[directory.groups]
{groups}
"""
        self.gw = gwtest.Gateway(self.work, [{"name": "front", "udp": "127.0.0.1:9", "poll_ms": 3600000}],
                                 extra=extra)
        # The groups exist before the first round: make them through the API
        # on a first start, then sync.
        self.gw.start()
        self.addCleanup(self.gw.stop)
        for g in GROUPS:
            status, answer, _ = self.gw.put(f"/api/v1/groups/{g}", {"controllers": ["front"]})
            self.assertIn(status, (200, 201), answer)
        self.sync()

    def sync(self, expect=200, path="/api/v1/directory/sync"):
        # While a round runs (the first one, at start), the answer is 202 at
        # once: wait for it to end.
        idle(self.gw)
        status, answer, _ = self.gw.post(path)
        self.assertEqual(status, expect, answer)
        return answer

    def people(self):
        out, after = {}, 0
        for _ in range(100):  # bounded: 1000 per page
            status, page, _ = self.gw.get(f"/api/v1/people?limit=1000&after={after}")
            self.assertEqual(status, 200, page)
            for p in page["people"]:
                out[p["name"]] = p
            if not page["more"]:
                return out
            after = page["next"]
        raise AssertionError("too many pages")

    def test_sync_edits_and_refusals(self):
        people = self.people()
        self.assertEqual(len(people), PEOPLE)
        p7 = people["Person 7"]
        self.assertEqual(p7["source"], "ldap")
        self.assertTrue(p7["enabled"])
        self.assertEqual([c["card"] for c in p7["cards"]], [card(7), card(7, 1)])
        self.assertEqual(p7["groups"], ["staff"])
        self.assertEqual(people["Person 9"]["groups"], ["night", "staff"])
        state = self.gw.get("/api/v1/directory")[1]
        self.assertIsNone(state["last_error"])
        self.assertEqual(state["entries"], PEOPLE)

        # A directory person is refused through the API, naming the directory.
        status, answer, _ = self.gw.put(f"/api/v1/people/{p7['id']}", {"name": "Renamed"})
        self.assertEqual(status, 409, answer)
        self.assertIn("directory", answer["error"])
        status, answer, _ = self.gw.request("DELETE", f"/api/v1/people/{p7['id']}")
        self.assertEqual(status, 409, answer)
        # A manual person stays editable; its card is not taken by the directory.
        status, manual, _ = self.gw.post("/api/v1/people", {"name": "By hand", "cards": [{"card": 5}]})
        self.assertEqual(status, 201, manual)
        status, answer, _ = self.gw.put(f"/api/v1/people/{manual['id']}", {"name": "By hand 2",
                                                                          "cards": [{"card": 5}]})
        self.assertEqual(status, 200, answer)
        self.ldap.modify(f"dn: uid=u8,{ldaptest.PEOPLE}\nchangetype: modify\nadd: carLicense\ncarLicense: 5\n")
        answer = self.sync()
        self.assertEqual(answer["errors"], 1)
        self.assertIn("card 5", answer["refused"][0])
        self.assertEqual(self.people()["By hand 2"]["cards"], [{"card": 5, "valid_from": None, "valid_until": None}])
        self.assertEqual(len(self.people()["Person 8"]["cards"]), 2)
        self.ldap.modify(f"dn: uid=u8,{ldaptest.PEOPLE}\nchangetype: modify\ndelete: carLicense\ncarLicense: 5\n")

        # A group membership change moves the person's groups; an entry
        # deleted is disabled (kept) within one round.
        self.ldap.modify(f"dn: uid=u7,{ldaptest.PEOPLE}\nchangetype: modify\nreplace: seeAlso\n"
                         f"seeAlso: {ldaptest.group_dn('night')}\n")
        self.ldap.modify(f"dn: uid=u11,{ldaptest.PEOPLE}\nchangetype: delete\n")
        answer = self.sync()
        self.assertEqual((answer["changed"], answer["disabled"], answer["created"]), (1, 1, 0))
        people = self.people()
        self.assertEqual(people["Person 7"]["groups"], ["night"])
        self.assertFalse(people["Person 11"]["enabled"])
        self.assertEqual(len(people), PEOPLE + 1)
        status, access, _ = self.gw.get("/api/v1/controllers/front/access")
        held = {e["card"] for e in access["entries"]}
        self.assertNotIn(card(11), held)
        self.assertIn(card(7), held)

    def assert_nothing_changes(self, expect_error, fault, undo):
        before = self.people()
        fault()
        try:
            answer = self.sync(expect=502)
            self.assertIn(expect_error, answer["last_error"])
            self.assertEqual(self.people(), before)
            self.assertFalse(self.gw.get("/readyz")[1]["directory"])
        finally:
            undo()
        self.assertIsNone(self.sync()["last_error"])

    def test_failures_change_nothing(self):
        # Every failure comes with an edit in the directory that would change
        # someone: the edit must not arrive.
        self.ldap.modify(f"dn: uid=u3,{ldaptest.PEOPLE}\nchangetype: delete\n")
        with open(self.password_file, "w") as f:
            f.write("wrong\n")
        self.assert_nothing_changes("refused", lambda: None,
                                    lambda: open(self.password_file, "w").write(ldaptest.PASSWORD + "\n"))
        self.ldap.modify(f"dn: uid=u4,{ldaptest.PEOPLE}\nchangetype: modify\nadd: carLicense\ncarLicense: 12x\n")
        self.assert_nothing_changes(
            "not a card number", lambda: None,
            lambda: self.ldap.modify(f"dn: uid=u4,{ldaptest.PEOPLE}\nchangetype: modify\n"
                                     "delete: carLicense\ncarLicense: 12x\n"))
        # A server that stops answering: the round's time-outs end it.
        self.assert_nothing_changes("", lambda: self.ldap.signal(signal.SIGSTOP),
                                    lambda: self.ldap.signal(signal.SIGCONT))
        self.assert_nothing_changes("", self.ldap.stop, self.ldap.start)
        self.assertFalse(self.people()["Person 3"]["enabled"])

    def test_mass_disable_waits_for_confirm(self):
        status, answer, _ = self.gw.post("/api/v1/directory/confirm")
        self.assertEqual(status, 409, answer)
        # 300 of 1000 people leave the directory at once (more than 20 %).
        self.ldap.modify("".join(f"dn: uid=u{i},{ldaptest.PEOPLE}\nchangetype: delete\n\n" for i in range(300)))
        before = self.people()
        answer = self.sync(expect=409)
        self.assertTrue(answer["waiting_for_confirmation"])
        self.assertEqual(answer["pending_disable"], 300)
        self.assertEqual(self.people(), before)
        answer = self.sync(expect=409)  # still held
        answer = self.sync(path="/api/v1/directory/confirm")
        self.assertEqual(answer["disabled"], 300)
        self.assertFalse(answer["waiting_for_confirmation"])
        self.assertEqual(sum(not p["enabled"] for p in self.people().values()), 300)


@unittest.skipIf(ldaptest.missing(), ldaptest.missing() or "")
class DirectoryKill(unittest.TestCase):
    """SIGKILL during a round of 1000 changes: after a restart the store and
    the simulator's controller hold the directory's state, nothing half."""

    def test_sigkill_mid_round_then_restart_ends_in_the_directory_state(self):
        import threading
        work = gwtest.work_dir(self, "gw-dirkill-")
        ldap = ldaptest.Slapd(work, everyone())
        self.addCleanup(ldap.stop)
        sim = gwtest.Sim(work)
        self.addCleanup(sim.stop)
        groups = "\n".join(f'"{ldaptest.group_dn(g)}" = "{g}"' for g in GROUPS)
        extra = f"""
[directory]
ldap = "{ldap.url}"
bind_dn = "{ldaptest.ADMIN}"
password_file = "ldap-password"
base_dn = "{ldaptest.PEOPLE}"
card_attribute = "carLicense"
group_attribute = "seeAlso"
interval_s = 3600
timeout_s = 5
page_size = 100
[directory.groups]
{groups}
"""
        pw = os.path.join(work, "ldap-password")
        with open(pw, "w") as f:
            f.write(ldaptest.PASSWORD + "\n")
        os.chmod(pw, 0o600)
        gw = gwtest.Gateway(work, [{"name": "front", "udp": f"127.0.0.1:{sim.port}", "poll_ms": 50,
                                    "timeout_ms": 300}], extra=extra)
        gw.start()
        self.addCleanup(gw.stop)
        for g in GROUPS:
            self.assertIn(gw.put(f"/api/v1/groups/{g}", {"controllers": ["front"]})[0], (200, 201))
        idle(gw)
        self.assertEqual(gw.post("/api/v1/directory/sync")[0], 200)

        def state():
            return next((s for s in gw.get("/api/v1/sync")[1]["controllers"] if s["controller"] == "front"),
                        {"state": None})

        def held():
            c = sim.status()["controllers"][0]
            return sorted(e["card"] for e in c["sorted_cards"] if e["end"] > "2000-01-01")

        gwtest.wait_until(lambda: state()["state"] == "in-sync", 120, 0.1, "the first sync")
        self.assertEqual(len(held()), 2 * PEOPLE)

        # 1000 changes in the directory: every person's second card moves,
        # and every person in night leaves it.
        ldap.modify("".join(
            f"dn: uid=u{i},{ldaptest.PEOPLE}\nchangetype: modify\nreplace: carLicense\n"
            f"carLicense: {card(i)}\ncarLicense: {500000 + i}\n-\nreplace: seeAlso\n"
            f"seeAlso: {ldaptest.group_dn('staff')}\n\n" for i in range(PEOPLE)))
        def round_now():
            try:
                gw.post("/api/v1/directory/sync")
            except OSError:
                pass  # the kill cuts the answer

        threading.Thread(target=round_now, daemon=True).start()
        seen = gwtest.wait_until(lambda: gw.get("/api/v1/directory")[1]["running"], 30, 0.005,
                                 "the round under way")
        self.assertTrue(seen)
        gw.kill()
        # Whatever the kill met, the store holds the old state or the new
        # one: never a part of the round.
        changed = gwtest.sqlite_rows(gw.db, "SELECT COUNT(*) FROM cards WHERE number >= 500000")[0][0]
        self.assertIn(changed, (0, PEOPLE))

        # The restart's first round brings the rest; the controller follows.
        gw.start()
        gwtest.wait_until(lambda: gw.get("/api/v1/directory")[1]["last_success"] is not None, 60, 0.1,
                          "a round after the restart")
        self.assertIsNone(gw.get("/api/v1/directory")[1]["last_error"])
        want = sorted([card(i) for i in range(PEOPLE)] + [500000 + i for i in range(PEOPLE)])
        stored = sorted(r[0] for r in gwtest.sqlite_rows(gw.db, "SELECT number FROM cards"))
        self.assertEqual(stored, want)
        self.assertEqual(gwtest.sqlite_rows(gw.db, "SELECT COUNT(*) FROM memberships WHERE group_name = 'night'"),
                         [(0,)])
        gwtest.wait_until(lambda: state()["state"] == "in-sync", 120, 0.1, "in sync after the restart")
        self.assertEqual(held(), want)
        self.assertEqual(" granted" in sim.swipe(500007, 1), True)
        self.assertEqual(" granted" in sim.swipe(card(7, 1), 1), False)


class DirectoryConfig(unittest.TestCase):
    """--check-config on [directory]: each bad table refused, naming the key."""

    def check(self, table, password_mode=0o600):
        work = gwtest.work_dir(self, "gw-dircfg-")
        pw = os.path.join(work, "pw")
        with open(pw, "w") as f:
            f.write("x\n")
        os.chmod(pw, password_mode)
        config = os.path.join(work, "gateway.toml")
        with open(config, "w") as f:
            f.write(f'[store]\nsqlite = "{work}/db"\n[auth]\ntokens = "{work}/tokens"\n[directory]\n' + table)
        return subprocess.run([gwtest.GATEWAY, "--config", config, "--check-config"], capture_output=True,
                              text=True, timeout=30)

    def test_keys_are_checked(self):
        base = 'base_dn = "ou=p,dc=x"\n'
        good = 'ldap = "ldap://127.0.0.1:389"\nbind_dn = "cn=a"\npassword_file = "pw"\n' + base
        self.assertEqual(self.check(good).returncode, 0, self.check(good).stderr)
        for table, words in [
            ('ldap = "http://127.0.0.1"\n' + base, "directory.ldap"),
            ('ldap = "ldaps://h"\nstart_tls = true\n' + base, "start_tls"),
            ('ldap = "ldap://h"\n', "base_dn"),
            ('ldap = "ldap://h"\nfilter = "uid=x"\n' + base, "directory.filter"),
            ('ldap = "ldap://h"\npassword_file = "pw"\n' + base, "needs directory.bind_dn"),
            ('ldap = "ldap://h"\nbind_dn = "cn=a"\npassword_file = "none"\n' + base, "cannot read the password"),
            ('ldap = "ldap://h"\nmax_disable_percent = 101\n' + base, "max_disable_percent"),
            ('ldap = "ldap://h"\ncard_attribute = "a b"\n' + base, "card_attribute"),
            ('ldap = "ldap://h"\nbogus = 1\n' + base, "unknown key 'bogus'"),
            ('ldap = "ldap://h"\n' + base + '[directory.groups]\n"cn=g" = "no spaces"\n', "directory.groups"),
        ]:
            with self.subTest(words=words):
                r = self.check(table)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(words, r.stderr)
        r = self.check(good, password_mode=0o644)
        self.assertEqual(r.returncode, 1)
        self.assertIn("directory's password file", r.stderr)
        self.assertNotIn("x\n", r.stderr.replace("\n", " ") + "\n")


if __name__ == "__main__":
    unittest.main()
