"""The SCIM 2.0 endpoint /scim/v2 end to end: the real gateway on a real
SQLite file with the real simulator, driven as an identity provider drives
it (the requests of RFC 7644's examples), with its own token kind."""

import json
import os
import subprocess
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402

CORE_USER = "urn:ietf:params:scim:schemas:core:2.0:User"
CORE_GROUP = "urn:ietf:params:scim:schemas:core:2.0:Group"
ACCESS = "urn:virede:params:scim:schemas:extension:access:2.0:User"
PATCH = "urn:ietf:params:scim:api:messages:2.0:PatchOp"
ERROR = "urn:ietf:params:scim:api:messages:2.0:Error"
LIST = "urn:ietf:params:scim:api:messages:2.0:ListResponse"
BOUND = 30  # seconds: the upper time-out of every wait, never a speed check

SCIM_GROUPS = """
[scim.groups]
"Staff" = "staff"
"Night Shift" = "night"
"""


def bjensen(cards=(), **extra):
    """The user of RFC 7644 3.3, with cards."""
    user = {"schemas": [CORE_USER, ACCESS], "userName": "bjensen", "externalId": "bjensen",
            "name": {"formatted": "Ms. Barbara J Jensen III", "familyName": "Jensen", "givenName": "Barbara"},
            ACCESS: {"cards": [{"value": c} for c in cards]}}
    user.update(extra)
    return user


def patch(*operations):
    return {"schemas": [PATCH], "Operations": list(operations)}


