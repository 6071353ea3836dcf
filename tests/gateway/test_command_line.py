"""virede-gateway's command line: --version, --check-config, token new,
list and revoke; what --check-config and the start refuse."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

import gwtest

# A host name that cannot resolve, failing inside the resolver before any
# query leaves the machine (a label is at most 63 characters).
UNRESOLVABLE = "a" * 70


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, text):
        path = os.path.join(self.dir, "gw.toml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_gw(self, *args):
        import subprocess
        return subprocess.run([gwtest.GATEWAY, *args], capture_output=True, text=True, timeout=30)

    def test_version(self):
        r = self.run_gw("--version")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"^virede-gateway \d+\.\d+\.\d+")

    def test_check_config_says_the_line_and_the_reason(self):
        good = self.write('[http]\nlisten = "127.0.0.1:8080"\n[[controller]]\nname = "front"\nudp = "127.0.0.1:4001"\n')
        r = self.run_gw("--config", good, "--check-config")
        self.assertEqual(r.returncode, 0, r.stderr)
        bad = self.write('[http]\nlisten = "127.0.0.1:8080"\n[[controller]]\nname = "front"\nudp = "127.0.0.1:4001"\naddress = 0\n')
        r = self.run_gw("--config", bad, "--check-config")
        self.assertEqual(r.returncode, 1)
        self.assertIn("gw.toml:6:", r.stderr)
        self.assertIn("outside 1..255", r.stderr)
        r = self.run_gw("--config", os.path.join(self.dir, "missing.toml"), "--check-config")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no such file", r.stderr)

    def test_a_bad_file_starts_nothing(self):
        bad = self.write('[http]\nlisten = "0.0.0.0:8080"\n')
        r = self.run_gw("--config", bad)
        self.assertEqual(r.returncode, 1)
        self.assertIn("not a loopback address", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data")), "nothing created")

    def test_token_new_prints_the_token_once_and_keeps_its_hash(self):
        cfg = self.write('[auth]\ntokens = "secrets/tokens"\n')
        r = self.run_gw("--config", cfg, "token", "new", "desk", "--read-only")
        self.assertEqual(r.returncode, 0, r.stderr)
        token = r.stdout.strip()
        self.assertRegex(token, r"^vgw_[0-9a-f]{64}$")
        path = os.path.join(self.dir, "secrets", "tokens")
        with open(path) as f:
            text = f.read()
        self.assertNotIn(token, text)
        self.assertRegex(text, r"^desk ro [0-9a-f]{64}\n$")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        r = self.run_gw("--config", cfg, "token", "new", "desk")
        self.assertEqual(r.returncode, 1)
        self.assertIn("exists already", r.stderr)

    def test_token_list_and_revoke(self):
        cfg = self.write('[auth]\ntokens = "tokens"\n')
        tokens = {}
        for name, *flags in (("desk.1",), ("hr", "--read-only"), ("door-panel",)):
            r = self.run_gw("--config", cfg, "token", "new", name, *flags)
            self.assertEqual(r.returncode, 0, r.stderr)
            tokens[name] = r.stdout.strip()
        r = self.run_gw("--config", cfg, "token", "list")
        self.assertEqual((r.returncode, r.stdout), (0, "desk.1 rw\nhr ro\ndoor-panel rw\n"), r.stderr)
        path = os.path.join(self.dir, "tokens")
        with open(path) as f:
            hashes = [line.split()[2] for line in f]
        for secret in list(tokens.values()) + hashes:
            self.assertNotIn(secret, r.stdout + r.stderr)
        r = self.run_gw("--config", cfg, "token", "revoke", "hr")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("SIGHUP", r.stderr)
        r = self.run_gw("--config", cfg, "token", "list")
        self.assertEqual(r.stdout, "desk.1 rw\ndoor-panel rw\n")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        r = self.run_gw("--config", cfg, "token", "revoke", "hr")
        self.assertEqual(r.returncode, 1)
        self.assertIn("no token named 'hr'", r.stderr)
        self.assertEqual(self.run_gw("--config", cfg, "token", "revoke").returncode, 64)

    def test_token_names_follow_one_rule(self):
        rule = "1 to 64 letters, digits, '.', '-' or '_'"
        r = self.run_gw("token", "new", "--help")
        self.assertIn(rule, " ".join(r.stdout.split()))
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "docs", "gateway",
                               "CONFIGURATION.md")) as f:
            self.assertIn(rule, f.read())
        cfg = self.write('[auth]\ntokens = "tokens"\n')
        for name in ("a b", "a/b", "x" * 65, "caf\u00e9"):
            r = self.run_gw("--config", cfg, "token", "new", name)
            self.assertEqual(r.returncode, 1, name)
            self.assertIn(rule, r.stderr)

    def test_token_new_makes_a_loose_file_0600(self):
        cfg = self.write('[auth]\ntokens = "tokens"\n')
        path = os.path.join(self.dir, "tokens")
        self.assertEqual(self.run_gw("--config", cfg, "token", "new", "a").returncode, 0)
        os.chmod(path, 0o666)
        r = self.run_gw("--config", cfg, "token", "new", "b")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertIn("had mode 0666", r.stderr)


class StartChecks(unittest.TestCase):
    """What the start reads, --check-config reads: each mistake is refused
    by both, with the same words, before anything is made."""

    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        cls.pem = {}
        for name in ("a", "b"):
            key, cert = (os.path.join(cls.keys.name, f"{name}.{ext}") for ext in ("key", "pem"))
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                            "-subj", f"/CN={name}", "-keyout", key, "-out", cert], check=True,
                           capture_output=True, timeout=60)
            with open(cert) as c, open(key) as k:
                cls.pem[name] = (c.read(), k.read())

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def run_gw(self, *args, **kw):
        return subprocess.run([gwtest.GATEWAY, *args], capture_output=True, text=True, timeout=30, **kw)

    def setup_case(self, toml, files, http=""):
        for name, (text, mode) in files.items():
            path = os.path.join(self.dir, name)
            if text is None:
                os.makedirs(path)
                continue
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
        cfg = os.path.join(self.dir, "gw.toml")
        with open(cfg, "w") as f:
            f.write('[http]\nlisten = "127.0.0.1:0"\n' + http + toml)
        return cfg

    def assert_refused(self, cfg, reason, **kw):
        """--check-config and the start both fail and say reason, in the
        same line; the start has made nothing."""
        check = self.run_gw("--config", cfg, "--check-config", **kw)
        self.assertEqual(check.returncode, 1, check.stdout + check.stderr)
        lines = [l.removeprefix("virede-gateway: ") for l in check.stderr.splitlines() if reason in l]
        self.assertTrue(lines, f"{reason!r} not in {check.stderr!r}")
        start = self.run_gw("--config", cfg, **kw)
        self.assertEqual(start.returncode, 1, start.stderr)
        self.assertEqual(start.stdout, "")
        self.assertIn(lines[0], start.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "data")), "the store was made")
        return lines[0]

    def test_what_the_start_refuses_check_config_refuses(self):
        (cert, key), (_, other_key) = self.pem["a"], self.pem["b"]
        token_line = "desk rw " + "0" * 64 + "\n"
        tls = 'tls_certificate = "c.pem"\ntls_key = "k.pem"\n'
        mqtt = '[mqtt]\nbroker = "mqtt://127.0.0.1:1"\nusername = "u"\n'
        pg = '[store]\npostgresql = "postgresql://u@127.0.0.1:1/d"\npassword_file = "pg-password"\n'
        tokens = '[auth]\ntokens = "tokens"\n'
        cases = [
            # (what, [http] keys, more TOML, {file: (text or None for a folder, mode)}, reason)
            ("a token file with a bad line", "", tokens, {"tokens": ("desk rw nothex\n", 0o600)},
             "tokens:1: a token line is NAME rw|ro|scim SHA256-HEX"),
            ("a token file all may write", "", tokens, {"tokens": (token_line, 0o666)},
             "permissions 0666 of the token file"),
            ("a token file its group may write", "", tokens, {"tokens": (token_line, 0o620)},
             "chmod go-w " + os.path.join(self.dir, "tokens")),
            ("a missing MQTT password file", "", mqtt + 'password_file = "mqtt-password"\n', {},
             "mqtt: cannot read the password file " + os.path.join(self.dir, "mqtt-password")),
            ("an empty MQTT password file", "", mqtt + 'password_file = "mqtt-password"\n',
             {"mqtt-password": ("", 0o600)}, "it is empty"),
            ("an MQTT password file all may read", "", mqtt + 'password_file = "mqtt-password"\n',
             {"mqtt-password": ("pw\n", 0o644)}, "permissions 0644 of the MQTT password file"),
            ("an empty MQTT client id", "", mqtt + 'client_id = ""\n', {}, "mqtt.client_id is empty"),
            ("an MQTT CA file that is not PEM", "", mqtt + 'ca_file = "ca.pem"\n',
             {"ca.pem": ("not a certificate\n", 0o644)}, "the MQTT CA file"),
            ("an MQTT client key of another certificate", "",
             mqtt + 'cert_file = "c.pem"\nkey_file = "k.pem"\n',
             {"c.pem": (cert, 0o644), "k.pem": (other_key, 0o600)}, "does not belong"),
            ("a missing PostgreSQL password file", "", pg, {}, "cannot read the PostgreSQL password file"),
            ("a PostgreSQL password file all may read", "", pg, {"pg-password": ("pw\n", 0o604)},
             "chmod o-rwx " + os.path.join(self.dir, "pg-password")),
            ("a certificate that is not PEM", tls, "", {"c.pem": ("garbage\n", 0o644), "k.pem": (key, 0o600)},
             "is not a PEM certificate"),
            ("a key that is not PEM", tls, "", {"c.pem": (cert, 0o644), "k.pem": ("garbage\n", 0o600)},
             "is not a PEM private key"),
            ("a key of another certificate", tls, "", {"c.pem": (cert, 0o644), "k.pem": (other_key, 0o600)},
             "does not belong to the certificate"),
            ("a key all may read", tls, "", {"c.pem": (cert, 0o644), "k.pem": (key, 0o644)},
             "permissions 0644 of the TLS key"),
            ("a controller name that does not resolve", "",
             f'[[controller]]\nname = "front"\nudp = "{UNRESOLVABLE}:4001"\n', {},
             f"controller 'front': the host name '{UNRESOLVABLE}' does not resolve"),
            ("a store that is a directory", "", '[store]\nsqlite = "db"\n', {"db": (None, 0)},
             "it is a directory"),
        ]
        for what, http, toml, files, reason in cases:
            with self.subTest(what):
                for entry in os.listdir(self.dir):
                    path = os.path.join(self.dir, entry)
                    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
                self.assert_refused(self.setup_case(toml, files, http), reason)

    def test_a_good_file_passes_with_its_counts(self):
        cert, key = self.pem["a"]
        cfg = self.setup_case('[[controller]]\nname = "front"\nudp = "localhost:4001"\n',
                              {"c.pem": (cert, 0o644), "k.pem": (key, 0o640)},
                              'tls_certificate = "c.pem"\ntls_key = "k.pem"\n')
        r = self.run_gw("--config", cfg, "--check-config")
        self.assertEqual((r.returncode, r.stdout), (0, "configuration ok: 1 controller on 1 link\n"),
                         r.stderr)
        self.assertEqual(r.stderr, "")
        empty = self.setup_case("", {})
        r = self.run_gw("--config", empty, "--check-config")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("warning: no [[controller]]", r.stderr)

    def test_a_store_folder_the_user_cannot_write(self):
        os.chmod(self.dir, 0o755)
        folder = os.path.join(self.dir, "state")
        os.makedirs(folder, 0o555)
        os.chmod(folder, 0o555)
        cfg = self.setup_case('[store]\nsqlite = "state/data/virede.db"\n', {})
        # root may write anywhere: run as nobody then.
        kw = {"user": 65534, "group": 65534, "extra_groups": []} if os.geteuid() == 0 else {}
        line = self.assert_refused(cfg, "permission denied", **kw)
        self.assertIn(f"the folder {folder} (owner ", line)
        self.assertIn("mode 0555", line)
        self.assertIn("chown ", line)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root and unshare")
    def test_localhost_is_loopback_only_when_it_resolves_there(self):
        """A listen name is judged by its addresses: with an /etc/hosts (in
        a mount namespace of this test's own) that maps localhost off
        loopback, plain HTTP on localhost is refused."""
        cfg = self.setup_case("", {})
        with open(cfg, "w") as f:
            f.write('[http]\nlisten = "localhost:0"\n')
        r = self.run_gw("--config", cfg, "--check-config")
        self.assertEqual(r.returncode, 0, r.stderr)
        hosts = os.path.join(self.dir, "hosts")
        with open(hosts, "w") as f:
            f.write("192.0.2.1 localhost\n")
        r = subprocess.run(["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && exec "$2" --config "$3" --check-config',
                            "sh", hosts, gwtest.GATEWAY, cfg], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("is not a loopback address", r.stderr)


class Operators(unittest.TestCase):
    """user add/list/disable/enable/password and audit verify on a real
    SQLite store."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.cfg = os.path.join(self.tmp.name, "gw.toml")
        with open(self.cfg, "w") as f:
            f.write('[store]\nsqlite = "v.db"\n[[controller]]\nname = "front"\nudp = "127.0.0.1:4001"\n')
        self.db = os.path.join(self.tmp.name, "v.db")

    def tearDown(self):
        self.tmp.cleanup()

    def gw(self, *args, stdin=""):
        return subprocess.run([gwtest.GATEWAY, "--config", self.cfg, *args], input=stdin,
                              capture_output=True, text=True, timeout=60)

    def test_operators_are_added_listed_disabled_and_never_show_a_password(self):
        secret = "correct horse battery"
        r = self.gw("user", "add", "ann", "--role", "desk", "--display", "Ann Example", "--password-stdin",
                    stdin=secret + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        refusals = [
            ("a short password", ["user", "add", "bob", "--role", "admin", "--password-stdin"], "short\n", 1,
             "at least 12 characters"),
            ("no password", ["user", "add", "bob", "--role", "admin", "--password-stdin"], "", 1, "no password"),
            ("no terminal", ["user", "add", "bob", "--role", "admin"], "", 1, "--password-stdin"),
            ("an unknown role", ["user", "add", "bob", "--role", "root", "--password-stdin"], secret + "\n", 64,
             "viewer, desk or admin"),
            ("a name in use", ["user", "add", "ann", "--role", "admin", "--password-stdin"], secret + "\n", 1,
             "exists already"),
            ("an unknown operator", ["user", "disable", "zed"], "", 1, "no operator named 'zed'"),
            ("a new weak password", ["user", "password", "ann", "--password-stdin"], "   \n", 1, "at least 12"),
        ]
        for what, args, stdin, code, message in refusals:
            with self.subTest(what):
                r = self.gw(*args, stdin=stdin)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)
        r = self.gw("user", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, 'ann desk enabled "Ann Example"\n')
        self.assertEqual(self.gw("user", "disable", "ann").returncode, 0)
        self.assertIn("ann desk disabled", self.gw("user", "list").stdout)
        self.assertEqual(self.gw("user", "enable", "ann").returncode, 0)
        self.assertIn("ann desk enabled", self.gw("user", "list").stdout)
        r = self.gw("user", "password", "ann", "--password-stdin", stdin="another long password\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        import sqlite3
        with sqlite3.connect(self.db) as db:
            (stored,), = db.execute("SELECT password_hash FROM operators").fetchall()
        self.assertTrue(stored.startswith("$argon2id$"), stored)
        for text in (secret, "another long password"):
            self.assertNotIn(text, stored)
            with open(self.db, "rb") as f:
                self.assertNotIn(text.encode(), f.read())

    def test_audit_verify_finds_an_edited_row(self):
        r = self.gw("audit", "verify")
        self.assertEqual((r.returncode, r.stdout), (0, "audit chain ok (0 entries)\n"), r.stderr)
        import sqlite3
        with sqlite3.connect(self.db) as db:
            for n in range(3):
                db.execute("INSERT INTO audit (at, token, method, route, arguments, outcome, status, hash) "
                           "VALUES ('2026-01-01T00:00:00.000Z', 'ops', 'POST', '/x', ?, 'accepted', 200, NULL)",
                           ('{"n":%d}' % n,))
        # Rows without a hash at the end are chained when the store opens
        # (as after the migration).
        r = self.gw("audit", "verify")
        self.assertEqual((r.returncode, r.stdout), (0, "audit chain ok (3 entries)\n"), r.stderr)
        with sqlite3.connect(self.db) as db:
            (middle,), = db.execute("SELECT id FROM audit ORDER BY id LIMIT 1 OFFSET 1").fetchall()
            db.execute("UPDATE audit SET outcome = 'refused' WHERE id = ?", (middle,))
        r = self.gw("audit", "verify")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("audit chain broken at row %d" % middle, r.stdout)


if __name__ == "__main__":
    unittest.main()
