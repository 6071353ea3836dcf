"""A new user's path through the gateway's documentation, run as written:
the README's by-hand block (with the built programs in place of
build/linux/... and free ports in place of 4001 and 8080), its MQTT
section and its two gateways on PostgreSQL, scripts/demo --once on the built programs, the shipped example
configuration and where it is installed, and the
references agreeing with the program (configuration keys, routes, metrics,
exit statuses, every TOML example)."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import tomllib
import unittest
import urllib.error
import urllib.request

import gwtest
import pgtest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
README = os.path.join(ROOT, "README.md")
EXAMPLE = os.path.join(ROOT, "gateway", "packaging", "virede-gateway.toml")
CONFIGURATION = os.path.join(ROOT, "docs", "gateway", "CONFIGURATION.md")
API = os.path.join(ROOT, "docs", "gateway", "API.md")
MQTT = os.path.join(ROOT, "docs", "gateway", "MQTT.md")
DOCS = [README, os.path.join(ROOT, "docs", "GATEWAY.md")] + sorted(
    os.path.join(ROOT, "docs", "gateway", f) for f in os.listdir(os.path.join(ROOT, "docs", "gateway"))
    if f.endswith(".md"))


def read(path):
    with open(path) as f:
        return f.read()


def blocks(text, lang):
    """The fenced code blocks of one language, in order."""
    return re.findall(r"^```" + lang + r"\n(.*?)^```", text, re.S | re.M)


def run_script(script, cwd, timeout, keep=False):
    """Runs a bash script in its own process group, so that whatever it
    leaves running in the background is ended when it is done or stuck;
    keep=True: what it starts in the background stays (the caller ends it
    by its pid), so its output goes to files rather than pipes."""
    out_path, err_path = os.path.join(cwd, "script.out"), os.path.join(cwd, "script.err")
    with open(out_path, "w") as out_file, open(err_path, "w") as err_file:
        proc = subprocess.Popen(["bash", "-c", script], cwd=cwd, stdout=out_file, stderr=err_file,
                                stdin=subprocess.DEVNULL, text=True, start_new_session=True)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise AssertionError(f"the script did not end within {timeout}s:\n{read(out_path)}\n{read(err_path)}")
        finally:
            if not keep:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
    return proc.returncode, read(out_path), read(err_path)


def gone(pid):
    """Whether a process that is not our child has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def json_lines(out):
    """The standard output's lines that are JSON objects, parsed."""
    found = []
    for line in out.splitlines():
        if line.startswith("{"):
            found.append(json.loads(line))
    return found