class ScimTest(unittest.TestCase):
    def setUp(self):
        self.dir = gwtest.work_dir(self, "gw-scim-")
        self.sim = gwtest.Sim(self.dir)
        self.addCleanup(self.sim.stop)
        self.gw = gwtest.Gateway(self.dir, [{"name": "front", "udp": f"127.0.0.1:{self.sim.port}",
                                             "poll_ms": 50, "timeout_ms": 300}], extra=SCIM_GROUPS)
        r = self.gw.run("token", "new", "idp", "--scim")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.scim_token = r.stdout.strip()
        self.gw.start()
        self.addCleanup(self.gw.stop)
        for name in ("staff", "night"):
            status, answer, _ = self.gw.put(f"/api/v1/groups/{name}", {"controllers": ["front"]})
            self.assertIn(status, (200, 201), answer)

    # --- helpers ---------------------------------------------------------------------
    def scim(self, method, path, body=None, token=None, raw=None):
        headers = {"Content-Type": "application/scim+json", "Accept": "application/scim+json"}
        status, answer, hdrs = self.gw.request(method, "/scim/v2" + path, body=body, raw=raw,
                                               token=token or self.scim_token, headers=headers)
        if status != 204:
            self.assertTrue(hdrs.get("Content-Type", "").startswith("application/scim+json"), (status, hdrs))
        return status, answer, hdrs

    def ok(self, expect, method, path, body=None):
        status, answer, _ = self.scim(method, path, body)
        self.assertEqual(status, expect, answer)
        return answer

    def assert_scim_error(self, answer, status, scim_type=None):
        self.assertEqual(answer[0], status, answer[1])
        body = answer[1]
        self.assertEqual(body["schemas"], [ERROR])
        self.assertEqual(body["status"], str(status))
        self.assertTrue(body["detail"])
        if scim_type is not None:
            self.assertEqual(body.get("scimType"), scim_type, body)

    def person(self, user_id):
        status, answer, _ = self.gw.get(f"/api/v1/people/{user_id}")
        self.assertEqual(status, 200, answer)
        return answer

    def users(self, query=""):
        return self.ok(200, "GET", "/Users" + query)

    def filtered(self, text):
        return self.users("?filter=" + urllib.parse.quote(text))

    def audit(self):
        return gwtest.sqlite_rows(self.gw.db, "SELECT token, method, route, status FROM audit ORDER BY id")

    def sync_state(self):
        return next((s for s in self.gw.get("/api/v1/sync")[1]["controllers"] if s["controller"] == "front"),
                    {"state": None})

    def swipe(self, card):
        return "granted" if " granted" in self.sim.swipe(card, 1) else "denied"

    def wait_swipe(self, card, expect):
        gwtest.wait_until(lambda: self.sync_state()["state"] == "in-sync" and self.swipe(card) == expect,
                          BOUND, interval=0.1, what=f"card {card} {expect}")

    # --- the tests -------------------------------------------------------------------
    def test_user_create_get_replace_patch_delete(self):
        # Create (RFC 7644 3.3): 201 with the resource and its Location.
        status, user, headers = self.scim("POST", "/Users", bjensen(cards=[1001, "1002"]))
        self.assertEqual(status, 201, user)
        uid = user["id"]
        self.assertEqual(headers["Location"], user["meta"]["location"])
        self.assertTrue(user["meta"]["location"].endswith(f"/scim/v2/Users/{uid}"))
        self.assertEqual(user["meta"]["resourceType"], "User")
        self.assertEqual((user["userName"], user["externalId"], user["displayName"], user["active"]),
                         ("bjensen", "bjensen", "Ms. Barbara J Jensen III", True))
        self.assertEqual(user[ACCESS]["cards"], [{"value": 1001}, {"value": 1002}])
        self.assertEqual(self.ok(200, "GET", f"/Users/{uid}"), user)
        p = self.person(uid)
        self.assertEqual((p["source"], p["external_id"], p["name"]), ("scim", "bjensen", "Ms. Barbara J Jensen III"))
        self.assertEqual([c["card"] for c in p["cards"]], [1001, 1002])

        # Filters: userName without regard to case, externalId exactly.
        for text, found in (('userName eq "BJensen"', 1), ('userName eq "bjensen2"', 0),
                            ('externalId eq "bjensen"', 1), ('externalId eq "BJENSEN"', 0),
                            (f'{CORE_USER}:userName eq "bjensen"', 1),
                            ('displayName eq "ms. barbara j jensen iii"', 1)):
            with self.subTest(filter=text):
                page = self.filtered(text)
                self.assertEqual(page["schemas"], [LIST])
                self.assertEqual(page["totalResults"], found)
                self.assertEqual([u["id"] for u in page["Resources"]], [uid] * found)

        # Replace (RFC 7644 3.5.1): every kept attribute from the body.
        replaced = self.ok(200, "PUT", f"/Users/{uid}", {
            "schemas": [CORE_USER], "id": uid, "userName": "bjensen", "externalId": "bjensen",
            "displayName": "Babs Jensen", "active": True,
            ACCESS: {"cards": [{"value": 1002, "validUntil": "2031-12-31"}, {"value": 1003}]}})
        self.assertEqual(replaced["displayName"], "Babs Jensen")
        self.assertEqual(replaced[ACCESS]["cards"], [{"value": 1002, "validUntil": "2031-12-31"}, {"value": 1003}])
        self.assertEqual(self.person(uid)["cards"][0]["valid_until"], "2031-12-31")

        # Patch (RFC 7644 3.5.2): add, replace and remove, with and without
        # paths, the op's case as some providers send it.
        patched = self.ok(200, "PATCH", f"/Users/{uid}", patch(
            {"op": "add", "path": f"{ACCESS}:cards", "value": [{"value": 1004}]},
            {"op": "Replace", "path": "displayName", "value": "Barbara Jensen"},
            {"op": "replace", "value": {"active": "False", "emails": [{"value": "b@x.example"}]}},
            {"op": "remove", "path": "cards[value eq 1002]"},
            {"op": "replace", "path": f'{ACCESS}:cards[value eq "1003"].validFrom', "value": "2030-01-01"},
            {"op": "remove", "path": "externalId"},
            {"op": "replace", "path": 'emails[type eq "work"].value', "value": "b@y.example"},
            {"op": "add", "path": "name.givenName", "value": "Barb"}))
        self.assertEqual(patched["displayName"], "Barbara Jensen")
        self.assertFalse(patched["active"])
        self.assertNotIn("externalId", patched)
        self.assertEqual(patched[ACCESS]["cards"], [{"value": 1003, "validFrom": "2030-01-01"}, {"value": 1004}])
        self.assertNotIn("emails", patched)  # not kept, and not an error
        p = self.person(uid)
        self.assertFalse(p["enabled"])
        self.assertEqual([c["card"] for c in p["cards"]], [1003, 1004])
        self.assertEqual(self.filtered('externalId eq "bjensen"')["totalResults"], 0)

        # The person is SCIM's: the API refuses it, naming where to change it.
        for method, body in (("PUT", {"name": "Renamed"}), ("DELETE", None)):
            status, answer, _ = self.gw.request(method, f"/api/v1/people/{uid}", body=body)
            self.assertEqual(status, 409, answer)
            self.assertIn("SCIM", answer["error"])
        # ... and a person added by hand is out of SCIM's reach.
        status, manual, _ = self.gw.post("/api/v1/people", {"name": "By hand", "external_id": "hand"})
        self.assertEqual(status, 201, manual)
        self.assert_scim_error(self.scim("GET", f"/Users/{manual['id']}"), 404)
        self.assert_scim_error(self.scim("PUT", f"/Users/{manual['id']}", bjensen()), 404)
        self.assertEqual(self.users()["totalResults"], 1)

        # Delete: 204, then gone.
        status, _, _ = self.scim("DELETE", f"/Users/{uid}")
        self.assertEqual(status, 204)
        self.assert_scim_error(self.scim("GET", f"/Users/{uid}"), 404)
        self.assert_scim_error(self.scim("DELETE", f"/Users/{uid}"), 404)
        self.assertEqual(self.gw.get(f"/api/v1/people/{uid}")[0], 404)

        # Every write is in the audit table under the SCIM token's name.
        writes = [r for r in self.audit() if r[2].startswith("/scim/")]
        self.assertEqual([(r[0], r[1], r[3]) for r in writes],
                         [("idp", "POST", 201), ("idp", "PUT", 200), ("idp", "PATCH", 200),
                          ("idp", "PUT", 404), ("idp", "DELETE", 204), ("idp", "DELETE", 404)])

    def test_passwords_are_not_audited(self):
        """A provider may push a user's password (RFC 7643's password
        attribute): it is neither kept nor written to the audit, in a
        POST, a PUT, or a PATCH with or without a path."""
        secrets = ["t1meMa$heen-post", "t1meMa$heen-put", "t1meMa$heen-path", "t1meMa$heen-nopath"]
        user = self.ok(201, "POST", "/Users", bjensen(password=secrets[0]))
        self.ok(200, "PUT", f"/Users/{user['id']}", bjensen(password=secrets[1]))
        self.scim("PATCH", f"/Users/{user['id']}",
                  patch({"op": "replace", "path": "password", "value": secrets[2]}))
        self.scim("PATCH", f"/Users/{user['id']}",
                  patch({"op": "replace", "value": {"password": secrets[3], "active": True}}))
        rows = gwtest.sqlite_rows(self.gw.db, "SELECT route, arguments FROM audit "
                                  "WHERE route LIKE '/scim/v2/%'")
        self.assertGreaterEqual(len(rows), 4, rows)
        for secret in secrets:
            self.assertNotIn(secret, json.dumps(rows))
            self.assertNotIn(secret, json.dumps(self.person(user["id"])))

    def test_list_paging(self):
        ids = [self.ok(201, "POST", "/Users", {"userName": f"user{i}"})["id"] for i in range(7)]
        for query, start, items in (("?startIndex=3&count=2", 3, ids[2:4]), ("", 1, ids),
                                    ("?startIndex=0&count=3", 1, ids[:3]), ("?startIndex=6", 6, ids[5:]),
                                    ("?startIndex=20", 20, []), ("?count=0", 1, []), ("?count=-5", 1, [])):
            with self.subTest(query=query):
                page = self.users(query)
                self.assertEqual((page["totalResults"], page["startIndex"], page["itemsPerPage"]),
                                 (7, start, len(items)))
                self.assertEqual([u["id"] for u in page["Resources"]], items)
        # attributes= and excludedAttributes= (RFC 7644 3.9), id always.
        page = self.users("?attributes=userName&count=1")
        self.assertEqual(set(page["Resources"][0]), {"schemas", "id", "userName"})
        page = self.users(f"?excludedAttributes={ACCESS},groups&count=1")
        self.assertNotIn(ACCESS, page["Resources"][0])
        self.assertIn("userName", page["Resources"][0])

    def test_refusals_change_nothing(self):
        first = self.ok(201, "POST", "/Users", bjensen(cards=[7]))
        for text in ('userName ne "bjensen"', "userName eq bjensen", 'emails eq "b@x.example"',
                     'userName eq "a" and externalId eq "b"', '(userName eq "bjensen")', "userName pr",
                     'userName eq "open', 'userName co "jen"', "", 'members eq "1"'):
            with self.subTest(filter=text):
                self.assert_scim_error(self.scim("GET", "/Users?filter=" + urllib.parse.quote(text)), 400,
                                       "invalidFilter")
        self.assert_scim_error(self.scim("GET", "/Groups?filter=" + urllib.parse.quote('userName eq "x"')),
                               400, "invalidFilter")
        self.assert_scim_error(self.scim("GET", "/Users?startIndex=one"), 400, "invalidValue")
        before = self.gw.get("/api/v1/people")[1]
        uid = first["id"]
        for method, path, body, status, scim_type in (
                ("POST", "/Users", bjensen(userName="BJENSEN"), 409, "uniqueness"),
                ("POST", "/Users", {"userName": "other", ACCESS: {"cards": [{"value": 7}]}}, 409, "uniqueness"),
                ("POST", "/Users", {"displayName": "No userName"}, 400, "invalidValue"),
                ("POST", "/Users", {"userName": "x", ACCESS: {"cards": [{"value": 4294967296}]}}, 400,
                 "invalidValue"),
                ("POST", "/Users", {"userName": "x", ACCESS: {"cards": [{"value": 8}, {"value": "8"}]}}, 400,
                 "invalidValue"),
                ("POST", "/Users", {"userName": "x", "active": "maybe"}, 400, "invalidValue"),
                ("PUT", "/Users/999999", bjensen(), 404, None),
                ("PUT", "/Users/abc", bjensen(), 404, None),
                ("PATCH", f"/Users/{uid}", patch({"op": "move", "path": "userName", "value": "x"}), 400,
                 "invalidSyntax"),
                ("PATCH", f"/Users/{uid}", patch({"op": "remove"}), 400, "noTarget"),
                ("PATCH", f"/Users/{uid}", patch({"op": "remove", "path": "cards[value eq 99]"}), 400, "noTarget"),
                ("PATCH", f"/Users/{uid}", patch({"op": "add", "path": "groups", "value": [{"value": "staff"}]}),
                 400, "mutability"),
                ("PATCH", f"/Users/{uid}", patch({"op": "remove", "path": "userName"}), 400, "invalidValue"),
                ("PATCH", f"/Users/{uid}", {"Operations": []}, 400, "invalidSyntax"),
                ("PATCH", f"/Users/{uid}", patch({"op": "replace", "path": "name[", "value": 1}), 400,
                 "invalidPath"),
                ("PATCH", f"/Users/{uid}", patch({"op": "replace", "path": 'userName[value eq "x"]',
                                                  "value": "y"}), 400, "invalidPath"),
                ("PATCH", f"/Users/{uid}", patch({"op": "remove", "path": "cards[value gt 1]"}), 400,
                 "invalidFilter"),
                # One good operation before a bad one: the whole PATCH is refused.
                ("PATCH", f"/Users/{uid}", patch({"op": "replace", "path": "displayName", "value": "Changed"},
                                                 {"op": "add", "path": "cards", "value": [{"value": -1}]}),
                 400, "invalidValue"),
                ("POST", "/Groups", {"displayName": "Finance"}, 400, "invalidValue"),
                ("POST", "/Groups", {"displayName": "Staff", "members": [{"value": "999999"}]}, 400,
                 "invalidValue"),
                ("PUT", "/Groups/staff", {"displayName": "Night Shift"}, 400, "mutability"),
                ("GET", "/Groups/finance", None, 404, None),
                ("GET", "/Widgets", None, 404, None)):
            with self.subTest(method=method, path=path, body=body):
                self.assert_scim_error(self.scim(method, path, body), status, scim_type)
        self.assert_scim_error(self.scim("POST", "/Users", raw=b'{"userName": '), 400, "invalidSyntax")
        self.assert_scim_error(self.scim("PATCH", "/ServiceProviderConfig", {}), 405)
        self.assertEqual(self.gw.get("/api/v1/people")[1], before)

    def test_groups_map_to_access_groups(self):
        a = self.ok(201, "POST", "/Users", {"userName": "alice", ACCESS: {"cards": [{"value": 11}]}})["id"]
        b = self.ok(201, "POST", "/Users", {"userName": "bob"})["id"]
        # An identity provider's create (RFC 7644 3.3): the members join
        # the access group that [scim.groups] names.
        status, group, headers = self.scim("POST", "/Groups", {"schemas": [CORE_GROUP], "displayName": "Staff",
                                                               "members": [{"value": a}]})
        self.assertEqual(status, 201, group)
        self.assertEqual((group["id"], group["displayName"]), ("staff", "Staff"))
        self.assertEqual(headers["Location"], group["meta"]["location"])
        self.assertEqual([m["value"] for m in group["members"]], [a])
        self.assertEqual(self.person(a)["groups"], ["staff"])
        self.assertEqual(self.ok(200, "GET", f"/Users/{a}")["groups"],
                         [{"value": "staff", "display": "Staff", "$ref": group["meta"]["location"]}])
        page = self.ok(200, "GET", "/Groups?filter=" + urllib.parse.quote('displayName eq "night shift"'))
        self.assertEqual([g["id"] for g in page["Resources"]], ["night"])
        self.assertEqual(self.ok(200, "GET", "/Groups")["totalResults"], 2)

        # PATCH (RFC 7644 3.5.2.1-3): add, remove by filter, remove with a
        # value (as some providers send it), replace.
        def members(*ops):
            return [m["value"] for m in self.ok(200, "PATCH", "/Groups/staff", patch(*ops))["members"]]
        self.assertEqual(members({"op": "add", "path": "members", "value": [{"value": b}, {"value": a}]}),
                         sorted([a, b], key=int))
        self.assertEqual(members({"op": "remove", "path": f'members[value eq "{a}"]'}), [b])
        self.assertEqual(members({"op": "add", "value": {"members": [{"value": a}]}},
                                 {"op": "remove", "path": "members", "value": [{"value": b}]}), [a])
        self.assertEqual(members({"op": "replace", "path": "members", "value": [{"value": b}]}), [b])
        self.assertEqual((self.person(a)["groups"], self.person(b)["groups"]), ([], ["staff"]))
        # A person added by hand in the access group is not SCIM's to show
        # or to take out.
        status, manual, _ = self.gw.post("/api/v1/people", {"name": "By hand", "groups": ["staff"]})
        self.assertEqual(status, 201, manual)
        put = self.ok(200, "PUT", "/Groups/staff", {"displayName": "staff", "members": [{"value": a}]})
        self.assertEqual([m["value"] for m in put["members"]], [a])
        self.assertEqual(self.person(manual["id"])["groups"], ["staff"])
        # DELETE: the SCIM members leave; the group stays configured.
        status, _, _ = self.scim("DELETE", "/Groups/staff")
        self.assertEqual(status, 204)
        self.assertEqual(self.person(a)["groups"], [])
        self.assertEqual(self.person(manual["id"])["groups"], ["staff"])
        self.assertEqual(self.ok(200, "GET", "/Groups/staff")["members"], [])

    def test_pushed_user_is_granted_then_denied(self):
        uid = self.ok(201, "POST", "/Users", {"userName": "door", ACCESS: {"cards": [{"value": 4242}]}})["id"]
        self.ok(201, "POST", "/Groups", {"displayName": "Staff", "members": [{"value": uid}]})
        self.wait_swipe(4242, "granted")
        self.ok(200, "PATCH", f"/Users/{uid}", patch({"op": "replace", "path": "active", "value": False}))
        self.wait_swipe(4242, "denied")
        self.ok(200, "PATCH", f"/Users/{uid}", patch({"op": "replace", "path": "active", "value": True}))
        self.wait_swipe(4242, "granted")
        status, _, _ = self.scim("DELETE", f"/Users/{uid}")
        self.assertEqual(status, 204)
        self.wait_swipe(4242, "denied")

    def test_token_kinds(self):
        # Only a SCIM token reaches /scim/v2 ...
        self.assert_scim_error(self.gw.request("GET", "/scim/v2/Users", token=None), 401)
        self.assert_scim_error(self.gw.request("GET", "/scim/v2/Users", token="vgw_" + "0" * 64), 401)
        for token in (self.gw.token, self.gw.read_token):
            self.assert_scim_error(self.gw.request("GET", "/scim/v2/Users", token=token), 403)
            self.assert_scim_error(self.gw.request("POST", "/scim/v2/Users", {"userName": "x"}, token=token), 403)
        # ... and a SCIM token reaches nothing else.
        for method, path in (("GET", "/api/v1/people"), ("POST", "/api/v1/people"), ("GET", "/metrics"),
                             ("GET", "/api/v1/no-such-route")):
            with self.subTest(path=path):
                status, answer, _ = self.gw.request(method, path, body={"name": "x"} if method == "POST" else None,
                                                    token=self.scim_token)
                self.assertEqual(status, 403, answer)
        self.assertEqual(self.gw.get("/api/v1/people")[1]["people"], [])
        listed = self.gw.run("token", "list").stdout.split("\n")
        self.assertIn("idp scim", listed)
        self.assertIn("test rw", listed)
        r = self.gw.run("token", "new", "both", "--scim", "--read-only")
        self.assertNotEqual(r.returncode, 0)

    def test_service_provider_config_resource_types_schemas(self):
        config = self.ok(200, "GET", "/ServiceProviderConfig")
        self.assertTrue(config["patch"]["supported"])
        self.assertTrue(config["filter"]["supported"])
        self.assertFalse(config["bulk"]["supported"])
        self.assertEqual(config["authenticationSchemes"][0]["type"], "oauthbearertoken")
        types = {t["id"]: t for t in self.ok(200, "GET", "/ResourceTypes")["Resources"]}
        self.assertEqual(types["User"]["schemaExtensions"], [{"schema": ACCESS, "required": False}])
        self.assertEqual(types["Group"]["endpoint"], "/Groups")
        self.assertEqual(self.ok(200, "GET", "/ResourceTypes/User"), types["User"])
        schemas = {s["id"]: s for s in self.ok(200, "GET", "/Schemas")["Resources"]}
        self.assertEqual(set(schemas), {CORE_USER, CORE_GROUP, ACCESS})
        cards = next(a for a in schemas[ACCESS]["attributes"] if a["name"] == "cards")
        self.assertTrue(cards["multiValued"])
        self.assertEqual(self.ok(200, "GET", "/Schemas/" + ACCESS), schemas[ACCESS])
        self.assert_scim_error(self.scim("GET", "/Schemas/urn:x"), 404)


class ScimConfig(unittest.TestCase):
    """--check-config on [scim.groups]: each bad table refused, naming it."""

    def test_bad_tables(self):
        work = gwtest.work_dir(self, "gw-scimcfg-")
        config = os.path.join(work, "gateway.toml")
        for table, error in (('[scim]\ngroups = 1\n', "[scim.groups]"),
                             ('[scim.groups]\n"Staff" = "not a name"\n', "access group"),
                             ('[scim.groups]\n"Staff" = "staff"\n"STAFF" = "other"\n', "case"),
                             ('[scim.groups]\n"Staff" = "staff"\n"Team" = "staff"\n', "one SCIM group"),
                             ('[scim]\nusers = 1\n', "users"),
                             ('[scim.groups]\n"Staff" = "staff"\n', None)):
            with self.subTest(table=table):
                with open(config, "w") as f:
                    f.write(f'[store]\nsqlite = "{work}/db"\n[auth]\ntokens = "{work}/tokens"\n' + table)
                r = subprocess.run([gwtest.GATEWAY, "--config", config, "--check-config"], capture_output=True,
                                   text=True, timeout=30)
                if error is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(error, r.stderr)


if __name__ == "__main__":
    unittest.main()
