"""The LDAP directory over TLS: one real slapd (ldaptest.py) with a
certificate for 127.0.0.1 and localhost from a throwaway CA, reached over
ldaps:// and StartTLS by the real gateway.  The server's certificate must
chain to ca_file and name the host; every round that fails that check
changes nothing."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
import ldaptest  # noqa: E402

PEOPLE = 3


@unittest.skipIf(ldaptest.missing_tls(), ldaptest.missing_tls() or "")
class DirectoryTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = gwtest.class_work_dir(cls, "gw-dirtls-")
        people = "\n".join(ldaptest.person_ldif(f"u{i}", f"Person {i}", (700 + i,)) for i in range(PEOPLE))
        cls.ldap = ldaptest.Slapd(cls.work, people, tls=True)
        cls.addClassCleanup(cls.ldap.stop)
        cls.ca = os.path.join(cls.work, "ca.pem")
        shutil.copy(cls.ldap.ca_file, cls.ca)
        cls.other_ca = ldaptest.make_ca(cls.work, "other-ca")[0]
        pw = os.path.join(cls.work, "ldap-password")
        with open(pw, "w") as f:
            f.write(ldaptest.PASSWORD + "\n")
        os.chmod(pw, 0o600)

    def gateway(self, url, ca_file=None, start_tls=False, env=None):
        """A gateway of its own (a new store), its configuration checked,
        started; stopped at the end of the test."""
        work = tempfile.mkdtemp(prefix="gw-", dir=self.work)
        shutil.copy(os.path.join(self.work, "ldap-password"), work)
        keys = [f'ldap = "{url}"']
        if start_tls:
            keys.append("start_tls = true")
        if ca_file:
            keys.append(f'ca_file = "{ca_file}"')
        extra = "\n".join(["[directory]", *keys, f'bind_dn = "{ldaptest.ADMIN}"', 'password_file = "ldap-password"',
                           f'base_dn = "{ldaptest.PEOPLE}"', 'card_attribute = "carLicense"', "interval_s = 3600",
                           "timeout_s = 5"])
        gw = gwtest.Gateway(work, [], extra=extra, env=env)
        check = gw.run("--check-config")
        self.assertEqual(check.returncode, 0, check.stderr)
        gw.start()
        self.addCleanup(gw.stop)
        return gw

    def round(self, url, ca_file=None, start_tls=False, env=None):
        """One round: (HTTP status of POST /sync, GET /api/v1/directory,
        the people stored)."""
        gw = self.gateway(url, ca_file, start_tls, env)
        # The first round runs at start; while it runs, the answer is 202.
        gwtest.wait_until(lambda: not gw.get("/api/v1/directory")[1]["running"], 60, 0.02, "no round running")
        status, _, _ = gw.post("/api/v1/directory/sync")
        state = gw.get("/api/v1/directory")[1]
        people = gw.get("/api/v1/people?limit=1000")[1]["people"]
        gw.stop()
        return status, state, people

    def test_rounds_over_tls_with_the_ca_file(self):
        for url, start_tls in [(self.ldap.tls_url, False), (self.ldap.url, True)]:
            with self.subTest(url=url, start_tls=start_tls):
                # The environment cannot loosen the check; the CA file is
                # what is trusted.
                status, state, people = self.round(url, self.ca, start_tls,
                                                   env={"LDAPTLS_REQCERT": "never"})
                self.assertEqual(status, 200, state)
                self.assertIsNone(state["last_error"])
                self.assertEqual(sorted(p["name"] for p in people), [f"Person {i}" for i in range(PEOPLE)])
                self.assertEqual(people[0]["source"], "ldap")

    def test_untrusted_or_misnamed_certificates_fail_and_change_nothing(self):
        wrong_host = f"ldaps://127.0.0.2:{self.ldap.tls_port}"
        for url, ca_file, start_tls, env, words in [
            # Not trusted: the system's CAs (no ca_file), another CA (even
            # with the environment naming the right one and asking for no
            # check at all: ca_file and the check win).
            (self.ldap.tls_url, None, False, None, "a CA that the system trusts"),
            (self.ldap.tls_url, self.other_ca, False,
             {"LDAPTLS_CACERT": self.ca, "LDAPTLS_REQCERT": "never"}, "a CA in " + self.other_ca),
            # A StartTLS that fails ends the round: no bind in plain text.
            (self.ldap.url, None, True, None, "StartTLS with"),
            (self.ldap.url, self.other_ca, True, {"LDAPTLS_REQCERT": "allow"}, "StartTLS with"),
            # Trusted, but the certificate names 127.0.0.1 and localhost.
            (wrong_host, self.ca, False, None, "name 127.0.0.2"),
        ]:
            with self.subTest(url=url, ca_file=ca_file, start_tls=start_tls, env=env):
                status, state, people = self.round(url, ca_file, start_tls, env=env)
                self.assertEqual(status, 502, state)
                self.assertIn(words, state["last_error"])
                self.assertIn("check of the server's certificate failed", state["last_error"])
                self.assertEqual(people, [])
                self.assertEqual(state["failures"], state["rounds"])


    def test_a_server_that_never_answers_ends_the_round_with_an_error(self):
        # slapd frozen: the kernel still accepts the connection, nothing
        # answers the TLS handshake (ldaps://) or the StartTLS request.
        for url, start_tls, words in [
            (self.ldap.tls_url, False, "its TLS handshake: no answer within timeout_s = 5 s"),
            (self.ldap.url, True, "StartTLS with " + self.ldap.url),
        ]:
            with self.subTest(url=url, start_tls=start_tls):
                self.ldap.signal(signal.SIGSTOP)
                try:
                    gw = self.gateway(url, self.ca, start_tls)
                    # The first round (at start) hangs on the server; a round
                    # asked for meanwhile is answered at once and queued.
                    gwtest.wait_until(lambda: gw.get("/api/v1/directory")[1]["running"], 30, 0.05,
                                      "the first round running")
                    status, body, _ = gw.post("/api/v1/directory/sync")
                    self.assertEqual(status, 202, body)
                    # Both rounds end with an error (a bounded wait, not a
                    # timed assertion).
                    state = gwtest.wait_until(
                        lambda: (lambda s: s["rounds"] >= 2 and not s["running"] and s)(
                            gw.get("/api/v1/directory")[1]), 60, 0.1, "two rounds ended")
                    self.assertIn(words, state["last_error"])
                    self.assertEqual(state["failures"], state["rounds"])
                    self.assertEqual(gw.get("/api/v1/people?limit=1000")[1]["people"], [])
                finally:
                    self.ldap.signal(signal.SIGCONT)
                # Once the server answers again, so does the next round.
                status, state, _ = gw.post("/api/v1/directory/sync")
                self.assertIn(status, (200, 202), state)  # 202: a retry had begun
                gwtest.wait_until(lambda: gw.get("/api/v1/directory")[1]["last_error"] is None, 60, 0.1,
                                  "a round applied")
                self.assertEqual(len(gw.get("/api/v1/people?limit=1000")[1]["people"]), PEOPLE)


class DirectoryTlsConfig(unittest.TestCase):
    """--check-config on directory.ca_file."""

    def check(self, table, ca_text=None):
        work = gwtest.work_dir(self, "gw-dirtlscfg-")
        if ca_text is not None:
            with open(os.path.join(work, "ca.pem"), "w") as f:
                f.write(ca_text)
        config = os.path.join(work, "gateway.toml")
        with open(config, "w") as f:
            f.write(f'[store]\nsqlite = "{work}/db"\n[auth]\ntokens = "{work}/tokens"\n[directory]\n'
                    'base_dn = "ou=p,dc=x"\n' + table)
        return subprocess.run([gwtest.GATEWAY, "--config", config, "--check-config"], capture_output=True,
                              text=True, timeout=30)

    @unittest.skipIf(not ldaptest.OPENSSL, "openssl is not installed")
    def test_ca_file_is_checked(self):
        folder = gwtest.work_dir(self, "gw-dirtlsca-")
        with open(ldaptest.make_ca(folder, "ca")[0]) as f:
            pem = f.read()
        ldaps = 'ldap = "ldaps://127.0.0.1:636"\nca_file = "ca.pem"\n'
        for table, ca_text, words in [
            (ldaps, pem, None),
            ('ldap = "ldap://127.0.0.1"\nstart_tls = true\nca_file = "ca.pem"\n', pem, None),
            ('ldap = "ldap://127.0.0.1"\nca_file = "ca.pem"\n', pem, "directory.ca_file is for TLS"),
            ('ldap = "ldaps://127.0.0.1"\nca_file = ""\n', None, "directory.ca_file is empty"),
            (ldaps, None, "cannot read the directory's CA file"),
            (ldaps, "not a certificate\n", "the directory's CA file"),
            (ldaps, pem[:len(pem) // 2], "is not a PEM certificate"),
            ('ldap = "ldaps://127.0.0.1"\ntls_verify = false\n', None, "unknown key 'tls_verify'"),
        ]:
            with self.subTest(table=table, words=words):
                r = self.check(table, ca_text)
                if words is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(words, r.stderr)

    def test_a_bind_password_in_clear_text_is_a_warning(self):
        # Only read: --check-config connects to no directory.
        bind = 'bind_dn = "cn=gw"\n'
        for table, warns in [
            ('ldap = "ldap://192.0.2.1:389"\n' + bind, True),
            ('ldap = "ldap://[2001:db8::1]:389"\n' + bind, True),
            ('ldap = "ldap://192.0.2.1"\n', False),  # anonymous: no password
            ('ldap = "ldap://192.0.2.1"\nstart_tls = true\n' + bind, False),
            ('ldap = "ldaps://192.0.2.1"\n' + bind, False),
            ('ldap = "ldap://127.0.0.1:3890"\n' + bind, False),
            ('ldap = "ldap://localhost"\n' + bind, False),
        ]:
            with self.subTest(table=table):
                r = self.check(table)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual("travels in clear text" in r.stderr, warns, r.stderr)


if __name__ == "__main__":
    unittest.main()