class Readme(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_the_by_hand_block_runs_as_written(self):
        text = read(README)
        section = text[text.index("## The gateway in five minutes"):text.index("### One gateway with MQTT")]
        block = blocks(section[section.index("By hand"):], "sh")[0]
        udp, http = gwtest.free_port(gwtest.socket.SOCK_DGRAM), gwtest.free_port()
        work = os.path.join(self.dir, "gw")
        # The repository as the block sees it: the example configuration at its
        # place, with the free ports.
        repo = os.path.join(self.dir, "repo")
        os.makedirs(os.path.join(repo, "gateway", "packaging"))
        with open(os.path.join(repo, "gateway", "packaging", "virede-gateway.toml"), "w") as f:
            f.write(read(EXAMPLE).replace("127.0.0.1:4001", f"127.0.0.1:{udp}")
                    .replace("127.0.0.1:8080", f"127.0.0.1:{http}"))
        for old, new in (("build/linux/tools/sim/virede-sim", gwtest.SIM),
                         ("build/linux/gateway/virede-gateway", gwtest.GATEWAY),
                         ("/tmp/gw", work), ("127.0.0.1:4001", f"127.0.0.1:{udp}"),
                         ("127.0.0.1:8080", f"127.0.0.1:{http}")):
            self.assertIn(old, block)
            block = block.replace(old, new)
        # Errors end the block; the stream (the last line, which a person
        # ends with Ctrl-C) is cut after a few seconds.
        prelude = ("set -e\ntrap 'kill $(jobs -p) 2>/dev/null; wait' EXIT\n"
                   "curl() { if [ \"$1\" = -N ]; then command curl --max-time 4 \"$@\" || [ $? -eq 28 ]; "
                   "else command curl --max-time 20 \"$@\"; fi; }\n")
        code, out, err = run_script(prelude + block, repo, 90)
        self.assertEqual(code, 0, f"{out}\n{err}")
        self.assertIn("configuration ok", out)
        self.assertRegex(out, r"virede-sim ready udp=127\.0\.0\.1:%d" % udp)
        self.assertRegex(out, r"virede-gateway ready http=127\.0\.0\.1:%d " % http)
        answers = json_lines(out)
        controllers = answers[0]["controllers"]
        self.assertEqual([(c["name"], c["online"]) for c in controllers], [("front", True)])
        self.assertEqual(answers[1]["outcome"], "accepted")
        self.assertEqual(answers[1]["state"], "open")
        listed = answers[2]["events"]
        # The stream shows events as they are stored, after those listed.
        streamed = [json.loads(line[len("data: "):]) for line in out.splitlines() if line.startswith("data: ")]
        self.assertTrue(streamed, out)
        self.assertTrue(all(e["id"] > max([0] + [x["id"] for x in listed]) for e in streamed))
        self.assertIn("denied", {e["event"] for e in streamed})
        # And all of them are in the store, the door opening among them.
        rows = gwtest.sqlite_rows(os.path.join(work, "data", "virede.db"), "SELECT id FROM events ORDER BY id")
        self.assertLessEqual({e["id"] for e in listed + streamed}, {r[0] for r in rows})
        self.assertEqual(gwtest.sqlite_rows(os.path.join(work, "data", "virede.db"),
                                            "SELECT COUNT(*) FROM events WHERE event = 'door-opened'")[0][0], 1)
        self.assertNotIn(" error ", read(os.path.join(work, "gateway.log")))

    @unittest.skipUnless(shutil.which("mosquitto") and shutil.which("mosquitto_sub"), "mosquitto is not installed")
    def test_the_mqtt_section_runs_as_written_after_the_by_hand_block(self):
        # One shell, as a reader has it: the by-hand block, the broker, the
        # table added to the configuration, the gateway started again, the
        # subscriber, and the line that stops everything.  The processes are
        # known by the ids the blocks keep, the log is kept across the two
        # runs, and the stop line must end all three.
        text = read(README)
        by_hand = text[text.index("## The gateway in five minutes"):text.index("### One gateway with MQTT")]
        section = text[text.index("### One gateway with MQTT"):text.index("### Two gateways on one PostgreSQL")]
        first = blocks(by_hand[by_hand.index("By hand"):], "sh")[0]
        broker_block, restart_block, subscribe_block = blocks(section, "sh")
        toml_block = blocks(section, "toml")[0]
        stop = re.findall(r"`(kill [^`]+)` stops the gateway, the simulator and the broker", section)
        self.assertEqual(len(stop), 1, "the MQTT section's stop line")
        os.chmod(self.dir, 0o755)  # a broker started as root reads its files as the user mosquitto
        udp, http, port = gwtest.free_port(gwtest.socket.SOCK_DGRAM), gwtest.free_port(), gwtest.free_port()
        work, mq = os.path.join(self.dir, "gw"), os.path.join(self.dir, "mq")
        repo = os.path.join(self.dir, "repo")
        os.makedirs(os.path.join(repo, "gateway", "packaging"))

        def ours(block):
            for old, new in (("build/linux/tools/sim/virede-sim", gwtest.SIM),
                             ("build/linux/gateway/virede-gateway", gwtest.GATEWAY),
                             ("/tmp/gw", work), ("/tmp/mq", mq), ("127.0.0.1:4001", f"127.0.0.1:{udp}"),
                             ("127.0.0.1:8080", f"127.0.0.1:{http}"), ("1883", str(port))):
                block = block.replace(old, new)
            return block
        with open(os.path.join(repo, "gateway", "packaging", "virede-gateway.toml"), "w") as f:
            f.write(ours(read(EXAMPLE)))
        self.assertIn("-h 127.0.0.1 ", subscribe_block)  # on the broker's port, 1883 as written
        subscriber = subscribe_block.strip().replace("-h 127.0.0.1 ", f"-h 127.0.0.1 -p {port} ") + " -C 6 -W 30"
        healthz = f"until curl -sf http://127.0.0.1:{http}/healthz >/dev/null; do sleep 0.2; done\n"
        script = ("set -e\necho \"group $$\"\n"
                  "curl() { if [ \"$1\" = -N ]; then command curl --max-time 3 \"$@\" || [ $? -eq 28 ]; "
                  "else command curl --max-time 20 \"$@\"; fi; }\n"
                  + ours(first) + ours(broker_block)
                  + f"cat >>{work}/gateway.toml <<'END'\n{ours(toml_block)}END\n"
                  + ours(restart_block) + healthz + subscriber + " >subscribed.txt\n"
                  + 'echo "pids $GW $SIM $MQ"\n' + stop[0] + "\n")
        code, out, err = run_script(script, repo, 120, keep=True)
        group = re.search(r"^group (\d+)", out, re.M)
        try:
            self.assertEqual(code, 0, f"{out}\n{err}")
            pids = [int(p) for p in re.search(r"^pids (\d+) (\d+) (\d+)$", out, re.M).groups()]
            for pid in pids:
                gwtest.wait_until(lambda: gone(pid), 15, what=f"process {pid} ends on the stop line")
            topics = dict(line.split(" ", 1) for line in read(os.path.join(repo, "subscribed.txt")).splitlines())
            self.assertEqual(topics.get("virede/gateway/site-a/status"), "online")
            self.assertEqual(json.loads(topics["virede/front/status"])["state"], "online")
            self.assertIn("id", json.loads(topics["virede/front/events"]))
            log = read(os.path.join(work, "gateway.log"))
            self.assertEqual(log.count("http: listening on"), 2, "both runs are in the log")
            self.assertIn("mqtt: connected to", log)
            self.assertNotIn("s3cret", log)
            self.assertNotIn(" error ", log)
        finally:
            if group:
                try:
                    os.killpg(int(group.group(1)), signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def test_the_two_gateway_section_on_the_example(self):
        text = read(README)
        section = text[text.index("### Two gateways on one PostgreSQL"):text.index("## The driver library")]
        settings = tomllib.loads(blocks(section, "toml")[0])
        try:
            pg = pgtest.PostgreSQL()
        except pgtest.Unavailable as e:
            self.skipTest(str(e))
        sim, gateways = None, {}
        try:
            pg.start()
            sim = gwtest.Sim(self.dir, args=["--rate", "5"])
            pg.create_user("virede", "dbpw")
            pg.create_database("virede", owner="virede")
            uri = pg.uri("virede", user="virede")
            for site in ("site-a", "site-b"):
                # The example's tables, with the section's keys set in them.
                values = json.loads(json.dumps(settings))
                values["gateway"]["id"] = site
                values["http"]["listen"] = f"127.0.0.1:{gwtest.free_port()}"
                values["store"]["postgresql"] = uri
                lines = [v for v in read(EXAMPLE).splitlines() if not v.startswith("sqlite =")]
                for table, keys in values.items():
                    at = lines.index(f"[{table}]")
                    for key, value in keys.items():
                        end = next((j for j in range(at + 1, len(lines)) if lines[j].startswith("[")), len(lines))
                        line = f"{key} = {json.dumps(value)}"
                        hit = [j for j in range(at + 1, end) if lines[j].startswith(f"{key} =")]
                        if hit:
                            lines[hit[0]] = line
                        else:
                            lines.insert(at + 1, line)
                folder = os.path.join(self.dir, site)
                os.makedirs(folder)
                with open(os.path.join(folder, "gateway.toml"), "w") as f:
                    f.write("\n".join(lines).replace("127.0.0.1:4001", f"127.0.0.1:{sim.port}") + "\n")
                with open(os.path.join(folder, settings["store"]["password_file"]), "w") as f:
                    f.write("dbpw\n")
                os.chmod(os.path.join(folder, settings["store"]["password_file"]), 0o600)
                token = subprocess.run([gwtest.GATEWAY, "--config", os.path.join(folder, "gateway.toml"),
                                        "token", "new", "ops"], capture_output=True, text=True, timeout=30)
                self.assertEqual(token.returncode, 0, token.stderr)
                with open(os.path.join(folder, "gateway.log"), "wb") as log:
                    proc = subprocess.Popen([gwtest.GATEWAY, "--config", os.path.join(folder, "gateway.toml")],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
                gateways[site] = (proc, values["http"]["listen"], token.stdout.strip())
                self.assertIn(" ready ", gwtest.read_line(proc, 30, site))

            def call(site, method, path):
                _, listen, token = gateways[site]
                req = urllib.request.Request(f"http://{listen}/api/v1{path}", method=method,
                                             headers={"Authorization": f"Bearer {token}"})
                try:
                    with urllib.request.urlopen(req, timeout=30) as r:
                        return r.status, json.loads(r.read())
                except urllib.error.HTTPError as e:
                    return e.code, json.loads(e.read())

            def owner():
                return pg.psql("virede", "SELECT holder FROM leases WHERE resource = 'front'")
            holder = gwtest.wait_until(owner, 30, what="one gateway holds the controller")
            other = "site-b" if holder == "site-a" else "site-a"
            self.assertEqual(call(holder, "POST", "/controllers/front/doors/1/open")[0], 200)
            status, body = call(other, "POST", "/controllers/front/doors/1/open")
            self.assertEqual((status, body["owner"]), (421, holder))
            gwtest.wait_until(lambda: call(other, "GET", "/events?limit=1")[1]["events"], 30,
                              what="the other gateway reads the events")
            # The holder dies: the other takes the controller over within
            # the lease time and a third of it.
            gwtest.stop(gateways[holder][0], signal.SIGKILL)
            gwtest.wait_until(lambda: owner() == other, settings["gateway"]["lease_s"] * 4 / 3 + 10,
                              interval=0.5, what="the controller taken over")
            self.assertEqual(call(other, "POST", "/controllers/front/doors/1/open")[0], 200)
        finally:
            for proc, _, _ in gateways.values():
                gwtest.stop(proc)
                proc.stdout.close()
            if sim:
                sim.stop()
                sim.proc.stdout.close()
            pg.close()

    def test_the_demo_runs_on_the_built_programs(self):
        env = dict(os.environ, VIREDE_DEMO_GATEWAY=gwtest.GATEWAY, VIREDE_DEMO_SIM=gwtest.SIM,
                   VIREDE_BUILD_ROOT=self.dir)
        r = subprocess.run([os.path.join(ROOT, "scripts", "demo"), "--once"], capture_output=True, text=True,
                           timeout=90, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, f"{r.stdout}\n{r.stderr}")
        self.assertRegex(r.stdout, r"demo: the web page is at http://127\.0\.0\.1:\d+/")
        self.assertRegex(r.stdout, r"demo: token vgw_[0-9a-f]{64}")
        self.assertIn("granted reason=sorted-list", r.stdout)
        events = [a for a in json_lines(r.stdout) if "events" in a][0]["events"]
        self.assertEqual({e["controller"] for e in events}, {"front", "garage", "back"})
        self.assertFalse(os.listdir(self.dir), "nothing built with the programs given")
        # On a fresh machine the demo installs what it runs (scripts/install-deps demo).
        demo = read(os.path.join(ROOT, "scripts", "demo"))
        listed = re.search(r"^demo_packages=\((.*?)\)", read(os.path.join(ROOT, "scripts", "install-deps")), re.M)
        for program in ("python3", "curl", "cmake"):
            with self.subTest(program=program):
                self.assertRegex(demo, r"(^|[\s$(])" + program + r" ")
                self.assertIn(program, listed.group(1).split())


class Install(unittest.TestCase):
    def test_the_installed_files_are_where_the_docs_say(self):
        build = os.environ.get("VIREDE_BUILD_DIR")
        if not build:
            self.skipTest("VIREDE_BUILD_DIR is not set")
        with tempfile.TemporaryDirectory() as dest:
            r = subprocess.run(["cmake", "--install", build, "--prefix", "/usr/local"], capture_output=True,
                               text=True, timeout=120, env=dict(os.environ, DESTDIR=dest))
            if r.returncode != 0 and "cannot find" in r.stderr:
                self.skipTest("the build tree is not fully built: " + r.stderr.strip().splitlines()[-1])
            self.assertEqual(r.returncode, 0, r.stderr)
            unit = read(os.path.join(dest, "usr/local/lib/systemd/system/virede-gateway.service"))
            named = set(re.findall(r"^ExecStart=(\S+)", unit, re.M))
            # The unit's comment names where the example is installed.
            comment = "\n".join(line for line in unit.splitlines() if line.startswith("#"))
            examples = re.findall(r"(/[\w./-]+\.toml\.example)", comment)
            self.assertTrue(examples, comment)
            named |= set(examples)
            for doc in (CONFIGURATION, os.path.join(ROOT, "docs", "OPERATIONS.md")):
                named |= set(re.findall(r"(/usr/local/[\w./-]+\w)", read(doc)))
            self.assertIn("/usr/local/etc/virede/virede-gateway.toml.example", named)
            for path in named:
                with self.subTest(path=path):
                    self.assertTrue(os.path.exists(dest + path), f"{path} is not installed")
            # The steps of the docs on the installed example: the store in the
            # state folder, and a file that passes the check.
            text = read(os.path.join(dest, "usr/local/etc/virede/virede-gateway.toml.example"))
            steps = read(CONFIGURATION)
            sed = re.search(r"sed -i 's\|\^sqlite = \.\*\|(.*?)\|'", steps)
            self.assertIsNotNone(sed)
            text = re.sub(r"^sqlite = .*", sed.group(1), text, flags=re.M)
            self.assertIn('sqlite = "/var/lib/virede/data/virede.db"', text)
            path = os.path.join(dest, "gateway.toml")
            with open(path, "w") as f:
                f.write(text)
            r = subprocess.run([gwtest.GATEWAY, "--config", path, "--check-config"], capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)


class ExampleConfiguration(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def check(self, text):
        path = os.path.join(self.dir, "gateway.toml")
        with open(path, "w") as f:
            f.write(text)
        return subprocess.run([gwtest.GATEWAY, "--config", path, "--check-config"], capture_output=True,
                              text=True, timeout=30)

    def supply_files(self):
        """The files the examples name, as an operator would make them:
        --check-config reads them (secrets 0600, real PEM)."""
        for name in ("pg-password", "mqtt-password", "webhook-secret", "ldap-password"):
            with open(os.path.join(self.dir, name), "w") as f:
                f.write("pw\n")
            os.chmod(os.path.join(self.dir, name), 0o600)
        tls = os.path.join(self.dir, "tls")
        os.makedirs(tls, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", os.path.join(tls, "key.pem"),
                        "-out", os.path.join(tls, "cert.pem")], check=True, capture_output=True, timeout=60)
        shutil.copy(os.path.join(tls, "cert.pem"), os.path.join(tls, "ca.pem"))

    def test_the_example_and_each_of_its_commented_settings(self):
        example = read(EXAMPLE)
        r = self.check(example)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.listdir(self.dir), ["gateway.toml"], "a check creates nothing")
        self.supply_files()
        # Each commented setting taken in (a commented table as a whole) is
        # a key that the program knows, with a value that it takes.
        lines = example.splitlines()
        variants, grouped = [], set()
        for i, line in enumerate(lines):
            if re.match(r"# \[", line):
                j = i + 1
                while j < len(lines) and re.match(r"# [a-z_]+ = ", lines[j]):
                    j += 1
                grouped.update(range(i, j))
                variants.append(lines[:i] + [v[2:] for v in lines[i:j]] + lines[j:])
        for i, line in enumerate(lines):
            if i in grouped or not re.match(r"# [a-z_]+ = ", line):
                continue
            if line.startswith(("# tls_certificate", "# tls_key")):
                continue  # a pair, with real files: below
            variant = lines[:i] + [line[2:]] + lines[i + 1:]
            if line.startswith("# password_file") and lines[i - 1].startswith("# postgresql"):
                variant[i - 1] = lines[i - 1][2:]  # the store's password goes with PostgreSQL
            if variant[i - 1].startswith("postgresql") or line.startswith("# postgresql"):
                variant = [v for v in variant if not v.startswith("sqlite")]
            variants.append(variant)
        self.assertTrue(variants)
        for variant in variants:
            changed = [v for v, o in zip(variant, lines) if v != o] or variant
            with self.subTest(settings=changed[:2]):
                r = self.check("\n".join(variant) + "\n")
                self.assertEqual(r.returncode, 0, r.stderr)
        r = self.check(example.replace("# tls_certificate", "tls_certificate").replace("# tls_key", "tls_key"))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_every_toml_example_in_the_docs_is_a_valid_file(self):
        self.supply_files()
        for doc in DOCS:
            for i, block in enumerate(blocks(read(doc), "toml")):
                with self.subTest(doc=os.path.relpath(doc, ROOT), block=i):
                    r = self.check(block)
                    self.assertEqual(r.returncode, 0, f"{r.stderr}\n{block}")


def key_tables(markdown):
    """{section: {key, ...}} from the tables under '### `[section]`'."""
    out = {}
    for m in re.finditer(r"^### `\[+([a-z]+)\]+`\n(.*?)(?=^#)", markdown + "\n#", re.S | re.M):
        keys = set()
        for row in re.findall(r"^\| ([^|]+) \|", m.group(2), re.M):
            keys |= set(re.findall(r"`([a-z_]+)`", row))
        out[m.group(1)] = keys
    return out


class DocsAgree(unittest.TestCase):
    def test_every_configuration_key_is_documented_and_every_documented_key_exists(self):
        source = read(os.path.join(ROOT, "gateway", "config", "Config.cpp"))
        code = {}
        for table, keys in re.findall(r'TTable \w+\([^,]+, "([a-z]+)"\);\s*\n(?:.*\n){0,3}?\s*\w+\.Known\(\{(.*?)\}\)',
                                      source, re.S):
            code[table] = set(re.findall(r'"([a-z_]+)"', keys))
        self.assertEqual(set(code), {"gateway", "http", "store", "auth", "mqtt", "directory", "scim", "controller",
                                     "webhook", "alarms", "retention"}, code)
        self.assertEqual(key_tables(read(CONFIGURATION)), code)

    def test_every_route_is_in_the_api_reference_and_every_documented_route_is_served(self):
        with tempfile.TemporaryDirectory() as d:
            gw = gwtest.Gateway(d, [{"name": "front", "udp": f"127.0.0.1:{gwtest.free_port()}"}]).start()
            try:
                status, spec, _ = gw.get("/api/v1/openapi.json")
                self.assertEqual(status, 200)
                metrics = gw.get("/metrics")[1]
            finally:
                gw.stop()
        served = set()
        for path, item in spec["paths"].items():
            for method in item:
                if method in ("get", "post", "put", "delete", "patch"):
                    served.add((method.upper(), path))
        doc = read(API)
        prefix = "/api/v1/controllers/{name}"
        documented = set()
        for method, path in re.findall(r"`(GET|POST|PUT|DELETE|PATCH) (/[^` ?]*)", doc):
            if not path.startswith(("/api/", "/scim/", "/healthz", "/readyz", "/metrics")):
                path = prefix + path
            for one in re.findall(r"^(.*?)([a-z-]+(?:\|[a-z-]+)+)$", path) or [(path, None)]:
                if one[1]:
                    for tail in one[1].split("|"):
                        documented.add((method, one[0] + tail))
                else:
                    documented.add((method, path))
        self.assertEqual(served - documented, set(), "served but not in docs/gateway/API.md")
        self.assertEqual(documented - served, set(), "in docs/gateway/API.md but not served")
        # The metric families: each one served is in a reference (the MQTT
        # ones in MQTT.md), each one in the API reference's table is served.
        families = set(re.findall(r"^# TYPE (\S+)", metrics, re.M))
        listed = set(re.findall(r"^\| `(virede_[a-z_]+)`", doc, re.M))
        mqtt = set(re.findall(r"^\| `(virede_mqtt_[a-z_]+)`", read(MQTT), re.M))
        self.assertEqual(families - listed, set())
        self.assertEqual(listed - mqtt - families, set())

    def test_the_exit_statuses_of_the_command_line(self):
        # As docs/gateway/CONFIGURATION.md says: 64 for a usage error, 1 for
        # a configuration error, 0 for --version and --help.
        with tempfile.TemporaryDirectory() as d:
            shutil.copy(EXAMPLE, os.path.join(d, "gateway.toml"))
            cfg = os.path.join(d, "gateway.toml")
            for args, code in ((["--version"], 0), (["--help"], 0), ([], 64), (["--bogus"], 64),
                               (["--config", cfg, "token"], 64), (["--config", cfg, "token", "new"], 64),
                               (["--config", os.path.join(d, "missing.toml")], 1)):
                with self.subTest(args=args):
                    r = subprocess.run([gwtest.GATEWAY, *args], capture_output=True, text=True, timeout=30)
                    self.assertEqual(r.returncode, code, r.stderr)
                    self.assertTrue(r.stdout if code == 0 else r.stderr)
        self.assertIn("64 for a usage error", " ".join(read(CONFIGURATION).split()))


if __name__ == "__main__":
    unittest.main()
