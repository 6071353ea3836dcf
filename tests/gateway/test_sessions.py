#!/usr/bin/env python3
"""Operators' sign-in against the real gateway process: the session
cookie's flags over HTTP and TLS, the CSRF token on writes, wrong
passwords, the lock-out and its unlock, the limit per client address,
each role against every route of the OpenAPI document, the accounts'
routes, and open event streams that end when their session or token
does."""
import http.client
import json
import os
import re
import shutil
import signal
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from test_api import SseReader  # noqa: E402

PASSWORD = "correct horse battery"
MAX_FAILURES = 3


def add_user(gw, name, role, password=PASSWORD):
    r = gw.run("user", "add", name, "--role", role, "--password-stdin", input=password + "\n")
    if r.returncode != 0:
        raise RuntimeError(f"user add {name}: {r.stderr}")


class Client:
    """One browser's worth of HTTP: a session cookie and its CSRF token,
    from a client address of its own on loopback."""

    def __init__(self, gw, source="127.0.0.1", tls_context=None, token=None):
        self.gw, self.source, self.tls, self.token = gw, source, tls_context, token
        self.cookie = None
        self.csrf = None

    def connect(self, timeout=30):
        if self.tls:
            return http.client.HTTPSConnection("127.0.0.1", self.gw.port, timeout=timeout,
                                               context=self.tls, source_address=(self.source, 0))
        return http.client.HTTPConnection("127.0.0.1", self.gw.port, timeout=timeout,
                                          source_address=(self.source, 0))

    def request(self, method, path, body=None, raw=None, csrf=True, headers=None):
        h = dict(headers or {})
        if self.token:
            h["Authorization"] = f"Bearer {self.token}"
        if self.cookie:
            h["Cookie"] = f"theme=plain; virede_session={self.cookie}"
        if csrf is True and self.csrf:
            h["X-CSRF-Token"] = self.csrf
        elif isinstance(csrf, str):
            h["X-CSRF-Token"] = csrf
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        conn = self.connect()
        try:
            conn.request(method, path, body=data, headers=h)
            r = conn.getresponse()
            text = r.read().decode() if path != "/api/v1/events/stream" or r.status != 200 else ""
            hdrs = r.headers
        finally:
            conn.close()
        try:
            return r.status, json.loads(text), hdrs
        except ValueError:
            return r.status, text, hdrs

    def sign_in(self, user, password=PASSWORD):
        status, body, hdrs = self.request("POST", "/api/v1/session",
                                          {"user": user, "password": password})
        if status == 200:
            m = re.match(r"virede_session=([0-9a-f]{64});", hdrs["Set-Cookie"])
            self.cookie, self.csrf = m.group(1), body["csrf"]
        return status, body, hdrs


def open_stream(gw, headers):
    """An open event stream (headers given, no token); ended() waits for its end."""
    return SseReader(gw, token=None, timeout=15, headers=headers)


class SessionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="gw-sessions-")
        cls.sim = gwtest.Sim(cls.dir)
        cls.gw = gwtest.Gateway(
            cls.dir, [{"name": "front", "udp": f"127.0.0.1:{cls.sim.port}", "address": 1}],
            extra="")
        with open(cls.gw.config) as f:
            config = f.read()
        config = config.replace('tokens = "tokens"', 'tokens = "tokens"\n'
                                f"signin_max_failures = {MAX_FAILURES}\n"
                                "signin_lock_minutes = 10\nsignin_per_address_per_minute = 6")
        with open(cls.gw.config, "w") as f:
            f.write(config)
        for name, role in (("vera", "viewer"), ("dana", "desk"), ("ada", "admin"),
                           ("lou", "desk"), ("sam", "viewer"), ("rip", "desk"),
                           ("kit", "viewer")):
            add_user(cls.gw, name, role)
        cls.gw.start()

    @classmethod
    def tearDownClass(cls):
        cls.gw.stop()
        cls.sim.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_sign_in_cookie_csrf_and_sign_out(self):
        c = Client(self.gw)
        status, body, hdrs = c.sign_in("dana")
        self.assertEqual(status, 200, body)
        self.assertEqual((body["user"], body["role"]), ("dana", "desk"))
        self.assertIn("door-command", body["rights"])
        self.assertNotIn("configure", body["rights"])
        flags = [f.strip() for f in hdrs["Set-Cookie"].split(";")]
        self.assertIn("HttpOnly", flags)
        self.assertIn("SameSite=Strict", flags)
        self.assertIn("Path=/", flags)
        self.assertIn(f"Max-Age={12 * 3600}", flags)
        self.assertNotIn("Secure", flags)  # plain HTTP: a Secure cookie would never come back
        status, who, _ = c.request("GET", "/api/v1/session")
        self.assertEqual((status, who["kind"], who["user"], who["csrf"]),
                         (200, "operator", "dana", c.csrf))

        # A write with the cookie needs the CSRF token; with it, the door
        # opens.
        door = "/api/v1/controllers/front/doors/1/open"
        for csrf in (None, "0" * 64, c.csrf[:-1]):
            status, body, _ = c.request("POST", door, csrf=csrf)
            self.assertEqual((status, body["outcome"]), (403, "csrf"), csrf)
        status, body, _ = c.request("POST", door)
        self.assertEqual(status, 200, body)
        # A bearer token needs no CSRF token.
        status, body, _ = self.gw.post(door)
        self.assertEqual(status, 200, body)

        # Signed out: the cookie is cleared and the old value refused.
        old = c.cookie
        status, body, hdrs = c.request("DELETE", "/api/v1/session", csrf=None)
        self.assertEqual(status, 403)  # signing out is a write too
        status, body, hdrs = c.request("DELETE", "/api/v1/session")
        self.assertEqual((status, body["outcome"]), (200, "signed out"))
        self.assertIn("Max-Age=0", hdrs["Set-Cookie"])
        c.cookie = old
        status, body, _ = c.request("GET", "/api/v1/session")
        self.assertEqual(status, 401)
        self.assertIn("sign in again", body["error"])

    def test_sign_in_from_another_sites_form_is_refused(self):
        """A form on another site can post a JSON-looking body as text/plain
        (no preflight) and sign the browser in to the attacker's account:
        the sign-in takes only application/json."""
        body = json.dumps({"user": "dana", "password": PASSWORD}).encode()
        for kind in ("text/plain", "application/x-www-form-urlencoded", None):
            c = Client(self.gw, source="127.0.0.60")
            status, answer, hdrs = c.request("POST", "/api/v1/session", raw=body,
                                             headers={"Content-Type": kind} if kind else None)
            self.assertEqual(status, 415, (kind, answer))
            self.assertIsNone(hdrs.get("Set-Cookie"), kind)
        c = Client(self.gw, source="127.0.0.60")
        status, _, _ = c.request("POST", "/api/v1/session", raw=body,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
        self.assertEqual(status, 200)

    def test_wrong_password_lock_out_and_unlock(self):
        c = Client(self.gw, source="127.0.0.2")
        before = gwtest.metric(self.gw, "virede_signins_total", {"outcome": "wrong"}) or 0
        status, unknown, _ = c.sign_in("nobody", "whatever it is")
        self.assertEqual(status, 401)
        for _ in range(MAX_FAILURES):
            status, wrong, _ = c.sign_in("lou", "not the password")
            self.assertEqual(status, 401)
        # One message whether the name exists or not.
        self.assertEqual(wrong["error"], unknown["error"])
        self.assertEqual(gwtest.metric(self.gw, "virede_signins_total", {"outcome": "wrong"}),
                         before + 1 + MAX_FAILURES)
        # Locked: even the right password is refused, with the time.
        c2 = Client(self.gw, source="127.0.0.3")
        status, body, _ = c2.sign_in("lou")
        self.assertEqual((status, body["outcome"]), (429, "locked"), body)
        self.assertIn("locked", body["error"])
        self.assertTrue(body["locked_until"])
        self.assertGreaterEqual(gwtest.metric(self.gw, "virede_signin_lockouts_total"), 1)
        listed = self.gw.run("user", "list").stdout
        self.assertRegex(listed, r"(?m)^lou desk enabled locked-until=")
        # An admin unlocks it (user enable), and the right password works.
        self.assertEqual(self.gw.run("user", "enable", "lou").returncode, 0)
        status, body, _ = c2.sign_in("lou")
        self.assertEqual(status, 200, body)
        # A good sign-in starts the count again: one more failure locks
        # nothing.
        self.assertEqual(Client(self.gw, source="127.0.0.4").sign_in("lou", "wrong")[0], 401)
        self.assertEqual(Client(self.gw, source="127.0.0.4").sign_in("lou")[0], 200)

    def test_failures_are_limited_per_address(self):
        c = Client(self.gw, source="127.0.0.9")
        statuses = [c.sign_in(f"nobody{i}", "whatever it is")[0] for i in range(8)]
        self.assertEqual(statuses, [401] * 6 + [429] * 2)
        status, body, hdrs = c.sign_in("vera")
        self.assertEqual((status, body["outcome"]), (429, "rate limited"))
        self.assertGreaterEqual(int(hdrs["Retry-After"]), 1)
        self.assertGreaterEqual(
            gwtest.metric(self.gw, "virede_signins_total", {"outcome": "rate-limited"}), 3)
        # Another address is not held back.
        self.assertEqual(Client(self.gw, source="127.0.0.10").sign_in("vera")[0], 200)

    def test_limits_hold_for_tries_sent_at_once(self):
        """Wrong passwords sent in parallel (more than the request threads
        check at once) pass neither the address's limit nor the account's
        lock-out: each try is counted before the next one is judged."""
        from concurrent.futures import ThreadPoolExecutor

        def burst(tries):
            with ThreadPoolExecutor(len(tries)) as pool:
                return sorted(pool.map(lambda t: Client(self.gw, source=t[0]).sign_in(
                    t[1], "not the password")[0], tries))

        # One address, names that do not exist: 6 a minute.
        self.assertEqual(burst([("127.0.0.40", f"ghost{i}") for i in range(16)]),
                         [401] * 6 + [429] * 10)
        # One account from many addresses: locked at the third.
        self.assertEqual(burst([(f"127.0.0.{41 + i}", "kit") for i in range(12)]),
                         [401] * MAX_FAILURES + [429] * (12 - MAX_FAILURES))
        self.assertEqual(self.gw.run("user", "enable", "kit").returncode, 0)

    def test_each_role_against_every_route(self):
        """Every route of the OpenAPI document, with the right it names,
        for each role as an operator's session and as a token: refused
        (403) exactly when the role lacks the right.  Writes get a body
        that is not JSON, so that one let through stops at its input."""
        status, doc, _ = self.gw.get("/api/v1/openapi.json")
        self.assertEqual(status, 200)
        roles = {"viewer": "vera", "desk": "dana", "admin": "ada"}
        rights = {r: None for r in roles}
        callers = {}
        for role, user in roles.items():
            c = Client(self.gw, source="127.0.0.20")
            status, body, _ = c.sign_in(user)
            self.assertEqual(status, 200, body)
            rights[role] = set(body["rights"])
            callers[f"{role} session"] = (c, role)
        for label, token, role in (("ro token", self.gw.read_token, "viewer"),
                                   ("rw token", self.gw.token, "admin")):
            callers[label] = (Client(self.gw, token=token), role)
        seen = 0
        for path, item in doc["paths"].items():
            for method, op in item.items():
                if method in ("description", "head") or path == "/api/v1/session" and method in (
                        "post", "delete"):
                    continue
                if path.startswith("/scim/"):
                    continue  # only a SCIM token reaches these (test_scim.py)
                right = op.get("x-required-right")
                if not op.get("security", True) == [] and right is None:
                    self.fail(f"{method.upper()} {path}: no right named")
                if right is None:
                    continue
                seen += 1
                url = re.sub(r"\{name\}", "nosuch", path)
                url = re.sub(r"\{id\}", "999999", url)
                url = re.sub(r"\{[a-z]+\}", "1", url)
                # (A DELETE takes no body; every one here names nothing
                # that exists, or ends a lockdown that is not held.)
                raw = None if method in ("get", "delete") else b"{"
                for label, (c, role) in callers.items():
                    status, body, _ = c.request(method.upper(), url, raw=raw)
                    allowed = right in rights[role]
                    self.assertEqual(status == 403, not allowed,
                                     f"{label} {method.upper()} {path} ({right}): {status} {body}")
                    self.assertNotIn(status, (200, 201, 202) if raw else (), f"{label} {url}")
        self.assertGreater(seen, 50)

    def test_accounts_through_the_api(self):
        admin = Client(self.gw, source="127.0.0.30")
        self.assertEqual(admin.sign_in("ada")[0], 200)
        status, body, _ = admin.request("POST", "/api/v1/accounts",
                                        {"name": "newbie", "role": "viewer",
                                         "password": "another good password"})
        self.assertEqual(status, 201, body)
        self.assertEqual((body["name"], body["role"], body["enabled"]),
                         ("newbie", "viewer", True))
        status, body, _ = admin.request("PUT", "/api/v1/accounts/newbie/role", {"role": "desk"})
        self.assertEqual((status, body["account"]["role"]), (200, "desk"))
        status, body, _ = admin.request("PUT", "/api/v1/accounts/newbie/password",
                                        {"password": "short"})
        self.assertEqual(status, 400)
        status, body, _ = admin.request("PUT", "/api/v1/accounts/newbie/password",
                                        {"password": "a third good password"})
        self.assertEqual(status, 200, body)
        user = Client(self.gw, source="127.0.0.31")
        self.assertEqual(user.sign_in("newbie", "a third good password")[1]["role"], "desk")
        status, body, _ = admin.request("POST", "/api/v1/accounts/newbie/disable")
        self.assertEqual((status, body["account"]["enabled"]), (200, False))
        self.assertEqual(user.request("GET", "/api/v1/session")[0], 401)
        self.assertEqual(user.sign_in("newbie", "a third good password")[0], 403)
        self.assertEqual(admin.request("POST", "/api/v1/accounts/newbie/enable")[0], 200)
        status, body, _ = admin.request("GET", "/api/v1/accounts")
        row = [a for a in body["accounts"] if a["name"] == "newbie"][0]
        self.assertNotIn("password_hash", json.dumps(body))
        self.assertEqual(row["enabled"], True)
        # The last enabled admin stays one.
        status, body, _ = admin.request("POST", "/api/v1/accounts/ada/disable")
        self.assertEqual(status, 409, body)
        # No password in the audit, the operator's name is there.
        rows = gwtest.sqlite_rows(self.gw.db, "SELECT token, route, arguments FROM audit "
                                  "WHERE route LIKE '/api/v1/accounts%'")
        self.assertTrue(rows)
        self.assertTrue(all(r[0] == "ada" for r in rows), rows)
        self.assertNotIn("good password", json.dumps(rows))
        sign_ins = gwtest.sqlite_rows(self.gw.db, "SELECT arguments FROM audit WHERE route = "
                                      "'/api/v1/session'")
        self.assertNotIn(PASSWORD, json.dumps(sign_ins))

    def test_streams_end_with_their_session_or_token(self):
        """A stream whose session is signed out or whose operator is
        disabled (from the command line: another process), or whose token
        is revoked and the file read again, ends; the others stay open."""
        streams = {}
        for user in ("sam", "rip"):
            c = Client(self.gw)
            self.assertEqual(c.sign_in(user)[0], 200)
            streams[user] = (c, open_stream(self.gw, {"Cookie": f"virede_session={c.cookie}"}))
            self.assertEqual(streams[user][1].response.status, 200)
        token = self.gw.new_token("short-lived")
        os.kill(self.gw.proc.pid, signal.SIGHUP)
        gwtest.wait_until(lambda: self.gw.get("/api/v1/whoami", token=token)[0] == 200, 10,
                          what="the new token")
        by_token = open_stream(self.gw, {"Authorization": f"Bearer {token}"})
        keeper = open_stream(self.gw, {"Authorization": f"Bearer {self.gw.token}"})
        try:
            self.assertEqual(self.gw.run("user", "disable", "sam").returncode, 0)
            self.assertTrue(streams["sam"][1].ended(), "the disabled operator's stream")
            c = streams["rip"][0]
            self.assertEqual(c.request("DELETE", "/api/v1/session")[0], 200)
            self.assertTrue(streams["rip"][1].ended(), "the signed-out session's stream")
            self.assertEqual(self.gw.run("token", "revoke", "short-lived").returncode, 0)
            os.kill(self.gw.proc.pid, signal.SIGHUP)
            self.assertTrue(by_token.ended(), "the revoked token's stream")
            # The other stream is still open: a keep-alive or nothing, no
            # end, within a short read.
            keeper.conn.sock.settimeout(1.0)
            self.assertFalse(keeper.ended())
        finally:
            for _, s in streams.values():
                s.close()
            by_token.close()
            keeper.close()
            self.gw.run("user", "enable", "sam")


class TlsCookieTest(unittest.TestCase):
    def test_the_cookie_is_secure_over_tls(self):
        workdir = tempfile.mkdtemp(prefix="gw-sessions-tls-")
        try:
            cert, key = gwtest.self_signed_certificate(workdir)
            gw = gwtest.Gateway(workdir, [])
            gwtest.configure_http(gw, f'tls_certificate = "{cert}"\ntls_key = "{key}"')
            with open(gw.config) as f:
                config = f.read()
            config = config.replace('tokens = "tokens"',
                                    'tokens = "tokens"\nsession_max_hours = 2')
            with open(gw.config, "w") as f:
                f.write(config)
            add_user(gw, "tess", "viewer")
            gw.start()
            try:
                c = Client(gw, tls_context=ssl.create_default_context(cafile=cert))
                status, body, hdrs = c.sign_in("tess")
                self.assertEqual(status, 200, body)
                flags = [f.strip() for f in hdrs["Set-Cookie"].split(";")]
                for flag in ("Secure", "HttpOnly", "SameSite=Strict", f"Max-Age={2 * 3600}"):
                    self.assertIn(flag, flags)
                self.assertEqual(c.request("GET", "/api/v1/session")[1]["user"], "tess")
            finally:
                self.assertEqual(gw.stop(), 0)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
